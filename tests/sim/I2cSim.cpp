// Preloaded into a dynamically linked program (LD_PRELOAD), it stands in for
// the /dev/i2c-N controllers and the clock chip of SimCore.h, so the
// program's real i2c-dev code path runs without hardware. Without
// I2CSIM_DIR every call passes through.

#include "sim/Shim.h"
#include "sim/SimCore.h"

#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// C linkage keeps the plain symbol name and default visibility exports it; the dynamic linker
// needs both to bind the program's calls here.
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kMaxFds = 4096;
// Indexed by descriptor number; a bus below 0 marks one that is not simulated.
std::array<I2cSim::SimFd, kMaxFds> gFds;

template <typename Fn>
Fn Real(const char* name) {
    // RTLD_NEXT searches the libraries after this one, so a hook reaches the C library's function
    // and not itself.
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

int OpenSim(int bus, const char* path, int flags) {
    bool simulated = false;
    const int fd = I2cSim::OpenNode(bus, path, flags, simulated);
    // OpenNode can report a simulated node and still fail to open it, hence the test of fd before
    // it is used as an index.
    if (simulated && fd >= 0 && fd < kMaxFds) gFds[static_cast<std::size_t>(fd)] = {bus, -1};
    return fd;
}

// A configuration that is not understood stops the program before it starts.
__attribute__((constructor)) void CheckConfigAtLoad() { I2cSim::CheckConfig(); }

int OpenAny(const char* name, const char* path, int flags, va_list args) {
    const int mode = (flags & O_CREAT) != 0 ? va_arg(args, int) : 0;
    const int bus = I2cSim::BusOfPath(path);
    if (I2cSim::Dir() != nullptr && bus >= 0) return OpenSim(bus, path, flags);
    if (I2cSim::Dir() != nullptr && std::strcmp(path, "/dev") == 0 && (flags & O_DIRECTORY) != 0) {
        return I2cSim::OpenDevList(flags);
    }
    using OpenFn = int (*)(const char*, int, ...);
    // A test's own boot: the folder's boot_id, where it has one.
    if (I2cSim::Dir() != nullptr && std::strcmp(path, "/proc/sys/kernel/random/boot_id") == 0) {
        const std::string simulated = std::string(I2cSim::Dir()) + "/boot_id";
        if (::access(simulated.c_str(), F_OK) == 0) return Real<OpenFn>(name)(simulated.c_str(), flags, mode);
    }
    // A test's own chronyd: its configuration, pid file and process name, where the folder has them.
    const std::string chrony = I2cSim::ChronyPath(path);
    if (!chrony.empty()) return Real<OpenFn>(name)(chrony.c_str(), flags, mode);
    return Real<OpenFn>(name)(path, flags, mode);
}

I2cSim::SimFd* SimOf(int fd) {
    if (I2cSim::Dir() == nullptr || fd < 0 || fd >= kMaxFds || gFds[static_cast<std::size_t>(fd)].bus < 0)
        return nullptr;
    return &gFds[static_cast<std::size_t>(fd)];
}

} // namespace

int I2cSim::ShimBusOf(int fd) {
    // This lets the fstat hook recognise a simulated controller without access to the table.
    const SimFd* sim = SimOf(fd);
    return sim != nullptr ? sim->bus : -1;
}

SIM_EXPORT int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = OpenAny("open", path, flags, args);
    va_end(args);
    return fd;
}

SIM_EXPORT int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const int fd = OpenAny("open64", path, flags, args);
    va_end(args);
    return fd;
}

SIM_EXPORT int close(int fd) {
    if (I2cSim::SimFd* sim = SimOf(fd)) {
        // The entry is noted and cleared before the real close: once that returns, the kernel may
        // give the same number to another file, which a stale entry would turn into a controller.
        I2cSim::NoteClose(*sim);
        *sim = {};
    }
    static const auto realClose = Real<int (*)(int)>("close");
    return realClose(fd);
}

namespace {

int SimIoctl(const char* next, int fd, unsigned long request, void* arg) {
    if (I2cSim::SimFd* sim = SimOf(fd)) return I2cSim::Ioctl(*sim, request, arg);
    return Real<int (*)(int, unsigned long, ...)>(next)(fd, request, arg);
}

} // namespace

SIM_EXPORT int ioctl(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    // Taken as a pointer whatever the request: for I2C_SLAVE it carries the device address itself,
    // which I2cSim::Ioctl casts back to an integer.
    void* arg = va_arg(args, void*);
    va_end(args);
    return SimIoctl("ioctl", fd, request, arg);
}

#if __TIMESIZE == 32
// What a program built with 64-bit time calls on 32-bit glibc.
SIM_EXPORT int __ioctl_time64(int fd, unsigned long request, ...) {
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    return SimIoctl("__ioctl_time64", fd, request, arg);
}
#endif

SIM_EXPORT DIR* opendir(const char* name) {
    static const auto realOpendir = Real<DIR* (*)(const char*)>("opendir");
    if (I2cSim::Dir() == nullptr || std::strcmp(name, "/dev") != 0) return realOpendir(name);
    // The C library's opendir does not go through the exported open, so a listing of /dev has to
    // be redirected here as well.
    const int fd = I2cSim::OpenDevList(O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    DIR* dir = ::fdopendir(fd);
    // On success the stream owns the descriptor and closedir releases it; on failure it is still
    // ours to close.
    if (dir == nullptr) ::close(fd);
    return dir;
}

SIM_EXPORT ssize_t readlink(const char* path, char* buffer, size_t size) {
    static const auto realReadlink = Real<ssize_t (*)(const char*, char*, size_t)>("readlink");
    // SysPath gives an empty string for anything outside /sys/bus/i2c/, which then goes through
    // unchanged. A path inside it gets the simulator's folder put in front, so its links are read
    // from there.
    const std::string simulated = I2cSim::SysPath(path);
    return realReadlink(simulated.empty() ? path : simulated.c_str(), buffer, size);
}
