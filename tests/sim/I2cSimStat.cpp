// A simulated controller, as fstat shows it to the program: a character
// device of i2c-dev's major number whose minor is its bus, as the kernel's
// nodes are. Built with 64-bit time and offsets, so that the headers name
// this definition as the calls of such a program (fstat64, or
// __fstat64_time64 on 32-bit glibc).

#include "sim/Shim.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define SIM_NEXT_FSTAT "__fstat64_time64"
#else
#define SIM_NEXT_FSTAT "fstat64"
#endif

namespace {

constexpr unsigned kI2cDevMajor = 89;

} // namespace

SIM_EXPORT int fstat(int fd, struct stat* status) {
    static const auto realFstat = reinterpret_cast<int (*)(int, struct stat*)>(dlsym(RTLD_NEXT, SIM_NEXT_FSTAT));
    const int done = realFstat(fd, status);
    const int bus = I2cSim::ShimBusOf(fd);
    if (done == 0 && bus >= 0) {
        status->st_mode = S_IFCHR | (status->st_mode & ~static_cast<mode_t>(S_IFMT));
        status->st_rdev = makedev(kI2cDevMajor, static_cast<unsigned>(bus));
    }
    return done;
}
