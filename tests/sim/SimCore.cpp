// The simulated controllers and chip, shared by the preloaded shim
// (I2cSim.cpp) and the seccomp runner (SimRun.cpp). See SimCore.h.
#include "sim/SimCore.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <unistd.h>

namespace I2cSim {

const char* Dir() { return std::getenv("I2CSIM_DIR"); }

namespace {

constexpr int kChipAddress = 0x68;
constexpr std::size_t kRegisterFileSize = 256;

struct Config {
    int chipBus = 0;          // chip-bus N | none
    std::size_t chipSize = 0x13; // chip-size N: the pointer wraps here (DS3231: 0x00-0x12)
    unsigned long funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_I2C_BLOCK; // funcs i2c | smbus | smbus-read | none
    int nackErrno = ENXIO;    // nack-errno NAME: what a missing chip gives
    int failList = 0;         // fail-list NAME: listing /dev
    int failOpen = 0;         // fail-open NAME
    int failFuncs = 0;        // fail-funcs NAME
    int failSlave = 0;        // fail-slave NAME (I2C_SLAVE)
    int failRead = 0;         // fail-read NAME: the write-then-read
    int failWrite = 0;        // fail-write NAME: the plain write
    bool shortRead = false;   // short-read: one message or byte fewer than asked
    bool shortWrite = false;  // short-write: no message transferred
};





std::string Path(const char* leaf) { return std::string(Dir()) + "/" + leaf; }

// I2CSIM_LOG=off keeps the log closed, for measurements.
bool Logging() {
    const char* setting = std::getenv("I2CSIM_LOG");
    return setting == nullptr || std::strcmp(setting, "off") != 0;
}

void Log(const std::string& line) {
    if (!Logging()) return;
    if (FILE* log = std::fopen(Path("log").c_str(), "a")) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }
}

int ErrnoFromName(const char* name) {
    for (int err = 1; err < 200; ++err) {
        const char* known = strerrorname_np(err);
        if (known != nullptr && std::strcmp(known, name) == 0) return err;
    }
    return EIO;
}

unsigned long FuncsFromName(const char* name) {
    if (std::strcmp(name, "i2c") == 0) return I2C_FUNC_I2C | I2C_FUNC_SMBUS_I2C_BLOCK;
    if (std::strcmp(name, "smbus") == 0) return I2C_FUNC_SMBUS_I2C_BLOCK;
    if (std::strcmp(name, "smbus-read") == 0) return I2C_FUNC_SMBUS_READ_I2C_BLOCK;
    return I2C_FUNC_SMBUS_QUICK;
}

void ApplyConfigLine(Config& config, const char* key, const char* value) {
    const std::string k = key;
    if (k == "chip-bus") config.chipBus = std::strcmp(value, "none") == 0 ? -1 : std::atoi(value);
    if (k == "chip-size") config.chipSize = static_cast<std::size_t>(std::strtoul(value, nullptr, 0));
    if (k == "funcs") config.funcs = FuncsFromName(value);
    if (k == "nack-errno") config.nackErrno = ErrnoFromName(value);
    if (k == "fail-list") config.failList = ErrnoFromName(value);
    if (k == "fail-open") config.failOpen = ErrnoFromName(value);
    if (k == "fail-funcs") config.failFuncs = ErrnoFromName(value);
    if (k == "fail-slave") config.failSlave = ErrnoFromName(value);
    if (k == "fail-read") config.failRead = ErrnoFromName(value);
    if (k == "fail-write") config.failWrite = ErrnoFromName(value);
    if (k == "short-read") config.shortRead = true;
    if (k == "short-write") config.shortWrite = true;
}

Config ParseConfig() {
    Config config;
    FILE* file = std::fopen(Path("config").c_str(), "r");
    if (file == nullptr) return config;
    char key[64];
    char value[64];
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        value[0] = '\0';
        if (std::sscanf(line, "%63s %63s", key, value) >= 1) ApplyConfigLine(config, key, value);
    }
    std::fclose(file);
    return config;
}

// The config is read once per process: a run of the tool sees one setting.
const Config& ReadConfig() {
    static const Config config = ParseConfig();
    return config;
}

