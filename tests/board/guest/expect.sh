# What the guest's case lists share: counting and showing each case.
pass=0
fail=0

# why STATUS: what differs from the expected status, if that does, else
# "the output differs" (the lines after say how).
why() {
    if [ "$got" != "$1" ]; then echo "status $got, not $1"; else echo "status $got as expected, but the output differs"; fi
}

# report NAME OK WANT [WHY]: counts the case and, if it failed, says in words
# what failed, then shows what the command left in /tmp/out and /tmp/err
# against WANT.
report() {
    if [ "$2" = yes ]; then
        pass=$((pass + 1))
        echo "BOARD PASS $1"
    else
        fail=$((fail + 1))
        echo "BOARD FAIL $1: ${4:-status $got} (want $3)"
        echo "  stdout: $(hexdump -v -e '1/1 "%02x"' /tmp/out) [$(cat /tmp/out)]"
        echo "  stderr: $(hexdump -v -e '1/1 "%02x"' /tmp/err) [$(cat /tmp/err)]"
    fi
}

# expect NAME STATUS STDOUT STDERR COMMAND...: STDOUT and STDERR take printf %b escapes.
expect() {
    name=$1 status=$2 out=$3 err=$4
    shift 4
    "$@" >/tmp/out 2>/tmp/err
    got=$?
    ok=no
    if [ "$got" = "$status" ] && printf '%b' "$out" | cmp -s - /tmp/out && printf '%b' "$err" | cmp -s - /tmp/err; then
        ok=yes
    fi
    report "$name" "$ok" "$status" "$(why "$status")"
}

# expect_running NAME PATTERN COMMAND...: for a clock that keeps running, the
# whole of STDOUT must match the shell pattern, with status 0 and no stderr.
expect_running() {
    name=$1 pattern=$2
    shift 2
    "$@" >/tmp/out 2>/tmp/err
    got=$?
    ok=no
    case "$(cat /tmp/out)" in
    $pattern) [ "$got" = 0 ] && [ ! -s /tmp/err ] && ok=yes ;;
    esac
    report "$name" "$ok" "0, stdout $pattern" "$(why 0)"
}

# A set meets the bus within 10 ms of its second, or says it did not: on a
# loaded host, or a board whose sleeps wake late (QEMU's sabrelite wakes one
# 45 to 977 ms late), every set may.
LATE="The clock chip was written * ms into the second it was set to, more than the 10 ms a set may take, so it is about that far behind the system clock; the set was held up (another program on the I2C bus, a loaded CPU, a late wake-up), so run \"rtcsync set-time\" again."

# expect_set NAME TRACE COMMAND...: a set's standard output is TRACE (a
# pattern, as expect_match's), and its status 0; or TRACE and the late
# message with status 255. A set held past its 10 ms says so and is run
# again, as its message asks, up to three times in all.
expect_set() {
    name=$1 trace=$(printf '%b' "$2")
    shift 2
    for try in 1 2 3; do
        "$@" >/tmp/out 2>/tmp/err
        got=$?
        ok=no
        case "$got:$(cat /tmp/out)" in
        0:$trace) ok=yes ;;
        255:$trace?$LATE) ok=yes ;;
        esac
        case "$got:$(cat /tmp/out)" in
        255:$trace?$LATE) ;;
        *) break ;;
        esac
    done
    report "$name" "$ok" "0, stdout $trace" "$(why 0)"
}

# expect_match NAME STATUS STREAM PATTERN COMMAND...: the whole of STREAM (out
# or err, without its last newline) must match the shell pattern, which takes
# printf %b escapes.
expect_match() {
    name=$1 status=$2 stream=$3 pattern=$(printf '%b' "$4")
    shift 4
    "$@" >/tmp/out 2>/tmp/err
    got=$?
    ok=no
    case "$(cat "/tmp/$stream")" in
    $pattern) [ "$got" = "$status" ] && ok=yes ;;
    esac
    report "$name" "$ok" "$status, std$stream $pattern" "$(why "$status")"
}
