# The board test's cases, run by /init inside the emulated board.
# Bus 1 holds a plain register file at 0x68 (exact register images), bus 2 a
# DS1338-compatible clock, bus 0 nothing. Each case shows the tool only the
# /dev/i2c-N nodes it names. /etc/noack names the errno this board's
# controller driver gives when no chip answers.
. /expect.sh
REGS=/devall/i2c-1
CLOCK=/devall/i2c-2
ONLY_BUS_0="(rtcsync uses only the lowest-numbered controller, /dev/i2c-0; for a chip on another bus, see /usr/share/doc/rtcsync/examples/bus.conf)"
case $(cat /etc/noack) in
ETIMEDOUT) NOACK="Connection timed out (ETIMEDOUT); the bus timed out, so check the clock chip's wiring, power and address and the pull-up resistors $ONLY_BUS_0" ;;
EREMOTEIO) NOACK="Remote I/O error (EREMOTEIO); no chip acknowledged, so check the clock chip's wiring, power and address $ONLY_BUS_0" ;;
*) NOACK="No such device or address (ENXIO); no chip acknowledged, so check the clock chip's wiring, power and address $ONLY_BUS_0" ;;
esac
NOACK_READ="The I2C read from address 0x68 on /dev/i2c-0 failed: $NOACK.\n"
NOACK_WRITE="The I2C write to address 0x68 on /dev/i2c-0 failed: $NOACK.\n"
# A set waits for the guest clock's next second, which a slow guest may take
# more than a second to reach after settime-exec: set cases start a few
# seconds early and take whichever second came.
TRACE_2000="[1-9] - [1-9]\n5 - 5\n9 - 9\n6 - 6\n1 - 1\n1 - 1\n0 - 0\n"

# Busybox has 32-bit time: it cannot stat a file touched after 2038, so nodes
# are unlinked unseen and the clock goes back to 2000 after each later case.
nodes() {
    for f in /dev/i2c-*; do unlink "$f" 2>/dev/null; done
    for n in "$@"; do mknod "/dev/i2c-$n" c 89 "$n"; done
}

sane_clock() { board-helper settime-exec 946684800 /bin/true; }

image() { board-helper poke "$REGS" 0x68 00 "$@"; }


read_in() { env TZ="$1" rtcsync; }

# expect_invalid NAME REGISTERS...: an image that is no date is refused with its bytes.
expect_invalid() {
    name=$1
    shift
    image "$@"
    expect "$name" 255 "The clock chip holds no valid date and time (registers 0x00 to 0x06 read $*, in hex); set it with \"rtcsync set-time\".\n" "" read_in UTC
}

nodes 1
image 30 05 09 06 01 01 00
expect "read, UTC" 0 "1/1/2000 09:5:30" "" read_in UTC
expect "read, fixed +2" 0 "1/1/2000 11:5:30" "" read_in "<+02>-2"
expect "read, half-hour zone" 0 "1/1/2000 14:35:30" "" read_in Asia/Kolkata
expect "read, first word not the keyword" 0 "1/1/2000 09:5:30" "" rtcsync Set-Time
image 30 05 23 03 01 01 00
expect "read, next local day" 0 "1/2/2000 01:5:30" "" read_in "<+02>-2"
image 08 14 03 02 19 01 38
expect "read, 2038 boundary" 0 "1/18/2038 22:14:8" "" read_in America/New_York
image 00 00 12 00 01 07 99
expect "read, summer time after 2038" 0 "7/1/2099 14:0:0" "" read_in Europe/Berlin
image 59 59 23 04 31 12 99
expect "read, into 2100" 0 "1/1/2100 05:29:59" "" read_in Asia/Kolkata
image 59 59 23 00 31 92 ff
expect "read, largest year and masked month" 0 "1/1/2166 00:59:59" "" read_in Europe/Berlin
image 00 00 00 00 29 02 96
expect "read, leap day" 0 "2/29/2096 00:0:0" "" read_in UTC
image 00 00 52 00 01 01 00
expect "read, 12 AM" 0 "1/1/2000 00:0:0" "" read_in UTC
image 00 00 72 00 01 01 00
expect "read, 12 PM" 0 "1/1/2000 12:0:0" "" read_in UTC
image 00 00 65 00 01 01 00
expect "read, 5 PM" 0 "1/1/2000 17:0:0" "" read_in UTC
expect_invalid "read, clock halted" 80 05 09 06 01 01 00
expect_invalid "read, never set" 00 00 00 00 00 00 00
expect_invalid "read, no leap day" 00 00 00 00 29 02 01
expect_invalid "read, hour 24" 00 00 24 00 01 01 00

image ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee ee
expect_set "set-time, 2099" "5[1-9] - 8[1-9]\n59 - 89\n23 - 35\n4 - 4\n31 - 49\n12 - 18\n99 - 153" \
    board-helper settime-exec 4102444790 /usr/bin/rtcsync set-time
expect_running "set-time registers, nothing past 0x10" "5[1-9] 59 23 04 31 12 99 00 00 00 00 00 00 00 00 00 00 ee ee ee" \
    board-helper peek "$REGS" 0x68 20
