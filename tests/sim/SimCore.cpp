// The simulated controllers and chip, shared by the preloaded shim
// (I2cSim.cpp) and the seccomp runner (SimRun.cpp). See SimCore.h.
#include "sim/SimCore.h"

#include "sim/KernelLoop.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <numbers>
#include <string>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace I2cSim {

const char* Dir() { return std::getenv("I2CSIM_DIR"); }

long long NowNs() {
    long long seconds = 0;
    long nanoseconds = 0;
    if (FixedTime(seconds, nanoseconds)) return seconds * 1'000'000'000 + nanoseconds;
    if (VirtualTime()) return VirtualBaseNs(CLOCK_REALTIME) + AdvanceNs();
    timespec now{};
    // Not through clock_gettime, which the preloaded shim answers itself.
    ::syscall(SYS_clock_gettime, CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec + AdvanceNs();
}

namespace {

constexpr int kChipAddress = 0x68;
constexpr std::size_t kRegisterFileSize = 256;
constexpr int kConfigErrorStatus = 99;

// The register pointer wraps here: after 0x12 on a DS3231, after 0x3F on a DS1307.
constexpr std::size_t kDs3231Size = 0x13;
constexpr std::size_t kDs1307Size = 0x40;
constexpr std::size_t kStateEpoch = kRegisterFileSize + 1;
// After the epoch: the aging offset in force (it moves the rate only from a
// conversion on), and when 0x10 was last changed (0: in force already).
constexpr std::size_t kStateAging = kStateEpoch + sizeof(long long);
constexpr std::size_t kStatePending = kStateAging + 1;
// When the last conversion begun off the 64 s grid began (0: none).
constexpr std::size_t kStateBusySince = kStatePending + sizeof(long long);
constexpr std::size_t kRegControl = 0x0E;
constexpr std::size_t kRegStatus = 0x0F;
constexpr std::size_t kRegAging = 0x10;
constexpr unsigned char kControlConvert = 0x20;
constexpr unsigned char kStatusBusy = 0x04;
constexpr long long kConversionNs = 64 * 1'000'000'000LL;
constexpr long long kBusyNs = 150'000'000;
constexpr long long kNsPerSecond = 1'000'000'000;

struct Config {
    int chipBus = 0;     // chip-bus N | none
    bool ticks = false;  // ticks: the chip keeps time
    double ratePpm = 0;  // rate-ppm N: how much faster than the simulator's clock it runs
    bool synced = false; // clock-synced: the kernel holds the system clock synchronised
    bool loose = false;  // clock-synced-loosely: STA_UNSYNC clear, but an error bound of 2 s
    unsigned long funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_I2C_BLOCK; // funcs i2c | smbus | smbus-read | none
    int nackErrno = ENXIO;                                         // nack-errno NAME: what a missing chip gives
    int failList = 0;                                              // fail-list NAME: listing /dev
    int failOpen = 0;                                              // fail-open NAME
    int failFuncs = 0;                                             // fail-funcs NAME
    int failSlave = 0;                                             // fail-slave NAME (I2C_SLAVE)
    int failRead = 0;                                              // fail-read NAME: the write-then-read
    int failWrite = 0;                                             // fail-write NAME: the plain write
    bool shortRead = false;                                        // short-read: one message or byte fewer than asked
    bool shortWrite = false;                                       // short-write: no message transferred
    long pauseMs = 0;        // pause-after-first-read MS: the program held up once its first read returns
    long holdMs = 0;         // hold-after-edge-read MS: held up once, as it reads the clock after its wait
    bool kernelLoop = false; // kernel-loop: slews move the program's clocks, as the kernel's loop would
    long syncedFromRead =
        0; // clock-synced-from-read N: the program's Nth read of the kernel's state on finds it synchronised
    bool virtualTime = false;           // virtual-time: the clocks move only by what waits and transfers let pass
    std::size_t chipSize = kDs3231Size; // chip ds3231 | ds1307: where the register pointer wraps
    double stepPpm = 0.1;               // ppm-per-step X: what an aging step takes off the rate at +25 degrees
    bool converts = false;              // celsius C: a DS3231 that converts its temperature every 64 s
    double celsius = 25;                //   at C degrees,
    double swing = 0;                   // celsius-swing A: plus A times a daily sine
    bool agingStuck = false;            // aging-ignores-writes: 0x10 keeps what it holds, as some clones do
    bool busyAtAgingWrite = false;      // busy-at-aging-write: a conversion begins as 0x10 is written
};

std::string Path(const char* leaf) { return std::string(Dir()) + "/" + leaf; }

// I2CSIM_LOG=off keeps the log closed, for measurements.
bool Logging() {
    const char* setting = std::getenv("I2CSIM_LOG");
    return setting == nullptr || std::strcmp(setting, "off") != 0;
}

// The simulator's own files are the bus, not the program's output: a file
// size limit set on the program must not stop them (the soft limit is lifted
// to the hard one while they are written).
class WriteRoom {
public:
    WriteRoom() {
        if (::getrlimit(RLIMIT_FSIZE, &saved_) == 0 && saved_.rlim_cur != saved_.rlim_max) {
            const rlimit lifted{saved_.rlim_max, saved_.rlim_max};
            lifted_ = ::setrlimit(RLIMIT_FSIZE, &lifted) == 0;
        }
    }
    ~WriteRoom() {
        if (lifted_) ::setrlimit(RLIMIT_FSIZE, &saved_);
    }
    WriteRoom(const WriteRoom&) = delete;
    WriteRoom& operator=(const WriteRoom&) = delete;

private:
    rlimit saved_{};
    bool lifted_ = false;
};

} // namespace

void ReplaceFile(const char* leaf, const std::string& bytes) {
    const WriteRoom room;
    const std::string aside = Path(leaf) + "." + std::to_string(::getpid());
    FILE* file = std::fopen(aside.c_str(), "wb");
    if (file == nullptr) return;
    const bool whole = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (std::fclose(file) == 0 && whole) {
        std::rename(aside.c_str(), Path(leaf).c_str());
    } else {
        std::remove(aside.c_str());
    }
}

namespace {

void Log(const std::string& line) {
    if (!Logging()) return;
    const WriteRoom room;
    if (FILE* log = std::fopen(Path("log").c_str(), "a")) {
        std::fprintf(log, "%s\n", line.c_str());
        std::fclose(log);
    }
}

// A configuration the simulator does not understand stops the run: a typo
// must not quietly weaken a test.
[[noreturn]] void Refuse(const std::string& what) {
    const std::string line = "i2csim: " + what + " in " + Path("config") + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(kConfigErrorStatus);
}

int ErrnoFromName(const std::string& name) {
    for (int err = 1; err < 200; ++err) {
        const char* known = strerrorname_np(err);
        if (known != nullptr && name == known) return err;
    }
    Refuse("unknown errno name \"" + name + "\"");
}

unsigned long FuncsFromName(const std::string& name) {
    if (name == "i2c") return I2C_FUNC_I2C | I2C_FUNC_SMBUS_I2C_BLOCK;
    if (name == "smbus") return I2C_FUNC_SMBUS_I2C_BLOCK;
    if (name == "smbus-read") return I2C_FUNC_SMBUS_READ_I2C_BLOCK;
    if (name == "none") return I2C_FUNC_SMBUS_QUICK;
    Refuse("unknown funcs \"" + name + "\"");
}

long NumberFrom(const std::string& key, const std::string& value) {
    char* end = nullptr;
    const long number = std::strtol(value.c_str(), &end, 0);
    if (value.empty() || *end != '\0' || number < 0) Refuse("\"" + key + "\" wants a number, not \"" + value + "\"");
    return number;
}

double SignedFrom(const std::string& key, const std::string& value) {
    char* end = nullptr;
    const double number = std::strtod(value.c_str(), &end);
    if (value.empty() || *end != '\0') Refuse("\"" + key + "\" wants a number, not \"" + value + "\"");
    return number;
}

void ApplyConfigLine(Config& config, const std::string& key, const std::string& value) {
    const std::pair<const char*, int*> injections[] = {
        {"nack-errno", &config.nackErrno}, {"fail-list", &config.failList},   {"fail-open", &config.failOpen},
        {"fail-funcs", &config.failFuncs}, {"fail-slave", &config.failSlave}, {"fail-read", &config.failRead},
        {"fail-write", &config.failWrite},
    };
    for (const auto& [name, field] : injections) {
        if (key == name) {
            *field = ErrnoFromName(value);
            return;
        }
    }
    if (key == "chip-bus") {
        config.chipBus = value == "none" ? -1 : static_cast<int>(NumberFrom(key, value));
    } else if (key == "ticks" && value.empty()) {
        config.ticks = true;
    } else if (key == "rate-ppm") {
        config.ratePpm = SignedFrom(key, value);
    } else if (key == "clock-synced" && value.empty()) {
        config.synced = true;
    } else if (key == "clock-synced-loosely" && value.empty()) {
        config.loose = true;
    } else if (key == "funcs") {
        config.funcs = FuncsFromName(value);
    } else if (key == "short-read" && value.empty()) {
        config.shortRead = true;
    } else if (key == "short-write" && value.empty()) {
        config.shortWrite = true;
    } else if (key == "kernel-loop" && value.empty()) {
        config.kernelLoop = true;
    } else if (key == "clock-synced-from-read") {
        config.syncedFromRead = NumberFrom(key, value);
    } else if (key == "virtual-time" && value.empty()) {
        config.virtualTime = true;
    } else if (key == "chip") {
        if (value != "ds3231" && value != "ds1307") Refuse("unknown chip \"" + value + "\"");
        config.chipSize = value == "ds3231" ? kDs3231Size : kDs1307Size;
    } else if (key == "ppm-per-step") {
        config.stepPpm = SignedFrom(key, value);
    } else if (key == "celsius") {
        config.converts = true;
        config.celsius = SignedFrom(key, value);
    } else if (key == "aging-ignores-writes" && value.empty()) {
        config.agingStuck = true;
    } else if (key == "busy-at-aging-write" && value.empty()) {
        config.busyAtAgingWrite = true;
    } else if (key == "celsius-swing") {
        config.swing = SignedFrom(key, value);
    } else if (key == "hold-after-edge-read") {
        config.holdMs = NumberFrom(key, value);
    } else if (key == "pause-after-first-read") {
        config.pauseMs = static_cast<long>(NumberFrom(key, value));
    } else {
        Refuse("unknown line \"" + key + (value.empty() ? "" : " " + value) + "\"");
    }
}

Config ParseConfig() {
    Config config;
    FILE* file = std::fopen(Path("config").c_str(), "r");
    if (file == nullptr) return config;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        char key[64] = "";
        char value[64] = "";
        char extra[2] = "";
        const int words = std::sscanf(line, "%63s %63s %1s", key, value, extra);
        if (words == 3) Refuse(std::string("more than one value after \"") + key + "\"");
        if (words >= 1) ApplyConfigLine(config, key, value);
    }
    std::fclose(file);
    return config;
}

// The config is read once per process: a run of the tool sees one setting.
const Config& ReadConfig() {
    static const Config config = ParseConfig();
    return config;
}

// The register file, the register pointer, which the chip keeps between
// transfers, and the simulator's time (ns) at which the current second of a
// ticking chip began (0: not yet known).
using ChipState = std::array<unsigned char, kStateBusySince + sizeof(long long)>;

// Transfers of concurrent programs take turns, as they would on one bus.
class BusLock {
public:
    BusLock() : fd_(::open(Path("lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~BusLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    BusLock(const BusLock&) = delete;
    BusLock& operator=(const BusLock&) = delete;

private:
    int fd_;
};

ChipState LoadState() {
    ChipState state{};
    if (FILE* file = std::fopen(Path("regs").c_str(), "rb")) {
        const std::size_t got = std::fread(state.data(), 1, state.size(), file);
        (void)got; // a short file leaves zeroes, as a fresh chip would
        std::fclose(file);
    }
    return state;
}

// Written aside and renamed over, so no reader ever sees half a file.
void SaveState(const ChipState& state) { ReplaceFile("regs", std::string(state.begin(), state.end())); }

int FromBcd(unsigned char b) { return (b >> 4) * 10 + (b & 0x0F); }
unsigned char ToBcd(int value) { return static_cast<unsigned char>(((value / 10) << 4) | (value % 10)); }

// The chip's counter for one register: value + 1, or first after last (a carry).
bool Count(unsigned char& reg, unsigned char mask, int first, int last) {
    const int value = FromBcd(static_cast<unsigned char>(reg & mask));
    const bool carry = value >= last;
    reg = static_cast<unsigned char>((reg & ~mask) | ToBcd(carry ? first : value + 1));
    return carry;
}

int DaysIn(int month, int year) {
    constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return 31;
    return month == 2 && year % 4 == 0 ? 29 : kDays[month - 1]; // 2000 to 2099: every fourth year
}

// Midnight: day of week 1 to 7, date, month, year, and the DS3231's century flag.
void CountDay(unsigned char* regs) {
    const int weekday = regs[3] & 0x07;
    regs[3] = static_cast<unsigned char>(weekday >= 7 ? 1 : weekday + 1);
    const int last = DaysIn(FromBcd(regs[5] & 0x1F), FromBcd(regs[6]));
    if (!Count(regs[4], 0x3F, 1, last) || !Count(regs[5], 0x1F, 1, 12)) return;
    if (Count(regs[6], 0xFF, 0, 99)) regs[5] ^= 0x80;
}

// The hours register in 12-hour form: 12 AM, 1 AM ... 11 AM, 12 PM ... 11 PM.
bool CountHour12(unsigned char& reg) {
    const int hour = FromBcd(reg & 0x1F);
    const bool pm = (reg & 0x20) != 0;
    const int next = hour >= 12 ? 1 : hour + 1;
    const bool flip = hour == 11;
    reg = static_cast<unsigned char>(0x40 | ((pm != flip) ? 0x20 : 0) | ToBcd(next));
    return flip && pm;
}

void CountSecond(unsigned char* regs) {
    if (!Count(regs[0], 0x7F, 0, 59) || !Count(regs[1], 0x7F, 0, 59)) return;
    const bool midnight = (regs[2] & 0xC0) == 0x40 ? CountHour12(regs[2]) : Count(regs[2], 0x3F, 0, 23);
    if (midnight) CountDay(regs);
}

void CountSeconds(unsigned char* regs, long long seconds) {
    constexpr long long kSecondsPerDay = 86'400;
    for (; seconds >= kSecondsPerDay; seconds -= kSecondsPerDay) CountDay(regs);
    for (; seconds > 0; --seconds) CountSecond(regs);
}

long long Epoch(const ChipState& state) {
    long long epoch = 0;
    std::memcpy(&epoch, state.data() + kStateEpoch, sizeof epoch);
    return epoch;
}

void SetEpoch(ChipState& state, long long epoch) { std::memcpy(state.data() + kStateEpoch, &epoch, sizeof epoch); }

long long Pending(const ChipState& state) {
    long long at = 0;
    std::memcpy(&at, state.data() + kStatePending, sizeof at);
    return at;
}

void SetPending(ChipState& state, long long at) { std::memcpy(state.data() + kStatePending, &at, sizeof at); }

long long BusySince(const ChipState& state) {
    long long at = 0;
    std::memcpy(&at, state.data() + kStateBusySince, sizeof at);
    return at;
}

void SetBusySince(ChipState& state, long long at) { std::memcpy(state.data() + kStateBusySince, &at, sizeof at); }

int Signed(unsigned char raw) { return raw >= 0x80 ? raw - 0x100 : raw; }

// The chip's temperature at the simulator's time now.
double CelsiusAt(const Config& config, long long now) {
    constexpr double kDayNs = 86'400e9;
    return config.celsius + config.swing * std::sin(2 * std::numbers::pi * static_cast<double>(now) / kDayNs);
}

// A DS3231's rate: its own, less what the aging offset in force takes off,
// a step's worth growing away from +25 degrees.
long double RateAt(const Config& config, const ChipState& state, long long now) {
    double ppm = config.ratePpm;
    if (config.chipSize == kDs3231Size) {
        const double off = (CelsiusAt(config, now) - 25) / 50;
        ppm -= Signed(state[kStateAging]) * config.stepPpm * (1 + off * off);
    }
    return 1.0L + static_cast<long double>(ppm) / 1e6L;
}

// The chip for one transfer: a register pointer that auto-increments and
// wraps after 0x12 (a DS3231) or 0x3F (a DS1307); a ticking chip first counts
// the seconds since the last transfer, at its rate, unless the halt bit
// (seconds bit 7) stops it. A DS3231 puts a new aging offset in force at its
// next conversion (every 64 s) or at once on CONV; with celsius, each
// conversion writes the temperature and holds BSY for a while.
struct Chip {
    BusLock lock;
    ChipState state = LoadState();
    const ChipState loaded = state;
    const Config& config;
    std::size_t size;
    std::size_t pointer;
    long long now = NowNs();

    explicit Chip(const Config& c) : config(c), size(c.chipSize), pointer(state[kRegisterFileSize] % size) {
        // Changed between transfers (a power loss a test makes): in force from the next conversion.
        if (state[kRegAging] != state[kStateAging] && Pending(state) == 0) SetPending(state, now);
        if (config.ticks) {
            const long long epoch = Epoch(state);
            if (epoch == 0 || (state[0] & 0x80) != 0 || now < epoch) {
                SetEpoch(state, now);
            } else {
                const long long pending = Pending(state);
                const long long conversion = (pending / kConversionNs + 1) * kConversionNs;
                if (pending != 0 && conversion <= now) {
                    CountTo(std::max(conversion, epoch));
                    ConvertNow();
                }
                CountTo(now);
            }
        } else if (Pending(state) != 0 && (Pending(state) / kConversionNs + 1) * kConversionNs <= now) {
            ConvertNow();
        }
        if (config.converts && size == kDs3231Size) Convert();
    }
    // Counts the seconds from the epoch to at, at the rate in force.
    void CountTo(long long at) {
        const long long epoch = Epoch(state);
        const long double rate = RateAt(config, state, at);
        const auto seconds = static_cast<long long>(static_cast<long double>(at - epoch) * rate / kNsPerSecond);
        CountSeconds(state.data(), seconds);
        SetEpoch(state, epoch + static_cast<long long>(static_cast<long double>(seconds) * kNsPerSecond / rate));
    }
    void ConvertNow() {
        state[kStateAging] = state[kRegAging];
        SetPending(state, 0);
    }
    // The temperature of the last conversion, and BSY while one runs.
    void Convert() {
        const long long at = now / kConversionNs * kConversionNs;
        const double celsius = CelsiusAt(config, at);
        const long quarters = std::lround(std::floor(celsius * 4));
        state[0x11] = static_cast<unsigned char>((quarters >> 2) & 0xFF);
        state[0x12] = static_cast<unsigned char>((quarters & 3) << 6);
        const bool busy = now - at < kBusyNs || now - BusySince(state) < kBusyNs;
        state[kRegStatus] =
            static_cast<unsigned char>(busy ? state[kRegStatus] | kStatusBusy : state[kRegStatus] & ~kStatusBusy);
    }
    void Write(const unsigned char* data, std::size_t length) {
        if (length == 0) return;
        pointer = data[0] % size;
        for (std::size_t i = 1; i < length; ++i, pointer = (pointer + 1) % size) {
            // A DS3231's temperature is read only.
            if (size == kDs3231Size && (pointer > kRegAging || (pointer == kRegAging && config.agingStuck))) continue;
            state[pointer] = data[i];
            // Writing the seconds restarts the chip's countdown to the next one.
            if (pointer == 0) SetEpoch(state, now);
            if (size != kDs3231Size) continue;
            if (pointer == kRegAging) SetPending(state, now);
            if (pointer == kRegAging && config.busyAtAgingWrite) SetBusySince(state, now);
            if (pointer == kRegControl && (data[i] & kControlConvert) != 0) {
                ConvertNow();
                state[kRegControl] = static_cast<unsigned char>(state[kRegControl] & ~kControlConvert);
            }
        }
    }
    void Read(unsigned char* data, std::size_t length) {
        for (std::size_t i = 0; i < length; ++i, pointer = (pointer + 1) % size) data[i] = state[pointer];
    }
    ~Chip() {
        state[kRegisterFileSize] = static_cast<unsigned char>(pointer);
        // A poll of the seconds that finds them as they were changes nothing: the file stays.
        if (state != loaded) SaveState(state);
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

// As the kernel sees it: a driver bound to the address has a link in sysfs.
bool ClaimedByDriver(int bus, int address) {
    char client[32];
    std::snprintf(client, sizeof client, "%d-%04x", bus, static_cast<unsigned>(address));
    struct stat link {};
    return ::lstat((Path("sys/bus/i2c/devices/") + client + "/driver").c_str(), &link) == 0;
}

bool Answers(const Config& config, int bus, int address) { return bus == config.chipBus && address == kChipAddress; }

int Transfer(const Config& config, const SimFd& sim, const i2c_rdwr_ioctl_data& data, bool reads);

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
            line += ':';
            line += (msg.flags & I2C_M_RD) != 0 ? std::to_string(msg.len) : Hex(msg.buf, msg.len);
            if ((msg.flags & ~I2C_M_RD) != 0) line += "!flags";
        }
        Log(line);
    }
    const int done = Transfer(config, sim, data, reads);
    static bool paused = false;
    if (reads && config.pauseMs > 0 && !paused) {
        paused = true;
        ::usleep(static_cast<useconds_t>(config.pauseMs * 1000));
    }
    return done;
}

// A transfer takes the bus as long as its bytes take at 400 kHz (9 bits a
// byte, an address byte a message), as a fast-mode bus would: a program that
// polls the chip is paced as on a board, not spinning a core.
class BusTime {
public:
    explicit BusTime(std::size_t bytes) : bytes_(bytes) {}
    ~BusTime() {
        constexpr long long kNsPerBit = 2'500;
        const long long ns = static_cast<long long>(bytes_) * 9 * kNsPerBit;
        const timespec span{0, static_cast<long>(ns)};
        if (VirtualTime()) {
            AdvanceBy(ns);
            return;
        }
        // Not through clock_nanosleep, which the preloaded shim answers itself.
        ::syscall(SYS_clock_nanosleep, CLOCK_MONOTONIC, 0, &span, nullptr);
    }
    BusTime(const BusTime&) = delete;
    BusTime& operator=(const BusTime&) = delete;

private:
    std::size_t bytes_;
};

std::size_t BytesOf(const i2c_rdwr_ioctl_data& data) {
    std::size_t bytes = 0;
    for (__u32 i = 0; i < data.nmsgs; ++i) bytes += 1 + data.msgs[i].len;
    return bytes;
}

int Transfer(const Config& config, const SimFd& sim, const i2c_rdwr_ioctl_data& data, bool reads) {
    if ((config.funcs & I2C_FUNC_I2C) == 0) return Fail(EOPNOTSUPP);
    const int injected = reads ? config.failRead : config.failWrite;
    if (injected != 0) return Fail(injected);
    Chip chip(config);
    const BusTime held(BytesOf(data));
    for (__u32 i = 0; i < data.nmsgs; ++i) {
        const i2c_msg& msg = data.msgs[i];
        if (!Answers(config, sim.bus, msg.addr)) return Fail(config.nackErrno);
        if ((reads && config.shortRead && i + 1 == data.nmsgs) || (!reads && config.shortWrite))
            return static_cast<int>(i);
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
    Chip chip(config);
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

int OpenNode(int bus, const char* path, int flags, bool& simulated) {
    simulated = false;
    std::string line = std::string("open ") + path;
    line += (flags & O_ACCMODE) == O_RDWR ? " rdwr" : " not-rdwr";
    line += (flags & O_CLOEXEC) != 0 ? " cloexec" : " no-cloexec";
    Log(line);
    if (const int err = ReadConfig().failOpen) return Fail(err);
    const std::string entry = Path("dev/i2c-") + std::to_string(bus);
    struct stat kind {};
    if (::lstat(entry.c_str(), &kind) != 0) return Fail(ENOENT);
    // A directory, a socket or a link loop there: the kernel's own answer.
    if (!S_ISREG(kind.st_mode)) return ::open(entry.c_str(), flags | O_NONBLOCK);
    simulated = true;
    return ::open(Path("wire").c_str(), O_RDWR | O_CREAT | O_APPEND | (flags & O_CLOEXEC), 0600);
}

int OpenDevList(int flags) {
    Log("list /dev");
    if (const int err = ReadConfig().failList) return Fail(err);
    return ::open(Path("dev").c_str(), flags | O_DIRECTORY);
}

std::string SysPath(const char* path) {
    constexpr std::string_view kI2cSys = "/sys/bus/i2c/";
    if (Dir() == nullptr || path == nullptr || !std::string_view(path).starts_with(kI2cSys)) return {};
    return std::string(Dir()) + path;
}

std::string ChronyPath(const char* path) {
    if (Dir() == nullptr || path == nullptr) return {};
    const std::string_view p(path);
    const bool proc = p.starts_with("/proc/") && p.ends_with("/comm") && !p.starts_with("/proc/self/");
    if (!p.starts_with("/etc/chrony/") && !p.starts_with("/run/chrony/") && !proc) return {};
    const std::string simulated = std::string(Dir()) + path;
    return ::access(simulated.c_str(), F_OK) == 0 ? simulated : std::string{};
}

void CheckConfig() {
    if (Dir() != nullptr) ReadConfig();
}

void NoteClose(const SimFd& sim) {
    // Whatever reached the node by write() rather than by an ioctl.
    if (FILE* wire = std::fopen(Path("wire").c_str(), "rb")) {
        std::array<unsigned char, 256> bytes{};
        const std::size_t got = std::fread(bytes.data(), 1, bytes.size(), wire);
        std::fclose(wire);
        if (got > 0) {
            Log("plain-write " + Node(sim.bus) + " " + Hex(bytes.data(), got));
            // The wire is emptied for the next frame; a wire that stays full only repeats it in the log.
            [[maybe_unused]] const int emptied = ::truncate(Path("wire").c_str(), 0);
        }
    }
    Log("close " + Node(sim.bus));
}

int Ioctl(SimFd& sim, unsigned long request, void* arg) {
    const Config& config = ReadConfig();
    switch (request) {
        case I2C_FUNCS:
            Log("funcs " + Node(sim.bus));
            if (config.failFuncs != 0) return Fail(config.failFuncs);
            *static_cast<unsigned long*>(arg) = config.funcs;
            return 0;
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            const auto address = static_cast<int>(reinterpret_cast<unsigned long>(arg));
            const bool force = request == I2C_SLAVE_FORCE;
            Log(std::string(force ? "slave-force " : "slave ") + Node(sim.bus) + " " + std::to_string(address));
            if (config.failSlave != 0) return Fail(config.failSlave);
            if (!force && ClaimedByDriver(sim.bus, address)) return Fail(EBUSY);
            sim.slave = address;
            return 0;
        }
        case I2C_RDWR: return Rdwr(sim, *static_cast<i2c_rdwr_ioctl_data*>(arg));
        case I2C_SMBUS: return Smbus(sim, *static_cast<i2c_smbus_ioctl_data*>(arg));
        default: Log("ioctl " + Node(sim.bus) + " unknown " + std::to_string(request)); return Fail(ENOTTY);
    }
}

namespace {

long long NumberInFile(const char* leaf) {
    long long number = 0;
    if (Dir() == nullptr) return 0;
    if (FILE* file = std::fopen(Path(leaf).c_str(), "r")) {
        if (std::fscanf(file, "%lld", &number) != 1) number = 0;
        std::fclose(file);
    }
    return number;
}

} // namespace

long long SystemClockOffsetNs() { return NumberInFile("clock"); }

long long AdvanceNs() { return NumberInFile("advance"); }

namespace {

void WriteClockOffset(long long offset) { ReplaceFile("clock", std::to_string(offset) + "\n"); }

std::string SecondsText(long long ns) {
    char text[40];
    const char* sign = ns < 0 ? "-" : "";
    const long long magnitude = ns < 0 ? -ns : ns;
    std::snprintf(text, sizeof text, "%s%lld.%09lld", sign, magnitude / kNsPerSecond, magnitude % kNsPerSecond);
    return text;
}

} // namespace

void SetSystemClock(long long ns) {
    Log("settime " + SecondsText(ns));
    WriteClockOffset(ns - NowNs());
}

void StepSystemClock(long long ns) {
    Log("step " + SecondsText(ns));
    WriteClockOffset(SystemClockOffsetNs() + ns);
}

namespace {

// The kernel's file, read and changed under the lock "kernel.lock": every
// program of the simulation keeps one kernel. A change is written aside and
// renamed over, so that a program killed as it writes leaves the kernel whole.
class KernelFile {
public:
    // A stop (SIGTERM, as a service is stopped) waits until the trace and the state agree: killed
    // between them, or inside a long trace's writes, the next program would read a trace that lies.
    KernelFile() : fd_(::open(Path("kernel.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        sigset_t stops;
        sigemptyset(&stops);
        for (const int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
        masked_ = ::sigprocmask(SIG_BLOCK, &stops, &saved_) == 0;
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
        std::string text;
        if (FILE* file = std::fopen(Path("kernel").c_str(), "r")) {
            char line[512] = "";
            if (std::fgets(line, sizeof line, file) != nullptr) text = line;
            std::fclose(file);
        }
        clock_ = Kernel::Parse(text).value_or(Kernel::Clock{});
        read_ = Kernel::Format(clock_);
    }
    ~KernelFile() {
        const std::string text = Kernel::Format(clock_);
        if (text != read_) ReplaceFile("kernel", text);
        if (fd_ >= 0) ::close(fd_);
        if (masked_) ::sigprocmask(SIG_SETMASK, &saved_, nullptr);
    }
    KernelFile(const KernelFile&) = delete;
    KernelFile& operator=(const KernelFile&) = delete;
    // The clock brought to the simulator's time simNs, each second's end in the file "kernel-trace".
    Kernel::Clock& At(long long simNs) {
        const std::string trace = Kernel::BringTo(clock_, FloorDiv(simNs, kNsPerSecond));
        if (!trace.empty()) {
            const WriteRoom room;
            if (FILE* file = std::fopen(Path("kernel-trace").c_str(), "a")) {
                std::fputs(trace.c_str(), file);
                std::fclose(file);
            }
        }
        return clock_;
    }

private:
    static long long FloorDiv(long long a, long long b) { return a / b - (a % b < 0 ? 1 : 0); }
    int fd_;
    sigset_t saved_{};
    bool masked_ = false;
    Kernel::Clock clock_;
    std::string read_;
};

long long FractionOf(long long simNs) { return ((simNs % kNsPerSecond) + kNsPerSecond) % kNsPerSecond; }

} // namespace

bool KernelLoopOn() { return ReadConfig().kernelLoop; }

long long KernelMovedNs(long long simNs) {
    if (!KernelLoopOn()) return 0;
    KernelFile kernel;
    return std::llround(Kernel::MovedAt(kernel.At(simNs), FractionOf(simNs)));
}

KernelView ReadKernel(long long simNs) {
    KernelFile kernel;
    const Kernel::Clock& c = kernel.At(simNs);
    return {c.status, c.maxErrorUs, c.loop.frequency};
}

int SlewKernel(long long offsetNs, int constant, const int* status, long long simNs, long long systemNs) {
    constexpr int kPll = 0x0001;
    constexpr int kFreqHold = 0x0080;
    KernelFile kernel;
    Kernel::Clock& c = kernel.At(simNs);
    if (status != nullptr) c.status = *status;
    // The kernel takes an offset only into a loop that is on.
    if ((c.status & kPll) != 0) {
        Kernel::HandOffset(c.loop, static_cast<double>(offsetNs) / 1e9, constant, static_cast<double>(systemNs) / 1e9,
                           (c.status & kFreqHold) != 0);
    }
    return c.status;
}

bool VirtualTime() { return Dir() != nullptr && ReadConfig().virtualTime; }

long long VirtualBaseNs(clockid_t clock) {
    // The host's clocks when the first program of the simulation looked: every program starts from the same.
    static long long base[3] = {0, 0, 0};
    static bool known = false;
    if (!known) {
        const int lock = ::open(Path("virtual-base.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        FILE* file = std::fopen(Path("virtual-base").c_str(), "r");
        if (file == nullptr || std::fscanf(file, "%lld %lld %lld", &base[0], &base[1], &base[2]) != 3) {
            const clockid_t clocks[3] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME};
            for (int i = 0; i < 3; ++i) {
                timespec now{};
                ::syscall(SYS_clock_gettime, clocks[i], &now);
                base[i] = static_cast<long long>(now.tv_sec) * kNsPerSecond + now.tv_nsec;
            }
            ReplaceFile("virtual-base",
                        std::to_string(base[0]) + " " + std::to_string(base[1]) + " " + std::to_string(base[2]) + "\n");
        }
        if (file != nullptr) std::fclose(file);
        if (lock >= 0) ::close(lock);
        known = true;
    }
    return clock == CLOCK_MONOTONIC ? base[1] : clock == CLOCK_BOOTTIME ? base[2] : base[0];
}

long HoldAfterEdgeReadMs() { return Dir() == nullptr ? 0 : ReadConfig().holdMs; }

bool SyncedAtRead() {
    static long reads = 0;
    const long from = ReadConfig().syncedFromRead;
    return from > 0 && ++reads >= from;
}

// Under the lock "advance.lock", which the tests take too: two writers that each read, add and write
// would lose one's time.
void AdvanceBy(long long ns) {
    const int lock = ::open(Path("advance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) ::flock(lock, LOCK_EX);
    ReplaceFile("advance", std::to_string(AdvanceNs() + ns) + "\n");
    if (lock >= 0) ::close(lock);
}

bool ClockSynced() { return ReadConfig().synced; }
bool ClockSyncedLoosely() { return ReadConfig().loose; }

void Note(const std::string& line) { Log(line); }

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
