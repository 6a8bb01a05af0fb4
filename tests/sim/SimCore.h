#pragma once

// Simulated /dev/i2c-N controllers and a DS3231-style clock chip, for
// running rtcsync (or any i2c-dev program) without hardware. Everything
// lives in the folder named by I2CSIM_DIR:
//   dev/i2c-N  one empty file per controller a program may list
//   regs       the chip's register file (256 bytes; missing bytes read 0)
//   config     "key value" lines: chip-bus N|none, chip-size N,
//              funcs i2c|smbus|smbus-read|none, nack-errno NAME, and
//              fail-list, fail-open, fail-funcs, fail-slave, fail-read,
//              fail-write with an errno name; short-read, short-write
//   log        one line per call, appended (I2CSIM_LOG=off: none)
// I2CSIM_TIME=<seconds since 1970>[.<milliseconds>] fixes the realtime clock.

#include <string>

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
// Whether opening controller bus succeeds: 0 or an errno.
int CheckOpen(int bus, const char* path, int flags);
// Whether listing /dev succeeds: 0 or an errno.
int CheckList();
// The folder that stands in for /dev.
std::string DevDir();
void NoteClose(const SimFd& sim);
// An ioctl on a simulated controller, with local pointers: the result, or
// -1 with errno set.
int Ioctl(SimFd& sim, unsigned long request, void* arg);
// The fixed time of I2CSIM_TIME, if set.
bool FixedTime(long long& seconds, long& nanoseconds);

} // namespace I2cSim
