#pragma once

// Simulated /dev/i2c-N controllers and a DS3231-style clock chip, for
// running rtcsync (or any i2c-dev program) without hardware. Everything
// lives in the folder named by I2CSIM_DIR:
//   dev/i2c-N  one empty file per controller a program may list; a
//              directory, socket or link loop there is opened for real
//   regs       the chip's register file (256 bytes; missing bytes read 0),
//              then the register pointer it keeps between transfers and, as
//              8 native bytes, the simulator's time (ns) its current second
//              began; replaced whole, under the file "lock", by every
//              transfer that changes it
//   advance    ns the simulator's clocks (the chip's, and the program's
//              monotonic and boot-time ones) run ahead of the host's
//   clock      the program's system clock minus the simulator's, in ns, as
//              the preloaded shim's clock_settime or clock step leaves it
//   config     "key value" lines: chip-bus N|none, ticks (the chip keeps
//              time, counting as a DS3231 does from its last seconds write,
//              stopped by seconds bit 7), rate-ppm N (it runs N ppm fast),
//              clock-synced (adjtimex reports a synchronised clock),
//              clock-synced-loosely (STA_UNSYNC clear, an error bound of 2 s),
//              kernel-loop (slews move the program's clocks as the
//              kernel's loop does; the status and error bound are the
//              kernel's, which a test sets as another program would),
//              (the board's crystal is the kernel file's, which a test
//              sets), clock-synced-from-read N
//              (the program's Nth read of the kernel's state on finds the
//              clock synchronised), virtual-time (the clocks move only by
//              what waits and transfers let pass, so that a run is the same
//              on a loaded machine),
//              chip ds3231|ds1307 (where the register pointer wraps:
//              after 0x12, the default, or after 0x3F),
//              ppm-per-step X (what a DS3231's aging step takes off its
//              rate at +25 degrees, more away from it; the new offset in
//              force from the next 64 s conversion, or at once on CONV),
//              celsius C and celsius-swing A (a DS3231 that writes its
//              temperature, C plus A times a daily sine, at each
//              conversion, with BSY set for its first 150 ms),
//              aging-ignores-writes (0x10 keeps what it holds),
//              busy-at-aging-write (with celsius, the chip's own conversion
//              begins as 0x10 is written: BSY for its 150 ms),
//              hold-after-edge-read MS (the program held up just after
//              it reads the system clock on waking from a wait on it),
//              funcs i2c|smbus|smbus-read|none, nack-errno NAME, and
//              fail-list, fail-open, fail-funcs, fail-slave, fail-read,
//              fail-write with an errno name; short-read, short-write.
//              Anything else stops the run (status 99) with a message.
//   sys/bus/i2c/devices/N-00AA/driver   a link there means a kernel
//              driver holds address 0xAA on bus N: I2C_SLAVE gives EBUSY
//              (I2C_SLAVE_FORCE does not); the preloaded shim shows the
//              program this folder as /sys/bus/i2c
//   boot_id    the kernel's boot id as the preloaded shim shows it
//              (/proc/sys/kernel/random/boot_id), where this file exists
//   log        one line per call, appended (I2CSIM_LOG=off: none); bytes
//              a program write()s to a controller show at its close
//   wire       where such bytes land meanwhile
// I2CSIM_TIME=<seconds since 1970>[.<milliseconds>] fixes the simulator's
// clock; the preloaded shim then freezes the program's monotonic clock too
// (I2CSIM_MONOTONIC=real leaves it running) and ends its waits at once.

#include <string>

#include <time.h>

namespace I2cSim {

// An open simulated controller.
struct SimFd {
    int bus = -1;
    int slave = -1;
};

// I2CSIM_DIR, or null when nothing is simulated.
const char* Dir();
// N for "/dev/i2c-N", else -1.
int BusOfPath(const char* path);
// Opens path, controller bus, for a program: a descriptor and simulated
// set if it is a simulated controller, a real descriptor if the simulated
// /dev holds something else there, or -1 with errno.
int OpenNode(int bus, const char* path, int flags, bool& simulated);
// Opens the folder that stands in for /dev, to list it: a descriptor, or -1
// with errno (the failure fail-list injects).
int OpenDevList(int flags);
// Where a path under /sys/bus/i2c/ lies in the simulation, or "".
std::string SysPath(const char* path);
// Where /etc/chrony/..., /run/chrony/... or /proc/N/comm lies in the
// simulation, where the folder holds it there (I2CSIM_DIR/etc/chrony/...), or "".
std::string ChronyPath(const char* path);
// Reads the config now, stopping the run if it is not understood.
void CheckConfig();
void NoteClose(const SimFd& sim);
// An ioctl on a simulated controller, with local pointers: the result, or
// -1 with errno set.
int Ioctl(SimFd& sim, unsigned long request, void* arg);
// The fixed time of I2CSIM_TIME, if set.
bool FixedTime(long long& seconds, long& nanoseconds);
// The simulator's clock in ns since 1970: I2CSIM_TIME, else the host's
// plus the file "advance".
long long NowNs();
// How far the simulator's clocks run ahead of the host's, in ns (the file
// "advance", which tests raise to let simulated hours pass at once).
long long AdvanceNs();
// The program's system clock minus the simulator's (the file "clock").
long long SystemClockOffsetNs();
// Sets the program's system clock to ns, logged as "settime S.NNNNNNNNN".
void SetSystemClock(long long ns);
// Steps the program's system clock by ns, logged as "step S.NNNNNNNNN".
void StepSystemClock(long long ns);
// Whether config says the clock is synchronised ("clock-synced"), or
// STA_UNSYNC is clear with an error bound no NTP source leaves
// ("clock-synced-loosely": chronyd on a refclock of 2 s delay alone).
bool ClockSynced();
bool ClockSyncedLoosely();
// With kernel-loop, the simulated kernel's clock loop (kept in the file
// "kernel", each simulated second's end appended to "kernel-trace" as
// "SECOND NS"): how far it and the crystal moved the program's clocks at
// the simulator's time simNs; what adjtimex reads; an offset handed
// (status: the status set with it, or null), which returns the status.
bool KernelLoopOn();
long long KernelMovedNs(long long simNs);
struct KernelView {
    int status = 0;
    long maxErrorUs = 0;
    double frequency = 0; // s per s
};
KernelView ReadKernel(long long simNs);
int SlewKernel(long long offsetNs, int constant, const int* status, long long simNs, long long systemNs);
// hold-after-edge-read MS: how long the program is held up, once, just after
// its first read of the system clock that follows a wait on it (a
// preemption between that read and the next), or 0.
long HoldAfterEdgeReadMs();
// clock-synced-from-read N: whether this read of the kernel's state, counted
// in the program, is its Nth or later, and so finds the clock synchronised,
// as another program that synchronised it meanwhile would leave it.
bool SyncedAtRead();
// virtual-time: the simulator's clocks (the chip's, and the program's) stand
// still but for what the program's waits and its transfers (their bus time)
// let pass, from the host's clocks when the simulation first looked (the
// file "virtual-base": realtime, monotonic and boot-time ns); with it waits
// pass at once (the file "advance"). The base of clock (CLOCK_REALTIME,
// _MONOTONIC, _BOOTTIME).
bool VirtualTime();
long long VirtualBaseNs(clockid_t clock);
void AdvanceBy(long long ns);
// Replaces the simulation's file leaf with bytes whole: written aside and
// renamed over, so that no reader, and no program killed as it writes,
// leaves half a file.
void ReplaceFile(const char* leaf, const std::string& bytes);
// Appends line to the log (unless I2CSIM_LOG=off).
void Note(const std::string& line);

} // namespace I2cSim