using RegisterFile = std::array<unsigned char, kRegisterFileSize>;

RegisterFile LoadRegisters() {
    RegisterFile regs{};
    if (FILE* file = std::fopen(Path("regs").c_str(), "rb")) {
        const std::size_t got = std::fread(regs.data(), 1, regs.size(), file);
        (void)got; // a short file leaves zeroes, as a fresh chip would
        std::fclose(file);
    }
    return regs;
}

void SaveRegisters(const RegisterFile& regs) {
    if (FILE* file = std::fopen(Path("regs").c_str(), "wb")) {
        std::fwrite(regs.data(), 1, regs.size(), file);
        std::fclose(file);
    }
}

// The chip: a register pointer that auto-increments and wraps at chipSize.
struct Chip {
    RegisterFile regs = LoadRegisters();
    std::size_t size;
    std::size_t pointer = 0;
    bool dirty = false;

    explicit Chip(std::size_t chipSize) : size(chipSize == 0 || chipSize > kRegisterFileSize ? kRegisterFileSize : chipSize) {}
    void Write(const unsigned char* data, std::size_t length) {
        if (length == 0) return;
        pointer = data[0] % size;
        for (std::size_t i = 1; i < length; ++i, pointer = (pointer + 1) % size) regs[pointer] = data[i];
        dirty = dirty || length > 1;
    }
    void Read(unsigned char* data, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i, pointer = (pointer + 1) % size) data[i] = regs[pointer];
    }
    ~Chip() {
        if (dirty) SaveRegisters(regs);
    }
};

std::string Hex(const unsigned char* data, std::size_t length) {
    std::string text;
    char byte[4];
    for (std::size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, i == 0 ? "%02x" : " %02x", data[i]);
        text += byte;
    }
    return text;
}

std::string Node(int bus) { return "/dev/i2c-" + std::to_string(bus); }

int Fail(int err) {
    errno = err;
    return -1;
}





bool Answers(const Config& config, int bus, int address) { return bus == config.chipBus && address == kChipAddress; }

int Rdwr(const SimFd& sim, const i2c_rdwr_ioctl_data& data) {
    const Config& config = ReadConfig();
    bool reads = false;
    for (__u32 i = 0; i < data.nmsgs; ++i) reads = reads || (data.msgs[i].flags & I2C_M_RD) != 0;
    if (Logging()) {
        std::string line = "rdwr " + Node(sim.bus);
        for (__u32 i = 0; i < data.nmsgs; ++i) {
            const i2c_msg& msg = data.msgs[i];
            char head[32];
            std::snprintf(head, sizeof head, " %c@%02x", (msg.flags & I2C_M_RD) != 0 ? 'r' : 'w', msg.addr);
            line += head;
            line += (msg.flags & I2C_M_RD) != 0 ? ":" + std::to_string(msg.len) : ":" + Hex(msg.buf, msg.len);
            if ((msg.flags & ~I2C_M_RD) != 0) line += "!flags";
        }
        Log(line);
    }
    if ((config.funcs & I2C_FUNC_I2C) == 0) return Fail(EOPNOTSUPP);
    const int injected = reads ? config.failRead : config.failWrite;
    if (injected != 0) return Fail(injected);
    Chip chip(config.chipSize);
    for (__u32 i = 0; i < data.nmsgs; ++i) {
        const i2c_msg& msg = data.msgs[i];
        if (!Answers(config, sim.bus, msg.addr)) return Fail(config.nackErrno);
        if ((reads && config.shortRead && i + 1 == data.nmsgs) || (!reads && config.shortWrite)) return static_cast<int>(i);
        if ((msg.flags & I2C_M_RD) != 0) {
            chip.Read(msg.buf, msg.len);
        } else {
            chip.Write(msg.buf, msg.len);
        }
    }
    return static_cast<int>(data.nmsgs);
}

