# The Raspberry Pi boards as Raspberry Pi OS sets them up: only the header bus
# is enabled, so the kernel makes /dev/i2c-1 and nothing else. The tool then
# finds the chip (the register file) through the kernel's own /dev.
. /expect.sh

expect "the kernel made only /dev/i2c-1" 0 "i2c-1\n" "" sh -c 'ls /devall | grep "^i2c-"'
board-helper poke /devall/i2c-1 0x68 00 30 05 09 06 01 01 00
mount --bind /devall /dev
expect "read through the kernel's /dev" 0 "1/1/2000 09:5:30" "" env TZ=UTC rtcsync
# The set takes the guest's next second, which a slow guest may reach late.
expect_set "set-time through the kernel's /dev" "5[1-9] - 8[1-9]\n59 - 89\n23 - 35\n4 - 4\n31 - 49\n12 - 18\n99 - 153" \
    board-helper settime-exec 4102444790 /usr/bin/rtcsync set-time
expect_running "set-time reads back" "12/31/2099 23:59:5[1-9]" env TZ=UTC rtcsync
umount /dev
echo "BOARD RESULT pass=$pass fail=$fail"