expect_running "set-time reads back" "12/31/2099 23:59:5[1-9]" read_in UTC
sane_clock

# Nothing but the one frame reaches the bus, whichever standard streams are closed.
image $(printf 'ee %.0s' $(seq 64))
# A set held late says so on its closed output, so the status alone tells: 0, or 255 and run again,
# up to three times; the frame it wrote is checked next.
for try in 1 2 3; do
    board-helper settime-exec 946717500 /bin/sh -c 'exec rtcsync set-time <&- >&- 2>&-' >/tmp/out 2>/tmp/err
    got=$?
    [ "$got" = 255 ] || break
done
ok=no
{ [ "$got" = 0 ] || [ "$got" = 255 ]; } && [ ! -s /tmp/out ] && [ ! -s /tmp/err ] && ok=yes
report "set-time, standard streams closed" "$ok" "0, or 255 for a set held late" "$(why 0)"
expect_running "closed streams: the frame and nothing else" \
    "0[1-9] 05 09 06 01 01 00 00 00 00 00 00 00 00 00 00 00$(printf ' ee%.0s' $(seq 47))" \
    board-helper peek "$REGS" 0x68 64
expect "read, standard output closed" 0 "" "" sh -c 'exec rtcsync >&-'
# A limit below the three standard streams: the packaged programs are linked
# shared, so the loader cannot open their libraries and stops them, as it
# stops every such program, before anything reaches the bus (a static build
# says itself which limit to raise).
LIMIT="rtcsync: error while loading shared libraries: *: cannot open shared object file: *"
for n in 0 1 2; do
    expect_match "descriptor limit $n" 127 err "$LIMIT" sh -c "ulimit -n $n && exec rtcsync"
done
# A board that booted without network: the chip keeps its time.
expect_match "set-time refuses 1970" 255 out "The system time, 1970-01-02 00:00:0[0-9] UTC, lies outside the years 2000 to 2099 that the clock chip holds, so nothing was written to it; set the system clock first (by NTP, for example) and run \"rtcsync set-time\" again." \
    board-helper settime-exec 86399 /usr/bin/rtcsync set-time
sane_clock
expect_running "1970 refused: the chip unchanged" "1/1/2000 09:5:[1-9]" read_in UTC
image 59 59 23 04 31 12 99

nodes 2 1
expect "lowest bus number first" 0 "12/31/2099 23:59:59" "" read_in UTC
nodes 0
expect "no chip" 255 "$NOACK_READ" "" read_in UTC
expect_match "no chip, set-time" 255 out "$TRACE_2000${NOACK_WRITE%\\n}" board-helper settime-exec 946717500 /usr/bin/rtcsync set-time
nodes 0 1
expect "chip only on the second controller" 255 "$NOACK_READ" "" read_in UTC
nodes
expect "no controller" 255 "no i2c controller found \n" "" read_in UTC
expect "no controller, set-time" 255 "no i2c controller found \n" "" rtcsync set-time

# The clock model keeps time; the kernel's own driver must read what the tool wrote.
nodes 2
# (QEMU's model takes the date a register at a time and normalises in between,
# so a leap day would turn into 1 March there; real chips do not.)
expect_set "set-time, clock chip, 2040" "[1-9] - [1-9]\n0 - 0\n12 - 18\n2 - 2\n28 - 40\n2 - 2\n40 - 64" \
    board-helper settime-exec 2214043200 /usr/bin/rtcsync set-time
expect_running "clock chip reads back" "2/28/2040 12:0:[0-9]*" read_in UTC
sane_clock

# A timed set as its unit runs it, on a DS1307-family chip (QEMU's DS1338): the
# frame and the set's mark reach the chip and nothing past them, so its RAM
# from 0x11 on is as another program left it, and no aging offset is read.
board-helper poke "$CLOCK" 0x68 11 $(printf 'ee %.0s' $(seq 47))
mkdir -p -m 755 /tmp/timed
board-helper settime-exec 2214043200 /bin/sh -c 'board-helper sync && export STATE_DIRECTORY=/tmp/timed &&
    { /usr/libexec/rtcsync/drift measure; /usr/bin/rtcsync set-time; /usr/libexec/rtcsync/drift settled; }' \
    >/tmp/timed.out 2>&1
expect_running "a timed set: the frame, its mark and nothing past them" \
    "?? ?? ?? ?? ?? ?? ?? 00 ?? ?? ?? 00 00 00 00 00 00$(printf ' ee%.0s' $(seq 47))" \
    board-helper peek "$CLOCK" 0x68 64
# (what the programs said goes to stderr where there is no such record)
expect_running "a timed set: measured after and marked, no offset read" "*Z * [+-][0-9]*.[0-9]* no * - - - -" \
    sh -c 'sed -n "\$p" /tmp/timed/drift 2>/dev/null | grep . || { cat /tmp/timed.out >&2; exit 1; }'