int Smbus(const SimFd& sim, const i2c_smbus_ioctl_data& args) {
    const Config& config = ReadConfig();
    const bool read = args.read_write == I2C_SMBUS_READ;
    if (Logging()) {
        char line[96];
        std::snprintf(line, sizeof line, "smbus-%s %s @%02x cmd=%02x size=%u len=%u", read ? "read" : "write",
                      Node(sim.bus).c_str(), sim.slave, args.command, args.size, args.data->block[0]);
        Log(std::string(line) + (read ? "" : " data=" + Hex(args.data->block + 1, args.data->block[0])));
    }
    const unsigned long need = read ? I2C_FUNC_SMBUS_READ_I2C_BLOCK : I2C_FUNC_SMBUS_WRITE_I2C_BLOCK;
    if ((config.funcs & need) == 0 || args.size != I2C_SMBUS_I2C_BLOCK_DATA) return Fail(EOPNOTSUPP);
    const int injected = read ? config.failRead : config.failWrite;
    if (injected != 0) return Fail(injected);
    if (!Answers(config, sim.bus, sim.slave)) return Fail(config.nackErrno);
    Chip chip(config.chipSize);
    std::array<unsigned char, I2C_SMBUS_BLOCK_MAX + 1> frame{};
    frame[0] = args.command;
    const std::size_t length = args.data->block[0] > I2C_SMBUS_BLOCK_MAX ? I2C_SMBUS_BLOCK_MAX : args.data->block[0];
    if (read) {
        chip.Write(frame.data(), 1);
        chip.Read(args.data->block + 1, length);
        if (config.shortRead) args.data->block[0] = static_cast<__u8>(length - 1);
    } else {
        std::memcpy(frame.data() + 1, args.data->block + 1, length);
        if (config.shortWrite) return Fail(EIO);
        chip.Write(frame.data(), length + 1);
    }
    return 0;
}



} // namespace

int BusOfPath(const char* path) {
    int bus = -1;
    int end = 0;
    if (path == nullptr || std::sscanf(path, "/dev/i2c-%d%n", &bus, &end) != 1 || path[end] != '\0') return -1;
    return bus;
}

int CheckOpen(int bus, const char* path, int flags) {
    std::string line = std::string("open ") + path;
    line += (flags & O_ACCMODE) == O_RDWR ? " rdwr" : " not-rdwr";
    line += (flags & O_CLOEXEC) != 0 ? " cloexec" : " no-cloexec";
    Log(line);
    if (const int err = ReadConfig().failOpen) return err;
    return access((std::string(Dir()) + "/dev/i2c-" + std::to_string(bus)).c_str(), F_OK) == 0 ? 0 : ENOENT;
}

int CheckList() {
    Log("list /dev");
    return ReadConfig().failList;
}

std::string DevDir() { return Path("dev"); }

void NoteClose(const SimFd& sim) { Log("close " + Node(sim.bus)); }

int Ioctl(SimFd& sim, unsigned long request, void* arg) {
    const Config& config = ReadConfig();
    switch (request) {
    case I2C_FUNCS:
        Log("funcs " + Node(sim.bus));
        if (config.failFuncs != 0) return Fail(config.failFuncs);
        *static_cast<unsigned long*>(arg) = config.funcs;
        return 0;
    case I2C_SLAVE:
        Log("slave " + Node(sim.bus) + " " + std::to_string(reinterpret_cast<unsigned long>(arg)));
        if (config.failSlave != 0) return Fail(config.failSlave);
        sim.slave = static_cast<int>(reinterpret_cast<unsigned long>(arg));
        return 0;
    case I2C_RDWR:
        return Rdwr(sim, *static_cast<i2c_rdwr_ioctl_data*>(arg));
    case I2C_SMBUS:
        return Smbus(sim, *static_cast<i2c_smbus_ioctl_data*>(arg));
    default:
        Log("ioctl " + Node(sim.bus) + " unknown " + std::to_string(request));
        return Fail(ENOTTY);
    }
}

bool FixedTime(long long& seconds, long& nanoseconds) {
    const char* fixed = std::getenv("I2CSIM_TIME");
    if (fixed == nullptr) return false;
    unsigned milliseconds = 0;
    seconds = 0;
    std::sscanf(fixed, "%lld.%u", &seconds, &milliseconds);
    nanoseconds = static_cast<long>(milliseconds) * 1'000'000L;
    return true;
}

} // namespace I2cSim
