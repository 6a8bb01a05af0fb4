// The follower against the simulated chip and system clock: from a boot's
// restore on, the offset it hands the kernel's loop (or chronyd), and every
// chip it refuses. The simulated adjtimex never reaches this machine's clock.
#include "e2e/SimChip.h"
#include "e2e/TimedSets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono;

// STA_PLL | STA_UNSYNC, left unsynchronised; with STA_FREQHOLD on a first reading, which has no frequency to go on
// from.
constexpr const char* kLoopStatus = "status 65 constant 4";
constexpr const char* kHoldStatus = "status 193 constant 4";

// A board that booted in 2000 beside a chip reading 2040-02-28 12:00:00, its clock restored from the chip,
// then lagging it by lagMs.
void Restored(const SimChip& sim, const std::string& config, long long lagMs,
              const std::vector<std::uint8_t>& image = k2040) {
    sim.Configure(config);
    sim.SetRegisters(image);
    sim.SetClockOffset(-duration_cast<nanoseconds>(years(40)).count());
    const SimChip::Result restored = sim.RunProgram(RESTORE_BINARY, {}, {"I2CSIM_LOG=off"});
    ASSERT_EQ(restored.status, 0) << restored.err;
    sim.SetClockOffset(sim.ClockOffset() - lagMs * 1'000'000);
    sim.ClearLog();
}

// The chip minus the program's clock, in ns.
long long ChipAhead(const SimChip& sim) { return sim.SecondNamed() - sim.SecondBegan() - sim.ClockOffset(); }

// One reading. One that a loaded machine held up past the bracket a reading needs is left out, and
// the service reads again at its next interval: so does this, at once, up to three readings in all.
SimChip::Result Follow(const SimChip& sim) {
    SimChip::Result followed;
    for (int reading = 0; reading < 3; ++reading) {
        followed = sim.RunProgram(FOLLOW_BINARY, {"--once"});
        if (followed.err.find(" a reading needs (the program was held up); this reading is left out") ==
            std::string::npos)
            break;
    }
    return followed;
}

// The offsets the follower handed the kernel's loop, in ns.
std::vector<long long> Slews(const SimChip& sim) {
    std::vector<long long> slews;
    std::istringstream log(sim.Log());
    for (std::string line; std::getline(log, line);) {
        if (!line.starts_with("slew ")) continue;
        EXPECT_TRUE(line.find(kLoopStatus) != std::string::npos || line.find(kHoldStatus) != std::string::npos) << line;
        slews.push_back(std::stoll(line.substr(5)));
    }
    return slews;
}

std::string Kept(const SimChip& sim) {
    std::ifstream file(sim.Dir() + "/follow");
    return {std::istreambuf_iterator<char>(file), {}};
}

// A datagram socket bound where chronyd's SOCK refclock would be.
class ChronySocket {
public:
    explicit ChronySocket(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    }
    ~ChronySocket() { ::close(fd_); }
    ChronySocket(const ChronySocket&) = delete;
    ChronySocket& operator=(const ChronySocket&) = delete;
    std::string Received() const {
        std::string bytes(64, '\0');
        const ssize_t got = ::recv(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT);
        bytes.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        return bytes;
    }

private:
    int fd_;
};

TEST(Follow, HandsTheKernelTheOffsetToTheChip) {
    for (const long long lagMs : {200LL, -150LL, 2900LL}) {
        SCOPED_TRACE(lagMs);
        SimChip sim;
        Restored(sim, "ticks\n", lagMs);
        const long long ahead = ChipAhead(sim);
        const SimChip::Result followed = Follow(sim);
        EXPECT_EQ(followed.status, 0) << followed.err;
        EXPECT_TRUE(std::regex_match(
            followed.err,
            std::regex("rtcsync-follow: the system clock follows the clock chip: the system "
                       "clock was [0-9.]+ ms (behind|ahead of) the chip's time, uncorrected: "
                       "no drift estimate yet \\(the chip is corrected once 6 intervals over 6 h "
                       "count\\); the kernel corrects its frequency by \\+0\\.000 ppm, held while an offset no "
                       "error of it explains is slewed out; the chip's tick was read to within "
                       "[0-9.]+ ms\n")))
            << followed.err;
        const auto slews = Slews(sim);
        ASSERT_EQ(slews.size(), 1U) << sim.Log();
        // Half a second at a time, as the kernel takes it; the rest at the next readings.
        const long long handed = std::clamp(ahead, -500'000'000LL, 500'000'000LL);
        EXPECT_NEAR(static_cast<double>(slews[0]), static_cast<double>(handed), 20e6);
        EXPECT_EQ(sim.Log().find("step"), std::string::npos);
        EXPECT_NE(Kept(sim).find(" following - "), std::string::npos) << Kept(sim);
    }
}

// What a restore takes off the chip's time for its drift, the follower takes off too.
TEST(Follow, FollowsTheDriftCorrectedChip) {
    SimChip sim;
    const std::string history = HistoryText(sys_days{year{2040} / 2 / 27}, 8, 37, 0.5);
    std::ofstream(sim.Dir() + "/drift") << history;
    sim.SetRegisters(k2040);
    CarryMarkOf(sim, history);
    auto image = sim.Registers();
    Restored(sim, "ticks\n", 200, {image.begin(), image.end()});
    const double correction = 0.0005 + 37e-6 * 29 * 3600; // 3.86 s: the chip is that far ahead of true
    const long long ahead = ChipAhead(sim);
    const SimChip::Result followed = Follow(sim);
    EXPECT_EQ(followed.status, 0) << followed.err;
    const auto slews = Slews(sim);
    ASSERT_EQ(slews.size(), 1U) << sim.Log();
    EXPECT_NEAR(static_cast<double>(slews[0]) / kNs, static_cast<double>(ahead) / kNs - correction, 0.02);
    EXPECT_NEAR(static_cast<double>(slews[0]) / kNs, 0.2, 0.02);
}

