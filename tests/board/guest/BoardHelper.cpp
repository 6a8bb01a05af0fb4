// Runs inside the emulated board, where busybox has only 32-bit time:
//   board-helper settime-exec SECONDS CMD...   set the clock, then exec CMD
//   board-helper poke NODE ADDR HEX...         write bytes (register pointer first)
//   board-helper peek NODE ADDR COUNT          print COUNT registers from 0x00, in hex
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

int Fail(const char* what) {
    std::fprintf(stderr, "board-helper: %s: %s\n", what, std::strerror(errno));
    return 2;
}

int TransferMessages(int fd, i2c_msg* messages, unsigned count) {
    i2c_rdwr_ioctl_data data{messages, count};
    return ioctl(fd, I2C_RDWR, &data);
}

int SetTimeAndExec(char** argv) {
    const timespec when{static_cast<time_t>(std::strtoll(argv[0], nullptr, 10)), 0};
    if (clock_settime(CLOCK_REALTIME, &when) != 0) return Fail("clock_settime");
    execv(argv[1], argv + 1);
    return Fail("execv");
}

int Poke(const char* node, int address, char** hex, int count) {
    std::vector<__u8> bytes;
    for (int i = 0; i < count; ++i) bytes.push_back(static_cast<__u8>(std::strtoul(hex[i], nullptr, 16)));
    const int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail(node);
    i2c_msg message{static_cast<__u16>(address), 0, static_cast<__u16>(bytes.size()), bytes.data()};
    const int done = TransferMessages(fd, &message, 1);
    close(fd);
    return done == 1 ? 0 : Fail("poke");
}

int Peek(const char* node, int address, int count) {
    std::vector<__u8> bytes(static_cast<std::size_t>(count));
    __u8 pointer = 0;
    const int fd = open(node, O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail(node);
    i2c_msg messages[] = {{static_cast<__u16>(address), 0, 1, &pointer},
                          {static_cast<__u16>(address), I2C_M_RD, static_cast<__u16>(count), bytes.data()}};
    const int done = TransferMessages(fd, messages, 2);
    close(fd);
    if (done != 2) return Fail("peek");
    for (std::size_t i = 0; i < bytes.size(); ++i) std::printf(i == 0 ? "%02x" : " %02x", bytes[i]);
    std::printf("\n");
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 4 && std::strcmp(argv[1], "settime-exec") == 0) return SetTimeAndExec(argv + 2);
    if (argc >= 5 && std::strcmp(argv[1], "poke") == 0) {
        return Poke(argv[2], static_cast<int>(std::strtol(argv[3], nullptr, 0)), argv + 4, argc - 4);
    }
    if (argc == 5 && std::strcmp(argv[1], "peek") == 0) {
        return Peek(argv[2], static_cast<int>(std::strtol(argv[3], nullptr, 0)), std::atoi(argv[4]));
    }
    std::fprintf(stderr, "usage: board-helper settime-exec SECONDS CMD... | poke NODE ADDR HEX... | peek NODE ADDR N\n");
    return 2;
}