sane_clock
# How a service's drop-in chooses the bus: a private /dev holding only that
# node (PrivateDevices=yes, BindPaths=/dev/i2c-2), while the real one has 0, 1, 2.
nodes 0 1 2
private_dev() { unshare -m sh -c 'mount -t tmpfs tmpfs /dev && : >/dev/i2c-2 && mount --bind /devall/i2c-2 /dev/i2c-2 && exec rtcsync'; }
expect_running "a private /dev chooses bus 2" "2/28/2040 12:0:[0-9]*" private_dev
nodes 2
echo ds1338 0x68 >/sys/bus/i2c/devices/i2c-2/new_device
rtc=
for r in /sys/class/rtc/rtc*; do
    [ "$(basename "$(readlink -f "$r/device")")" = 2-0068 ] && rtc=$r
done
kernel_time() { cat "$rtc/date" "$rtc/time" | tr '\n' ' '; }
expect_running "kernel RTC driver agrees" "2040-02-28 12:00:[0-2][0-9] " kernel_time
# While the kernel's driver holds the chip, rtcsync neither reads nor writes it.
HELD="rtcsync: Cannot claim address 0x68 on /dev/i2c-2: Device or resource busy (EBUSY); the kernel driver rtc-ds1307 holds the chip, so read the clock through it (hwclock --show) or unbind it (echo 2-0068 > /sys/bus/i2c/drivers/rtc-ds1307/unbind) and run rtcsync again.\n"
expect "bound driver: set-time refused" 1 "" "$HELD" board-helper settime-exec 4102444798 /usr/bin/rtcsync set-time
sane_clock
expect "bound driver: read refused" 1 "" "$HELD" read_in UTC
expect_running "bound driver: the chip unchanged" "2040-02-28 12:00:[0-3][0-9] " kernel_time
# A node named for another bus, as a container's device map makes it: the
# hint names the adapter the node opens, not the one its name suggests.
for f in /dev/i2c-*; do unlink "$f" 2>/dev/null; done
mknod /dev/i2c-0 c 89 2
HELD_AS_0="rtcsync: Cannot claim address 0x68 on /dev/i2c-0: Device or resource busy (EBUSY); the kernel driver rtc-ds1307 holds the chip, so read the clock through it (hwclock --show) or unbind it (echo 2-0068 > /sys/bus/i2c/drivers/rtc-ds1307/unbind) and run rtcsync again.\n"
expect "bound driver: a node named for another bus" 1 "" "$HELD_AS_0" read_in UTC
echo 0x68 >/sys/bus/i2c/devices/i2c-2/delete_device

# The boot-time restore from the package, with the guest clock at 2000: on
# the clock chip's tick, and never from the register file, whose "seconds"
# never change.
nodes 2
board-helper poke "$CLOCK" 0x68 00 00 00 12 06 15 06 30
sane_clock
expect_match "restore sets the clock on the chip's tick" 0 err \
    "rtcsync-restore: system clock set to 2030-06-15 12:00:0[0-9] UTC from the clock chip, on its tick to within * ms; it was * behind" \
    /usr/libexec/rtcsync/restore
# What the restore promises: the clock on the tick to within the bracket it
# names; the helper's own reads of the tick may add up to 10 ms on a loaded host.
within=$(sed -n 's/.*on its tick to within \([0-9]*\)[.0-9]* ms.*/\1/p' /tmp/err)
limit=$(( ${within:-0} + 10 ))
expect "restore: the clock within its bracket and 10 ms of the chip's next tick" 0 "phase within $limit ms\n" "" \
    board-helper phase "$CLOCK" 0x68 "$limit"
sane_clock
nodes 1
image 00 00 12 06 15 06 30
expect "restore refuses a chip that does not run" 1 "" \
    "rtcsync-restore: the clock chip's seconds did not change within 1.5 s, so it is not running (its oscillator is stopped or halted, or what answers at 0x68 is no clock); the system clock was left as it is\n" \
    /usr/libexec/rtcsync/restore
expect_running "restore refused: the system clock" "2000-01-01 00:00:0[0-9]" date -u "+%Y-%m-%d %H:%M:%S"

# A bus kept busy by other programs: where it holds a set past a second
# (i2c-imx waits out each missing acknowledge), the set says it came late.
if [ "$(cat /etc/noack)" = ETIMEDOUT ]; then
    nodes 2
    expect_match "a set held up on a busy bus is reported late" 255 out \
        "*$LATE" \
        board-helper busy "$CLOCK" 4 /usr/bin/rtcsync set-time
    sleep 4
fi

# The simulator's runner on this board's kernel: its seccomp user
# notification answers the tool's bus calls with the simulated chip.
mkdir -p /tmp/sim/dev && : >/tmp/sim/dev/i2c-0
printf '\060\005\011\006\001\001\000' >/tmp/sim/regs
expect "runner: the simulated chip on this kernel" 0 "1/1/2000 09:5:30" "" env I2CSIM_DIR=/tmp/sim TZ=UTC i2csim-run /usr/bin/rtcsync

echo "BOARD RESULT pass=$pass fail=$fail"
