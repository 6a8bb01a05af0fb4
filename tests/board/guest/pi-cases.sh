# The Raspberry Pi boards as Raspberry Pi OS sets them up: only the header bus
# is enabled, so the kernel makes /dev/i2c-1 and nothing else. The tool then
# finds the chip (the register file) through the kernel's own /dev.
. /expect.sh

expect "the kernel made only /dev/i2c-1" 0 "i2c-1\n" "" sh -c 'ls /devall | grep "^i2c-"'
board-helper poke /devall/i2c-1 0x68 00 30 05 09 06 01 01 00
mount --bind /devall /dev
expect "read through the kernel's /dev" 0 "1/1/2000 09:5:30" "" env TZ=UTC rtcsync
expect "set-time through the kernel's /dev" 0 "59 - 89\n59 - 89\n23 - 35\n4 - 4\n31 - 49\n12 - 18\n99 - 153\n" "" \
    board-helper settime-exec 4102444798 /usr/bin/rtcsync set-time
expect "set-time reads back" 0 "12/31/2099 23:59:59" "" env TZ=UTC rtcsync
umount /dev
echo "BOARD RESULT pass=$pass fail=$fail"