TEST(Follow, RefusesAChipItCannotTrust) {
    std::vector<std::uint8_t> lost = k2040, halted = k2040;
    lost.resize(0x10, 0x00);
    lost[0x0F] = 0x80;
    halted[0] = 0x80;
    const struct {
        const char* name;
        const char* config;
        std::vector<std::uint8_t> image;
        long long lagMs;
        const char* said;
    } cases[] = {
        {"lost power", "ticks\n", lost, 0, "the clock chip lost power (its oscillator-stop flag is set)"},
        {"halted", "", halted, 0, "the clock chip is halted (seconds bit 7 set, its oscillator stopped)"},
        {"not ticking", "", k2040, 0, "the clock chip's seconds did not change on time, so it is not running"},
        {"years ahead", "ticks\n", k2040, 0, "the clock chip's corrected time is 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimChip sim;
        sim.Configure(c.config);
        sim.SetRegisters(c.image);
        sim.SetClockOffset(-c.lagMs * 1'000'000);
        // A chip rtcsync set before: a stop flag on it is a power loss.
        std::ofstream(sim.Dir() + "/drift")
            << "# rtcsync drift history, version 1\n2030-01-01T00:00:00Z +0.000 +0.000 no 0\n";
        const SimChip::Result followed = Follow(sim);
        EXPECT_EQ(followed.status, 1);
        EXPECT_TRUE(followed.err.starts_with(std::string("<4>rtcsync-follow: ") + c.said) ||
                    followed.err.starts_with(std::string("rtcsync-follow: ") + c.said))
            << followed.err;
        EXPECT_TRUE(Slews(sim).empty()) << sim.Log();
        EXPECT_EQ(sim.ClockOffset(), -c.lagMs * 1'000'000);
        EXPECT_NE(Kept(sim).find(" refused "), std::string::npos) << Kept(sim);
        // A loss it meets is kept, as the restore keeps one, before any set clears the flag.
        EXPECT_EQ(std::filesystem::exists(sim.Dir() + "/power"), c.image.size() > 0x0F && c.image[0x0F] == 0x80)
            << c.name;
    }
}

// The frequency the loop learned is held only on the first reading after a
// spell it did not follow: a start, another program keeping the clock, a
// refusal. The offset built up meanwhile is slewed out, and no frequency
// error of the loop's.
TEST(Follow, HoldsTheFrequencyOnlyAfterASpellItDidNotFollow) {
    SimChip sim;
    Restored(sim, "ticks\n", 40);
    const struct {
        const char* name;
        const char* config; // for this reading
        const char* status; // the slew's, or none where nothing is handed
    } readings[] = {
        {"the first", "ticks\n", kHoldStatus},
        {"the next", "ticks\n", kLoopStatus},
        {"another program keeps the clock", "ticks\nclock-synced\n", nullptr},
        {"resumed", "ticks\n", kHoldStatus},
        {"and on", "ticks\n", kLoopStatus},
    };
    for (const auto& r : readings) {
        SCOPED_TRACE(r.name);
        sim.Configure(r.config);
        sim.ClearLog();
        // A reading a loaded machine held up is refused and read again, as Follow() does: a spell not followed too.
        bool heldUp = false;
        SimChip::Result followed;
        for (int reading = 0; reading < 3; ++reading) {
            followed = sim.RunProgram(FOLLOW_BINARY, {"--once"});
            if (followed.err.find(" a reading needs (the program was held up); this reading is left out") ==
                std::string::npos)
                break;
            heldUp = true;
        }
        EXPECT_EQ(followed.status, 0) << followed.err;
        const std::string log = sim.Log();
        if (r.status == nullptr) {
            EXPECT_EQ(log.find("slew "), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(Slews(sim).size(), 1U) << log;
        EXPECT_NE(log.find(heldUp ? kHoldStatus : r.status), std::string::npos) << log;
    }
}

// One follower at a time: a second one (the service started twice, a --once
// beside it) hands the kernel nothing and says why.
TEST(Follow, ASecondFollowerIsRefused) {
    SimChip sim;
    Restored(sim, "ticks\n", 40);
    SimChip::Launch bare;
    bare.unwrapped = true;
    const SimChip::Started first = sim.StartProgram(FOLLOW_BINARY, {}, {"I2CSIM_LOG=off"}, bare, "follower");
    // Its first reading kept: it holds the lock by then.
    for (int wait = 0; wait < 1000 && Kept(sim).empty(); ++wait) std::this_thread::sleep_for(milliseconds(10));
    ASSERT_FALSE(Kept(sim).empty()) << "the first follower kept no reading";
    sim.ClearLog();
    const SimChip::Result second = sim.RunProgram(FOLLOW_BINARY, {"--once"});
    ::kill(first.pid, SIGTERM);
    sim.Finish(first);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another rtcsync-follow runs (it holds " + sim.Dir() +
                              "/follow.lock), so this one hands the clock nothing"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(sim.Log().find("slew "), std::string::npos) << sim.Log();
}

// Between two readings, only drift may move the chip against the boot-time clock, only rtcsync's own set
// changes its mark, and only the offset handed and the frequency move the system clock.
TEST(Follow, RefusesWhatAnotherHandDidBetweenReadings) {
    const struct {
        const char* name;
        std::size_t reg;
        std::uint8_t value;
        long long stepMs;
        const char* said;
    } cases[] = {
        {"the chip's time jumped half a minute", 0x00, 0x40, 0, "the clock chip's time jumped "},
        {"the chip's mark changed", 0x08, 0x5A, 0, "the clock chip was set by another hand since it was last read"},
        {"the system clock stepped 2 s back", 0, 0, -2000, "the system clock was stepped 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimChip sim;
        Restored(sim, "ticks\n", 0);
        ASSERT_EQ(Follow(sim).status, 0);
        if (c.stepMs != 0) {
            sim.SetClockOffset(sim.ClockOffset() + c.stepMs * 1'000'000);
        } else {
            sim.ChangeRegisters([&](auto& regs) { regs[c.reg] = c.value; });
        }
        sim.ClearLog();
        const SimChip::Result followed = Follow(sim);
        EXPECT_EQ(followed.status, 1);
        EXPECT_TRUE(followed.err.starts_with(std::string("rtcsync-follow: ") + c.said)) << followed.err;
        EXPECT_TRUE(Slews(sim).empty()) << sim.Log();
        // It stays refused: the reading it holds the chip to is the last good one.
        EXPECT_EQ(Follow(sim).status, 1);
        EXPECT_TRUE(Slews(sim).empty()) << sim.Log();
    }
}

// A history that cannot correct: it follows the chip as it reads, and says why.
TEST(Follow, SaysWhenItFollowsTheUncorrectedChip) {
    SimChip sim;
    std::ofstream(sim.Dir() + "/drift") << "# rtcsync drift history, version 1\n2040-02-27T08:00:00Z +x\n";
    Restored(sim, "ticks\n", 100);
    const SimChip::Result followed = Follow(sim);
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_NE(followed.err.find(" behind the chip's time, uncorrected: the drift history " + sim.Dir() +
                                "/drift is not one rtcsync wrote (corrupt or truncated), so it counts as none;"),
              std::string::npos)
        << followed.err;
    EXPECT_EQ(Slews(sim).size(), 1U) << sim.Log();
}

// Where chronyd runs without rtcsync's refclock, or something else lies at its socket, the clock is left to chronyd.
TEST(Follow, LeavesTheClockAloneWhereChronydCannotTakeTheChip) {
    const struct {
        const char* name;
        const char* file;
        std::string said;
    } cases[] = {
        {"a file at the refclock's socket", "chrony.sock", " is not a socket chronyd made (one owned by root)"},
        {"chronyd without the refclock", "", "chronyd runs, or ran in this boot ("},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimChip sim;
        Restored(sim, "ticks\n", 200);
        if (*c.file != '\0') {
            std::ofstream(sim.Dir() + "/" + c.file) << "";
        } else {
            std::filesystem::create_directory(sim.Dir() + "/chrony"); // chronyd's run directory
        }
        const SimChip::Result followed = Follow(sim);
        EXPECT_EQ(followed.status, 1);
        EXPECT_NE(followed.err.find(c.said), std::string::npos) << followed.err;
        EXPECT_EQ(sim.Log().find("rdwr"), std::string::npos) << "the chip was read: " << sim.Log();
        EXPECT_TRUE(Slews(sim).empty()) << sim.Log();
    }
}

// chronyd leaves its socket behind when it stops: nobody listening there is no chronyd to hand the reading.
TEST(Follow, ASocketNobodyListensOnIsNoChronyd) {
    for (const bool chronyRan : {false, true}) {
        SCOPED_TRACE(chronyRan ? "chronyd ran in this boot" : "no chronyd");
        SimChip sim;
        Restored(sim, "ticks\n", 200);
        { const ChronySocket gone(sim.Dir() + "/chrony.sock"); }
        ASSERT_TRUE(std::filesystem::exists(sim.Dir() + "/chrony.sock"));
        if (chronyRan) std::filesystem::create_directory(sim.Dir() + "/chrony");
        const SimChip::Result followed = Follow(sim);
        EXPECT_EQ(followed.status, chronyRan ? 1 : 0) << followed.err;
        EXPECT_EQ(Slews(sim).size(), chronyRan ? 0U : 1U) << sim.Log();
        const std::string said = chronyRan ? "but nothing listens at " + sim.Dir() + "/chrony.sock"
                                           : "the system clock follows the clock chip";
        EXPECT_NE(followed.err.find(said), std::string::npos) << followed.err;
    }
}

TEST(Follow, TakesOnlyTheOptionsItKnows) {
    SimChip sim;
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--every", "100"}, {"--every", "2048"}, {"--every"}, {"--once", "--once"}, {"now"}}) {
        const SimChip::Result run = sim.RunProgram(FOLLOW_BINARY, args);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err,
                  "usage: rtcsync-follow [--once] [--every SECONDS], SECONDS a power of two from 16 to 1024\n");
    }
    EXPECT_EQ(sim.Log(), "");
}

TEST(Follow, LeavesASynchronisedClockAlone) {
    SimChip sim;
    Restored(sim, "ticks\n", 200);
    sim.Configure("ticks\nclock-synced\n");
    const SimChip::Result followed = Follow(sim);
    EXPECT_EQ(followed.status, 0);
    EXPECT_EQ(followed.err,
              "rtcsync-follow: the system clock is synchronised by another program; it follows the clock chip again "
              "when that ends\n");
    EXPECT_EQ(sim.Log(), ""); // not even a read of the chip
    EXPECT_NE(Kept(sim).find(" paused - "), std::string::npos) << Kept(sim);
}

// Where chronyd listens, it gets the reading and the kernel's loop is left to it, synchronised or not.
// Another program that synchronises the clock while the chip is read wins:
// the slew looks at the kernel's state again, and hands nothing.
TEST(Follow, LeavesAClockSynchronisedDuringTheReadingAlone) {
    SimChip sim;
    Restored(sim, "ticks\n", 200);
    // The first read of the kernel's state finds the clock unsynchronised, the next (the slew's) synchronised.
    sim.Configure("ticks\nclock-synced-from-read 2\n");
    const SimChip::Result followed = Follow(sim);
    EXPECT_EQ(followed.status, 0) << followed.err;
    EXPECT_TRUE(followed.err.starts_with("rtcsync-follow: the system clock is synchronised by another program"))
        << followed.err;
    EXPECT_TRUE(Slews(sim).empty()) << sim.Log();
}

TEST(Follow, OffersChronydTheChipWhereItListens) {
    for (const char* config : {"ticks\n", "ticks\nclock-synced\n"}) {
        SCOPED_TRACE(config);
        SimChip sim;
        Restored(sim, "ticks\n", 200);
        sim.Configure(config);
        const ChronySocket chronyd(sim.Dir() + "/chrony.sock");
        const long long ahead = ChipAhead(sim);
        const SimChip::Result followed = Follow(sim);
        EXPECT_EQ(followed.status, 0) << followed.err;
        EXPECT_TRUE(followed.err.starts_with("rtcsync-follow: offered chronyd the clock chip's time through " +
                                             sim.Dir() + "/chrony.sock: the system clock was "))
            << followed.err;
        const std::string sample = chronyd.Received();
        // 2040 lies past what a 32-bit timeval holds: the 64-bit form, on any system.
        ASSERT_EQ(sample.size(), 40U);
        double offset = 0;
        std::memcpy(&offset, sample.data() + sample.size() - 24, sizeof offset);
        int magic = 0;
        std::memcpy(&magic, sample.data() + sample.size() - 4, sizeof magic);
        EXPECT_EQ(magic, 0x534f434b);
        EXPECT_NEAR(offset, static_cast<double>(ahead) / kNs, 0.02);
        EXPECT_TRUE(Slews(sim).empty()) << sim.Log();
        EXPECT_NE(Kept(sim).find(" chrony - "), std::string::npos) << Kept(sim);
    }
}

// The README's refclock line for chronyd, its socket at socket.
std::string ReadmeRefclockLine(const std::string& socket) {
    std::ifstream file(README_FILE);
    for (std::string line; std::getline(file, line);) {
        const auto at = line.find("refclock SOCK /run/chrony.rtcsync.sock ");
        if (at != std::string::npos)
            return "refclock SOCK " + socket +
                   line.substr(at + std::string("refclock SOCK /run/chrony.rtcsync.sock").size());
    }
    ADD_FAILURE() << "no refclock line in " << README_FILE;
    return "";
}

// chronyd as Debian ships it, run as our own process with -x (it then leaves the machine's clock alone)
// and a command socket of its own. By default the refclock line the README gives, at a shorter poll;
// name: another file name for its files in dir, to run two side by side.
class Chronyd {
public:
    explicit Chronyd(const std::string& dir, const std::string& conf = "", const std::string& name = "chronyd")
        : dir_(dir), name_(name) {
        const std::string lines =
            conf.empty()
                ? "refclock SOCK " + dir + "/chrony.sock refid RTC poll 1 filter 1 precision 1e-3 delay 4 stratum 10\n"
                : conf;
        std::ofstream(dir + "/" + name + ".conf") << lines << "cmdport 0\nbindcmdaddress " << dir << "/" << name
                                                  << ".sock\npidfile " << dir << "/" << name << ".pid\n";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("chronyd", "chronyd", "-x", "-d", "-u", "root", "-f", (dir + "/" + name + ".conf").c_str(),
                     nullptr);
            ::_exit(127);
        }
        for (int tries = 0; tries < 100 && !std::filesystem::exists(dir + "/" + name + ".sock"); ++tries) {
            std::this_thread::sleep_for(milliseconds(50));
        }
    }
    ~Chronyd() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Chronyd(const Chronyd&) = delete;
    Chronyd& operator=(const Chronyd&) = delete;
    // What chronyc says, in its form for scripts.
    std::string Ask(const std::string& command) const {
        const std::string out = dir_ + "/" + name_ + ".out";
        const std::string line = "chronyc -c -n -h " + dir_ + "/" + name_ + ".sock " + command + " >" + out + " 2>&1";
        EXPECT_EQ(std::system(line.c_str()), 0) << line;
        std::ifstream file(out);
        return {std::istreambuf_iterator<char>(file), {}};
    }

private:
    std::string dir_;
    std::string name_;
    pid_t pid_;
};

// The CSV field at index of the line for the source named RTC.
std::string RtcField(const std::string& csv, std::size_t index) {
    std::istringstream lines(csv);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
        const auto name = std::find(fields.begin(), fields.end(), "RTC");
        if (name != fields.end() && index < fields.size()) return fields[index];
    }
    return "";
}

// A ticking chip up to a second ahead of the clock: its registers name the next second, begun now
// on the simulator's clock (the host's, in a fresh simulation), however late the chip is first read
// (a wrapped follower's first reading can come seconds later).
void ChipAtNow(const SimChip& sim) {
    const auto now = system_clock::now();
    const auto next = floor<seconds>(now) + seconds(1);
    const year_month_day date{floor<days>(next)};
    const hh_mm_ss time{next - floor<days>(next)};
    const auto bcd = [](unsigned v) { return static_cast<std::uint8_t>((v / 10) << 4 | v % 10); };
    std::string state(256 + 1 + sizeof(long long), '\0');
    const std::uint8_t regs[] = {bcd(static_cast<unsigned>(time.seconds().count())),
                                 bcd(static_cast<unsigned>(time.minutes().count())),
                                 bcd(static_cast<unsigned>(time.hours().count())),
                                 0x01,
                                 bcd(static_cast<unsigned>(date.day())),
                                 bcd(static_cast<unsigned>(date.month())),
                                 bcd(static_cast<unsigned>(static_cast<int>(date.year()) - 2000))};
    for (std::size_t i = 0; i < sizeof regs; ++i) state[i] = static_cast<char>(regs[i]);
    const long long began = duration_cast<nanoseconds>(now.time_since_epoch()).count();
    std::memcpy(state.data() + 257, &began, sizeof began);
    sim.Configure("ticks\n");
    std::ofstream(sim.Dir() + "/regs.new", std::ios::binary) << state;
    std::filesystem::rename(sim.Dir() + "/regs.new", sim.Dir() + "/regs");
}

// Why chronyd cannot be run here, or empty.
std::string NoChronyd() {
    if (std::system("command -v chronyd >/dev/null && command -v chronyc >/dev/null") != 0) {
        return "chronyd or chronyc is missing (apt-get install chrony)";
    }
    if (::geteuid() != 0) return "chronyd starts as root";
    // The follower sends a 32-bit system's sample, which a chronyd built for a 32-bit system reads (and
    // one built with 64-bit time there converts); this machine's chronyd is neither.
    if (sizeof(long) != 8) return "this machine's chronyd reads a 64-bit system's sample";
    return "";
}

// chronyc's tracking fields, in its form for scripts.
std::vector<std::string> Tracking(const Chronyd& chronyd) {
    std::vector<std::string> fields;
    std::istringstream cells(chronyd.Ask("tracking"));
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    return fields;
}

// The README's refclock line, fed as the follower feeds it (a sample at least every 64 s; here every
// few seconds): chronyd selects the chip within 5 minutes of its start where no NTP source answers, and
// an NTP source that answers (a second chronyd serving on the loopback) wins over it.
TEST(Follow, ChronydSelectsTheChipFromItsStartAndPrefersNtp) {
    if (const std::string why = NoChronyd(); !why.empty()) GTEST_SKIP() << why;
    SimChip alone, beside;
    const int port = FreeLoopbackPort(SOCK_DGRAM);
    const Chronyd server(beside.Dir(),
                         "local stratum 3\nallow 127.0.0.1\nbindaddress 127.0.0.1\nport " + std::to_string(port) + "\n",
                         "server");
    const auto started = steady_clock::now();
    const Chronyd offline(alone.Dir(), ReadmeRefclockLine(alone.Dir() + "/chrony.sock") + "\n");
    const Chronyd online(beside.Dir(), ReadmeRefclockLine(beside.Dir() + "/chrony.sock") + "\nserver 127.0.0.1 port " +
                                           std::to_string(port) + " iburst minpoll 0 maxpoll 0\n");
    // The chips read now once chronyd runs: its start takes a few seconds on a loaded machine.
    ChipAtNow(alone);
    ChipAtNow(beside);
    std::optional<seconds> selected;
    std::vector<std::string> reference;
    while (steady_clock::now() - started < minutes(5) &&
           (!selected || reference.size() < 2 || reference[1] != "127.0.0.1")) {
        for (const SimChip* sim : {&alone, &beside}) {
            // A reading held up past its bracket is left out, and chronyd waits for the next.
            const SimChip::Result followed = Follow(*sim);
            if (followed.err.find("this reading is left out") != std::string::npos) continue;
            ASSERT_EQ(followed.status, 0) << followed.err;
            EXPECT_TRUE(followed.err.starts_with("rtcsync-follow: offered chronyd")) << followed.err;
        }
        const auto fields = Tracking(offline);
        if (!selected && fields.size() > 1 && fields[1] == "RTC")
            selected = duration_cast<seconds>(steady_clock::now() - started);
        reference = Tracking(online);
        std::this_thread::sleep_for(seconds(4));
    }
    ASSERT_TRUE(selected) << "chronyd did not select the chip within 5 minutes: " << offline.Ask("sources");
    RecordProperty("selected_after_seconds", static_cast<int>(selected->count()));
    ASSERT_GE(reference.size(), 2U);
    EXPECT_EQ(reference[1], "127.0.0.1") << "the NTP source does not win: " << online.Ask("sources");
}

TEST(Follow, ChronydTakesTheSamplesItIsOffered) {
    if (const std::string why = NoChronyd(); !why.empty()) GTEST_SKIP() << why;
    SimChip sim;
    ChipAtNow(sim);
    const Chronyd chronyd(sim.Dir());
    ASSERT_TRUE(std::filesystem::exists(sim.Dir() + "/chrony.sock")) << "chronyd made no socket";
    // A reading a second or so, until chronyd selects the chip (a few polls of 2 s; longer on a loaded machine).
    // Once selected, chronyd -x corrects its own idea of the clock and its later samples shrink: the
    // sample that shows the chip as offered is the first, taken before it selected anything.
    std::vector<std::string> fields;
    std::string firstSample;
    for (int reading = 0; reading < 20 && (fields.size() < 2 || fields[1] != "RTC"); ++reading) {
        const SimChip::Result followed = Follow(sim);
        ASSERT_EQ(followed.status, 0) << followed.err;
        EXPECT_TRUE(followed.err.starts_with("rtcsync-follow: offered chronyd")) << followed.err;
        const std::string sources = chronyd.Ask("sources");
        fields = Tracking(chronyd);
        if (firstSample.empty() && RtcField(sources, 5) != "0" && RtcField(sources, 5) != "") {
            ASSERT_NE(fields.size() > 1 ? fields[1] : "", "RTC") << "selected at its first sample: " << sources;
            firstSample = sources;
        }
    }
    const double ahead = static_cast<double>(ChipAhead(sim)) / kNs;
    // chronyc gives the clock minus the source: the chip ahead shows negative.
    ASSERT_NE(firstSample, "") << "never reached: " << chronyd.Ask("sources");
    EXPECT_NEAR(std::stod(RtcField(firstSample, 8)), -ahead, 0.005) << firstSample;
    const std::string stats = chronyd.Ask("sourcestats");
    EXPECT_GE(std::stoi(RtcField(stats, 1)), 2) << "samples kept: " << stats;
    // Synchronised to the chip alone, chronyd's error bound (which it hands the kernel) is root delay / 2 +
    // root dispersion: past the 1.5 s within which the set takes the clock as synchronised.
    ASSERT_GE(fields.size(), 12U) << chronyd.Ask("tracking");
    EXPECT_EQ(fields[1], "RTC") << "chronyd did not select the chip";
    EXPECT_GT(std::stod(fields[10]) / 2 + std::stod(fields[11]), 1.5) << chronyd.Ask("tracking");
    EXPECT_TRUE(Slews(sim).empty()) << sim.Log();
}

// The simulator's clock now, in s: the host's and the time let pass.
long long SimSecond(const SimChip& sim) { return floor<seconds>(nanoseconds(sim.SimNowNs())).count(); }

// Waits (in real time, a few minutes at most) until the simulator's clock reaches second.
bool SimReaches(const SimChip& sim, long long second) {
    const auto limit = steady_clock::now() + minutes(5);
    while (SimSecond(sim) < second) {
        if (steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
}

// The time constants of the slews in the log, in order.
std::vector<int> SlewConstants(const SimChip& sim) {
    std::vector<int> constants;
    std::istringstream log(sim.Log());
    for (std::string line; std::getline(log, line);) {
        const auto at = line.find(" constant ");
        if (line.starts_with("slew ") && at != std::string::npos) constants.push_back(std::stoi(line.substr(at + 10)));
    }
    return constants;
}

// What each journal line says it does: its words up to the first colon.
std::vector<std::string> LineKinds(const std::string& err) {
    std::vector<std::string> kinds;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("rtcsync-follow: ")) kinds.push_back(line.substr(16, line.find(':', 16) - 16));
    }
    return kinds;
}

// How the clock met the chip from second from to second to of a trace (the
// chip minus the clock, ns, each second): its largest distance past the
// chip against the side it started on, the last second it was more than
// 5 ms away, and its largest distance from settled on.
struct Approach {
    long long overshoot = 0;
    long long lastOut = -1;
    long long worstSettled = 0;
};
Approach ApproachOf(const std::vector<std::pair<long long, long long>>& trace, long long lead, long long from,
                    long long to, long long settled) {
    Approach a;
    long long side = 0;
    for (const auto& [second, moved] : trace) {
        if (second < from || second > to) continue;
        const long long apart = lead - moved;
        if (side == 0) side = apart < 0 ? -1 : 1;
        a.overshoot = std::max(a.overshoot, -side * apart);
        if (std::llabs(apart) > 5'000'000) a.lastOut = second;
        if (second >= settled) a.worstSettled = std::max(a.worstSettled, std::llabs(apart));
    }
    return a;
}

// A board restored lagMs behind the chip, on the simulated kernel, its
// crystal crystalPpm fast, in virtual time: the clocks move only by what the
// follower's waits and transfers let pass, so a loaded machine changes nothing.
void OnSimulatedKernel(const SimChip& sim, long long lagMs, double crystalPpm) {
    Restored(sim, "ticks\n", lagMs);
    sim.Configure("ticks\nkernel-loop\nvirtual-time\n");
    sim.ChangeKernel([&](Kernel::Clock& k) { k.crystalPpm = crystalPpm; });
}

// The follower started as the service starts it, stopped as it is stopped
// (SIGTERM) once the simulator's clock reaches until(its start second); what
// it said, and whether that much simulated time passed.
struct ServiceRun {
    SimChip::Result result;
    bool ran = false;
};
template <typename Until>
ServiceRun RunService(const SimChip& sim, Until until) {
    const long long started = SimSecond(sim);
    const SimChip::Started daemon = sim.StartProgram(FOLLOW_BINARY, {"--every", "256"}, {}, {}, "service");
    ServiceRun run;
    run.ran = until(started);
    ::kill(daemon.pid, SIGTERM);
    run.result = sim.Finish(daemon);
    return run;
}

// The follower as the service runs it, in simulated time (its waits pass at
// once), on a simulated kernel whose loop moves the clock by what it is
// handed, the board's crystal 100 ppm fast. From a boot's restore 200 ms
// behind the chip, it comes within 5 ms and stays; after a spell when
// another program kept the clock (the crystal moving another +100 ppm
// meanwhile), within 5 ms of the chip within 3 minutes, never more than
// 5 ms past it. The readings come twice as far apart while followed and start
// over after the spell; a journal line says each change, and only a change;
// the clock is left unsynchronised.
TEST(FollowLoop, RunsAsAServiceAndHoldsTheClockOnTheChip) {
    constexpr int kStaPll = 0x0001;
    constexpr int kStaUnsync = 0x0040;
    SimChip sim;
    OnSimulatedKernel(sim, 200, 100);
    const long long lead = ChipAhead(sim);
    long long start = 0, spell = 0, resumed = 0;
    const ServiceRun run = RunService(sim, [&](long long started) {
        start = started;
        const bool ran = SimReaches(sim, start + 2400);
        spell = SimSecond(sim);
        sim.ChangeKernel([](Kernel::Clock& k) {
            k.status = kStaPll;
            k.maxErrorUs = 50'000;
            k.crystalPpm = 200;
        });
        const bool spelled = ran && SimReaches(sim, spell + 440);
        resumed = SimSecond(sim);
        sim.ChangeKernel([](Kernel::Clock& k) {
            k.status = kStaPll | kStaUnsync;
            k.maxErrorUs = 16'000'000;
        });
        return spelled && SimReaches(sim, resumed + 1500);
    });
    const SimChip::Result& result = run.result;
    ASSERT_TRUE(run.ran) << "the follower let too little simulated time pass: " << result.err;

    const auto trace = sim.KernelTrace();
    // Learning the crystal's 100 ppm from the boot on, the clock may swing a few ms past the chip.
    const Approach first = ApproachOf(trace, lead, start, spell, start + 1200);
    EXPECT_LE(first.overshoot, 10'000'000) << result.err;
    EXPECT_LE(first.worstSettled, 5'000'000) << "from 20 min on: " << result.err;
    const Approach after = ApproachOf(trace, lead, resumed, resumed + 1500, resumed + 180);
    EXPECT_LE(after.overshoot, 5'000'000) << result.err;
    EXPECT_LE(after.lastOut, resumed + 180)
        << "more than 5 ms off " << after.lastOut - resumed << " s after the spell: " << result.err;
    EXPECT_LE(after.worstSettled, 5'000'000) << result.err;

    // Each slew at the time constant of the interval it ends: the first after a
    // reading not followed at 16 s (0), each next one twice as far, to 256 s (4).
    const std::vector<int> constants = SlewConstants(sim);
    ASSERT_FALSE(constants.empty()) << sim.Log();
    EXPECT_EQ(constants.front(), 0);
    for (std::size_t i = 1; i < constants.size(); ++i) {
        EXPECT_TRUE(constants[i] == 0 || constants[i] == std::min(constants[i - 1] + 1, 4))
            << "slew " << i << ": " << sim.Log();
    }
    const int doubling[] = {0, 1, 2, 3, 4, 4};
    EXPECT_NE(std::search(constants.begin(), constants.end(), std::begin(doubling), std::end(doubling)),
              constants.end())
        << sim.Log();

    const std::vector<std::string> kinds = LineKinds(result.err);
    for (std::size_t i = 1; i < kinds.size(); ++i)
        EXPECT_NE(kinds[i], kinds[i - 1]) << "a line with no change: " << result.err;
    const auto paused = std::find_if(kinds.begin(), kinds.end(), [](const std::string& k) {
        return k.starts_with("the system clock is synchronised by another program");
    });
    ASSERT_NE(paused, kinds.end()) << result.err;
    EXPECT_NE(std::find(paused, kinds.end(), "the system clock follows the clock chip"), kinds.end()) << result.err;
    EXPECT_NE(sim.RunProgram(CLOCK_SYNCED_BINARY, {}).status, 0) << "the follower left the clock synchronised";
}

// A restart of the service goes on from the reading before it. That one
// handed the kernel 300 ms, which the kernel was still slewing: the next
// reading is held to it and followed, not refused as a jump.
TEST(FollowLoop, ARestartHoldsTheChipToTheOffsetHandedBefore) {
    SimChip sim;
    OnSimulatedKernel(sim, 300, 0);
    const SimChip::Result before = Follow(sim);
    ASSERT_EQ(before.status, 0) << before.err;
    ASSERT_EQ(Slews(sim).size(), 1U) << sim.Log();
    sim.AdvanceTime(duration_cast<nanoseconds>(minutes(1)).count());
    const SimChip::Result after = Follow(sim);
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_TRUE(after.err.starts_with("rtcsync-follow: the system clock follows the clock chip: ")) << after.err;
    EXPECT_EQ(Slews(sim).size(), 2U) << sim.Log();
}

// The service stopped a minute after 20 min of following, the crystal 50 ppm
// faster meanwhile, and started again: it says what it does from its first
// reading, and the clock comes within 5 ms of the chip within 3 minutes,
// never more than 5 ms past it.
TEST(FollowLoop, ARestartGoesOnWithoutOvershoot) {
    SimChip sim;
    OnSimulatedKernel(sim, 200, 100);
    const long long lead = ChipAhead(sim);
    const ServiceRun first = RunService(sim, [&](long long started) { return SimReaches(sim, started + 1200); });
    ASSERT_TRUE(first.ran) << "the follower let too little simulated time pass: " << first.result.err;
    sim.ChangeKernel([](Kernel::Clock& k) { k.crystalPpm = 150; });
    sim.AdvanceTime(duration_cast<nanoseconds>(minutes(1)).count());
    long long restarted = 0;
    const ServiceRun run = RunService(sim, [&](long long started) {
        restarted = started;
        return SimReaches(sim, started + 1200);
    });
    const SimChip::Result& result = run.result;
    ASSERT_TRUE(run.ran) << "the follower let too little simulated time pass: " << result.err;
    const std::vector<std::string> kinds = LineKinds(result.err);
    ASSERT_FALSE(kinds.empty()) << "no line from the restarted service";
    EXPECT_EQ(kinds.front(), "the system clock follows the clock chip") << result.err;
    const Approach after = ApproachOf(sim.KernelTrace(), lead, restarted, restarted + 1200, restarted + 180);
    EXPECT_LE(after.overshoot, 5'000'000) << result.err;
    EXPECT_LE(after.lastOut, restarted + 180)
        << "more than 5 ms off " << after.lastOut - restarted << " s after the restart: " << result.err;
    EXPECT_LE(after.worstSettled, 5'000'000) << result.err;
}

// Offered to chronyd, the readings come twice as far apart from 16 s to
// chronyd's poll (64 s), and stay there: a sample in every poll.
TEST(FollowLoop, OffersChronydASampleEveryPoll) {
    SimChip sim;
    OnSimulatedKernel(sim, 200, 0);
    const ChronySocket chronyd(sim.Dir() + "/chrony.sock");
    std::vector<long long> at; // each sample's system clock, s
    const ServiceRun run = RunService(sim, [&](long long started) {
        const auto limit = steady_clock::now() + minutes(5);
        while (SimSecond(sim) < started + 400 && steady_clock::now() < limit) {
            for (std::string sample = chronyd.Received(); !sample.empty(); sample = chronyd.Received()) {
                long long second = 0;
                std::memcpy(&second, sample.data(), sizeof second);
                at.push_back(second);
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return true;
    });
    const SimChip::Result& result = run.result;
    ASSERT_GE(at.size(), 5U) << result.err;
    // Apart by the interval and the reading's own second or two (its waits for the chip's tick).
    std::vector<long long> intervals;
    for (std::size_t i = 1; i < at.size(); ++i) {
        const long long apart = at[i] - at[i - 1];
        long long interval = 0;
        for (const long long allowed : {16, 32, 64}) {
            if (apart >= allowed && apart <= allowed + 8) interval = allowed;
        }
        EXPECT_NE(interval, 0) << "samples " << apart << " s apart: " << result.err;
        intervals.push_back(interval);
    }
    const long long doubling[] = {16, 32, 64, 64};
    EXPECT_NE(std::search(intervals.begin(), intervals.end(), std::begin(doubling), std::end(doubling)),
              intervals.end())
        << result.err;
    EXPECT_TRUE(Slews(sim).empty()) << sim.Log();
}

// A follower that refuses the chip is what the status command names to look at.
TEST(Follow, ARefusalIsTheStatusVerdict) {
    // A chip set hourly until an hour ago, which still carries that set's mark (in the image the
    // restore reads, so that the chip keeps counting from its last transfer however slow a start).
    const std::string history = HistoryText(sys_days{year{2040} / 2 / 28} + hours(6), 6, 3, 1);
    const auto parsed = Timekeeping::ParseHistory(history);
    ASSERT_TRUE(parsed && Timekeeping::LastSet(*parsed)) << history;
    const std::uint32_t mark = Timekeeping::SetMarkOf(*Timekeeping::LastSet(*parsed));
    std::vector<std::uint8_t> image = k2040;
    image.resize(0x0B, 0x00);
    for (std::size_t i = 0; i < 3; ++i) image[0x08 + i] = static_cast<std::uint8_t>(mark >> (8 * i));
    SimChip sim;
    Restored(sim, "ticks\n", 5000, image);
    std::ofstream(sim.Dir() + "/drift") << history;
    const SimChip::Result followed = Follow(sim);
    ASSERT_NE(followed.status, 0) << followed.err;
    const SimChip::Result status = sim.RunProgram(STATUS_BINARY, {}, {"I2CSIM_LOG=off"});
    EXPECT_NE(status.status, 0) << status.out;
    EXPECT_NE(status.out.find("\nverdict:      the follower left the system clock to run on its own: journalctl -u "
                              "rtcsync-follow says why\n"),
              std::string::npos)
        << status.out;
}

// What it did shows in the status command and the metrics.
TEST(Follow, ShowsInTheStatusAndTheMetrics) {
    SimChip sim;
    Restored(sim, "ticks\n", 200);
    std::filesystem::create_directory(sim.Dir() + "/textfile");
    ASSERT_EQ(Follow(sim).status, 0);
    const SimChip::Result status = sim.RunProgram(STATUS_BINARY, {}, {"I2CSIM_LOG=off"});
    EXPECT_TRUE(std::regex_search(
        status.out, std::regex("\nfollowing: +20[0-9-]+ [0-9:]+ UTC: the system clock follows the clock chip: "
                               "the system clock was 19[0-9.]+|20[0-9.]+ ms behind")))
        << status.out;
    std::ifstream file(sim.Dir() + "/textfile/rtcsync.prom");
    const std::string metrics{std::istreambuf_iterator<char>(file), {}};
    EXPECT_NE(metrics.find("\nrtcsync_follow_active 1\n"), std::string::npos) << metrics;
    EXPECT_NE(metrics.find("\nrtcsync_follow_refused 0\n"), std::string::npos) << metrics;
    std::smatch offset;
    ASSERT_TRUE(std::regex_search(metrics, offset, std::regex("\nrtcsync_follow_offset_seconds ([0-9.e-]+)\n")))
        << metrics;
    EXPECT_NEAR(std::stod(offset[1].str()), 0.2, 0.02);
    EXPECT_NE(metrics.find("\nrtcsync_follow_frequency_ratio 0\n"), std::string::npos) << metrics;
    // As Prometheus's own linter reads them, where it is installed.
    if (std::system("command -v promtool >/dev/null") == 0) {
        const std::string lint = "promtool check metrics < " + sim.Dir() + "/textfile/rtcsync.prom";
        EXPECT_EQ(std::system(lint.c_str()), 0) << metrics;
    }

    // Stopped, it shows as off.
    std::filesystem::remove(sim.Dir() + "/follow");
    const SimChip::Result off = sim.RunProgram(STATUS_BINARY, {}, {"I2CSIM_LOG=off"});
    EXPECT_NE(off.out.find("\nfollowing:    off (rtcsync-follow.service is not running)\n"), std::string::npos)
        << off.out;
}

} // namespace
