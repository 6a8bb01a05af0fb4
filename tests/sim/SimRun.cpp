// Runs a program, statically or dynamically linked, with the simulated
// controllers and chip of SimCore.h in place of /dev/i2c-N. A seccomp filter
// hands the program's openat, ioctl and close calls to this process, which
// answers those that touch the simulation and lets every other call through,
// so nothing of the simulator runs inside the program.
//   i2csim-run PROGRAM [ARGS...]        (I2CSIM_DIR as for the preloaded shim;
//                                        I2CSIM_RUN_NOFILE=N limits the program's descriptors)
// Exit status: the program's, 77 where seccomp user notification is missing.
#include "sim/SimCore.h"

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#elif defined(__arm__)
constexpr unsigned kArch = AUDIT_ARCH_ARM;
#else
#error "i2csim-run knows the seccomp architecture of x86-64, arm64 and 32-bit ARM only"
#endif

using Notification = seccomp_notif;
using Response = seccomp_notif_resp;

// What became of a trapped call.
enum class Outcome { PassThrough, Reply, Answered };

std::map<std::pair<pid_t, int>, I2cSim::SimFd> gOpen;

int Seccomp(unsigned operation, unsigned flags, void* args) {
    return static_cast<int>(syscall(SYS_seccomp, operation, flags, args));
}

// In the child: trap openat, ioctl and close; return the listener.
int InstallFilter() {
    std::array<sock_filter, 9> program{{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_ioctl, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    }};
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    return Seccomp(SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &filter);
}

// One byte with room for one descriptor beside it (SCM_RIGHTS).
struct FdMessage {
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr header{};
    FdMessage() {
        header.msg_iov = &data;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
    }
    FdMessage(const FdMessage&) = delete;
    FdMessage& operator=(const FdMessage&) = delete;
};

void SendFd(int socket, int fd) {
    FdMessage message;
    cmsghdr* part = CMSG_FIRSTHDR(&message.header);
    part->cmsg_level = SOL_SOCKET;
    part->cmsg_type = SCM_RIGHTS;
    part->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(part), &fd, sizeof fd);
    if (sendmsg(socket, &message.header, 0) < 0) _exit(126);
}

int ReceiveFd(int socket) {
    FdMessage message;
    if (recvmsg(socket, &message.header, 0) <= 0 || CMSG_FIRSTHDR(&message.header) == nullptr) return -1;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message.header)), sizeof fd);
    return fd;
}

bool ReadMemory(pid_t pid, std::uint64_t address, void* buffer, std::size_t size) {
    iovec local{buffer, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

bool WriteMemory(pid_t pid, std::uint64_t address, const void* buffer, std::size_t size) {
    iovec local{const_cast<void*>(buffer), size};
    iovec remote{reinterpret_cast<void*>(address), size};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(size);
}

// A path in the program's memory, read up to its end or to a page end at a time.
std::string ReadPath(pid_t pid, std::uint64_t address) {
    std::string path;
    constexpr std::uint64_t kPage = 4096;
    while (path.size() < 4096) {
        char chunk[kPage];
        const std::size_t size = kPage - address % kPage;
        if (!ReadMemory(pid, address, chunk, size)) break;
        const void* end = std::memchr(chunk, '\0', size);
        path.append(chunk, end != nullptr ? static_cast<const char*>(end) - chunk : size);
        if (end != nullptr) return path;
        address += size;
    }
    return {};
}

// Gives the program a descriptor of ours as the result of its call: the
// number it got there, or -1.
int AnswerWithFd(int listener, const Notification& request, int fd, std::uint64_t flags) {
    seccomp_notif_addfd add{};
    add.id = request.id;
    add.flags = SECCOMP_ADDFD_FLAG_SEND;
    add.srcfd = static_cast<unsigned>(fd);
    add.newfd_flags = static_cast<unsigned>(flags & O_CLOEXEC);
    const int installed = ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
    close(fd);
    return installed;
}

// /dev becomes the simulator's folder and /dev/i2c-N a simulated controller.
Outcome OpenAt(int listener, const Notification& request, Response& response) {
    const std::string path = ReadPath(request.pid, request.data.args[1]);
    const auto flags = request.data.args[2];
    const int bus = I2cSim::BusOfPath(path.c_str());
    const bool listing = path == "/dev" && (flags & O_DIRECTORY) != 0;
    if (!listing && bus < 0) return Outcome::PassThrough;
    bool simulated = false;
    const int fd = listing ? I2cSim::OpenDevList(O_RDONLY | O_CLOEXEC)
                           : I2cSim::OpenNode(bus, path.c_str(), static_cast<int>(flags), simulated);
    if (fd < 0) {
        response.val = -1;
        response.error = -errno;
        return Outcome::Reply;
    }
    const int installed = AnswerWithFd(listener, request, fd, flags);
    if (installed < 0) {
        response.val = -1;
        response.error = -EMFILE;
        return Outcome::Reply;
    }
    if (simulated) gOpen[{request.pid, installed}] = {bus, -1};
    return Outcome::Answered;
}

int RdwrFor(pid_t pid, I2cSim::SimFd& sim, std::uint64_t address) {
    i2c_rdwr_ioctl_data data{};
    if (!ReadMemory(pid, address, &data, sizeof data) || data.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return -EFAULT;
    std::vector<i2c_msg> messages(data.nmsgs);
    if (!ReadMemory(pid, reinterpret_cast<std::uint64_t>(data.msgs), messages.data(),
                    messages.size() * sizeof(i2c_msg)))
        return -EFAULT;
    std::vector<std::vector<__u8>> buffers;
    std::vector<i2c_msg> local = messages;
    for (std::size_t i = 0; i < local.size(); ++i) {
        buffers.emplace_back(local[i].len);
        const bool write = (local[i].flags & I2C_M_RD) == 0;
        if (write && !ReadMemory(pid, reinterpret_cast<std::uint64_t>(local[i].buf), buffers[i].data(), local[i].len))
            return -EFAULT;
        local[i].buf = buffers[i].data();
    }
    i2c_rdwr_ioctl_data localData{local.data(), data.nmsgs};
    const int result = I2cSim::Ioctl(sim, I2C_RDWR, &localData);
    if (result < 0) return -errno;
    for (std::size_t i = 0; i < local.size(); ++i) {
        if ((local[i].flags & I2C_M_RD) != 0)
            WriteMemory(pid, reinterpret_cast<std::uint64_t>(messages[i].buf), buffers[i].data(), local[i].len);
    }
    return result;
}

int SmbusFor(pid_t pid, I2cSim::SimFd& sim, std::uint64_t address) {
    i2c_smbus_ioctl_data args{};
    i2c_smbus_data data{};
    if (!ReadMemory(pid, address, &args, sizeof args) ||
        !ReadMemory(pid, reinterpret_cast<std::uint64_t>(args.data), &data, sizeof data))
        return -EFAULT;
    i2c_smbus_ioctl_data localArgs = args;
    localArgs.data = &data;
    const int result = I2cSim::Ioctl(sim, I2C_SMBUS, &localArgs);
    if (result < 0) return -errno;
    WriteMemory(pid, reinterpret_cast<std::uint64_t>(args.data), &data, sizeof data);
    return result;
}

// The result of an ioctl on a simulated controller, or -errno.
int IoctlFor(pid_t pid, I2cSim::SimFd& sim, unsigned long request, std::uint64_t arg) {
    switch (request) {
        case I2C_FUNCS: {
            unsigned long functions = 0;
            if (I2cSim::Ioctl(sim, request, &functions) < 0) return -errno;
            return WriteMemory(pid, arg, &functions, sizeof functions) ? 0 : -EFAULT;
        }
        case I2C_RDWR: return RdwrFor(pid, sim, arg);
        case I2C_SMBUS: return SmbusFor(pid, sim, arg);
        default: {
            const int result = I2cSim::Ioctl(sim, request, reinterpret_cast<void*>(arg));
            return result < 0 ? -errno : result;
        }
    }
}

Outcome Handle(int listener, const Notification& request, Response& response) {
    const auto fd = static_cast<int>(request.data.args[0]);
    if (request.data.nr == __NR_openat) return OpenAt(listener, request, response);
    const auto open = gOpen.find({request.pid, fd});
    if (open == gOpen.end()) return Outcome::PassThrough;
    if (request.data.nr == __NR_close) {
        I2cSim::NoteClose(open->second);
        gOpen.erase(open);
        return Outcome::PassThrough; // the real descriptor closes as usual
    }
    const auto command = static_cast<unsigned long>(request.data.args[1]); // the ioctl number is 32 bits wide
    const int result = IoctlFor(request.pid, open->second, command, request.data.args[2]);
    response.val = result < 0 ? -1 : result;
    response.error = result < 0 ? result : 0;
    return Outcome::Reply;
}

// Answers the program's calls until it and all its children have ended, and
// gives its wait status. Some kernels (6.1) hang up the listener only once
// the program is reaped, so it is reaped as soon as it exits (its pidfd).
int Serve(int listener, pid_t child) {
    int status = 0;
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, child, 0));
    std::array<pollfd, 2> ready{pollfd{listener, POLLIN, 0}, pollfd{exited, POLLIN, 0}};
    for (;;) {
        if (poll(ready.data(), ready.size(), -1) < 0 && errno != EINTR) break;
        if ((ready[1].revents & POLLIN) != 0) {
            waitpid(child, &status, 0);
            ready[1].fd = -1;
        }
        if ((ready[0].revents & POLLHUP) != 0) break; // the program and all its children have ended
        if ((ready[0].revents & POLLIN) == 0) continue;
        Notification request{};
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &request) < 0) continue;
        Response response{};
        response.id = request.id;
        const Outcome outcome = Handle(listener, request, response);
        if (outcome == Outcome::PassThrough) response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        if (outcome != Outcome::Answered) ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    if (ready[1].fd >= 0) waitpid(child, &status, 0);
    if (exited >= 0) close(exited);
    return status;
}

// The exit status when the filter cannot be installed, which tests take as a skip.
constexpr int kNoSeccomp = 77;

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: i2csim-run PROGRAM [ARGS...]\n");
        return 2;
    }
    I2cSim::CheckConfig();
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) return 2;
    const pid_t child = fork();
    if (child == 0) {
        close(sockets[0]);
        const int listener = InstallFilter();
        if (listener < 0) _exit(125);
        SendFd(sockets[1], listener);
        close(listener);
        close(sockets[1]);
        // A descriptor limit for the program alone, which the runner must not share.
        if (const char* limit = std::getenv("I2CSIM_RUN_NOFILE")) {
            const auto value = static_cast<rlim_t>(std::strtoul(limit, nullptr, 10));
            const rlimit both{value, value};
            if (setrlimit(RLIMIT_NOFILE, &both) != 0) _exit(125);
        }
        execvp(argv[1], argv + 1);
        _exit(127);
    }
    close(sockets[1]);
    const int listener = ReceiveFd(sockets[0]);
    close(sockets[0]);
    if (listener < 0) {
        // qemu-user, for one, emulates no seccomp user notification.
        std::fprintf(stderr, "i2csim-run: cannot install the seccomp filter: this kernel or emulator has no "
                             "seccomp user notification (Linux 5.14 or later)\n");
        waitpid(child, nullptr, 0);
        return kNoSeccomp;
    }
    const int status = Serve(listener, child);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
