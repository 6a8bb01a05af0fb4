// The status command and the metrics, on the simulated chip after simulated
// hours of timed sets: what a Pi owner reads, what a fleet scrapes.
#include "e2e/Fixtures.h"
#include "e2e/SimChip.h"
#include "e2e/TimedSets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono;

// A day of sets 3 hours apart on a chip that gains ppm.
void ADayOfSets(const Drift& drift) {
    drift.TimedSet();
    for (int set = 0; set < 8; ++set) {
        drift.Sim().AdvanceTime(3 * kHour);
        drift.TimedSet();
    }
}

SimChip::Result Status(const Drift& drift, const std::vector<std::string>& args = {}) {
    return drift.Sim().RunProgram(STATUS_BINARY, args, {"STATE_DIRECTORY=" + drift.Sim().Dir(), "I2CSIM_LOG=off"});
}

// The report's line for label, without the label.
std::string Field(const std::string& report, const std::string& label) {
    const std::size_t at =
        report.find("\n" + label) != std::string::npos ? report.find("\n" + label) + 1 : report.find(label);
    if (at == std::string::npos || (at != 0 && report[at - 1] != '\n')) return "";
    const std::size_t start = report.find_first_not_of(' ', at + label.size());
    return report.substr(start, report.find('\n', start) - start);
}

TEST(Status, AHealthyModuleSaysSo) {
    const Drift drift(3, true);
    ADayOfSets(drift);
    const SimChip::Result status = Status(drift);
    EXPECT_EQ(status.status, 0) << status.out << status.err;
    EXPECT_EQ(status.err, "");
    EXPECT_TRUE(std::regex_match(
        Field(status.out, "chip:"),
        std::regex("20[0-9-]+ [0-9:]+ UTC \\(20[0-9-]+ [0-9:]+ local\\), running, on /dev/i2c-0 at 0x68")))
        << status.out;
    EXPECT_EQ(Field(status.out, "battery:"), "good: the oscillator-stop flag is clear");
    EXPECT_TRUE(std::regex_match(Field(status.out, "offset:"),
                                 std::regex("the chip is [0-9]+ ms (behind|ahead of) the synchronised system clock")))
        << status.out;
    // Each interval's ends are measured to about a millisecond, less finely on a loaded machine:
    // the estimate is 3 ppm to within what 3 h intervals allow (as the drift tests allow).
    std::smatch drifted;
    const std::string driftLine = Field(status.out, "drift:");
    ASSERT_TRUE(std::regex_match(
        driftLine, drifted,
        std::regex("\\+([0-9]\\.[0-9]) ppm \\(0\\.[0-9]+ s a day\\) over 8 intervals spanning 24\\.0 h; a "
                   "restore corrects it, now by [0-9]+ ms (back|forward)")))
        << status.out;
    EXPECT_NEAR(std::stod(drifted[1].str()), 3, 0.5) << status.out;
    EXPECT_TRUE(std::regex_match(
        Field(status.out, "last set:"),
        std::regex("20.* UTC, [0-9]+( [a-z]+ [0-9]+)* (ms|s|min) ago, measured after: [0-9]+ ms (behind|ahead)")))
        << status.out;
    EXPECT_EQ(Field(status.out, "last restore:"), "none recorded");
    EXPECT_EQ(Field(status.out, "verdict:"), "healthy");
}

// Each fault a Pi owner meets gets the one thing to do, and a nonzero status.
TEST(Status, TheVerdictNamesTheOneThingToDo) {
    const struct {
        const char* name;
        double ppm;
        int sets;                             // hourly timed sets first
        long long idleNs;                     // then this long without one
        std::vector<std::uint8_t> status0x0F; // written into register 0x0F after
        const char* verdict;
        bool failedSet = false;    // then a set whose frame fails
        long long clockStepNs = 0; // then the synchronised clock stepped by this
    } cases[] = {
        {"lost power",
         3,
         2,
         0,
         {0x80},
         "replace the coin cell: the chip lost power since its last set; then set it: sudo rtcsync set-time"},
        // A DS3231 comes from the factory with its flag set.
        {"a new module", 3, 0, 0, {0x80}, "the chip was never set, or it lost power: set it: sudo rtcsync set-time"},
        {"counterfeit",
         180,
         8,
         0,
         {},
         "replace the module: it drifts \\+180 ppm, likely faulty or counterfeit \\(a DS3231 keeps within 2 ppm\\)"},
        {"a failed set",
         3,
         2,
         0,
         {},
         "the last set failed \\(20.* UTC\\): its frame did not reach the chip whole; journalctl -u rtcsync-set-time "
         "says why",
         true},
        {"a set from a wrong clock",
         3,
         2,
         0,
         {},
         "the last set is dated 20.* UTC, later than the synchronised clock: it was made from a wrong clock; set the "
         "chip again: sudo rtcsync set-time",
         false,
         -10 * 24 * kHour},
        {"no timer",
         3,
         2,
         3 * 24 * kHour,
         {},
         "no set for 3 days( [0-9]+ s)?: is the timer enabled \\(systemctl enable --now rtcsync-set-time.timer\\) and "
         "the clock synchronised\\?"},
        {"never set",
         3,
         0,
         0,
         {},
         "no set recorded: is the timer enabled \\(systemctl enable --now rtcsync-set-time.timer\\) and the clock "
         "synchronised\\?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drift drift(c.ppm, true);
        for (int set = 0; set < c.sets; ++set) {
            if (set > 0) drift.Sim().AdvanceTime(kHour);
            drift.TimedSet();
        }
        drift.Sim().AdvanceTime(c.idleNs);
        if (c.failedSet) {
            drift.Sim().Configure("ticks\nclock-synced\nfail-write EIO\n");
            EXPECT_EQ(drift.Set().status, 255);
            drift.Sim().Configure("ticks\nclock-synced\nrate-ppm " + std::to_string(c.ppm) + "\n");
        }
        drift.Sim().SetClockOffset(c.clockStepNs);
        if (!c.status0x0F.empty()) {
            drift.Sim().ChangeRegisters([&](auto& regs) { regs[0x0F] = c.status0x0F[0]; });
        }
        const SimChip::Result status = Status(drift);
        EXPECT_EQ(status.status, 1) << status.out << status.err;
        // The span since the last set runs on by the seconds the sets took.
        EXPECT_TRUE(std::regex_match(Field(status.out, "verdict:"), std::regex(c.verdict))) << status.out;
    }
}

// The timer sets hourly: past two hours without a set, it does not.
TEST(Status, ASetIsOverdueAfterTwoHours) {
    const struct {
        long long idleNs;
        const char* verdict;
    } cases[] = {
        {105 * kHour / 60, "healthy"},
        {135 * kHour / 60, "no set for 2 h 1[5-9] min( [0-9]+ s)?: is the timer enabled \\(systemctl enable --now "
                           "rtcsync-set-time.timer\\) and the clock synchronised\\?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        const Drift drift(3, true);
        drift.TimedSet();
        drift.Sim().AdvanceTime(c.idleNs);
        const SimChip::Result status = Status(drift);
        EXPECT_TRUE(std::regex_match(Field(status.out, "verdict:"), std::regex(c.verdict))) << status.out;
    }
}

// A restore that refused the chip, or could not read it, left the clock as
// it was at boot: the verdict says so while nothing else is to do.
TEST(Status, ARefusedOrFailedRestoreIsAVerdict) {
    const struct {
        const char* name;
        const char* config; // the chip as the restore met it
        const char* verdict;
    } cases[] = {
        {"refused: not ticking", "", "the last restore refused: journalctl -u rtcsync-restore says why"},
        {"failed: unreadable", "ticks\nfail-read EIO\n",
         "the last restore failed: journalctl -u rtcsync-restore says why"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drift drift(3, true);
        drift.TimedSet();
        drift.Sim().Configure(c.config);
        drift.Sim().SetClockOffset(-duration_cast<nanoseconds>(years(40)).count());
        const SimChip::Result restored = drift.Sim().RunProgram(RESTORE_BINARY, {}, {"I2CSIM_LOG=off"});
        EXPECT_EQ(restored.status, 1) << restored.err;
        drift.Sim().Configure("ticks\nclock-synced\nrate-ppm 3\n");
        drift.Sim().SetClockOffset(0);
        const SimChip::Result status = Status(drift);
        EXPECT_EQ(status.status, 1) << status.out;
        EXPECT_EQ(Field(status.out, "verdict:"), c.verdict) << status.out;
    }
}

// A record that is there but cannot be read is said so, never taken for
// none: an unreadable power file may hold a loss.
TEST(Status, AnUnreadableRecordIsSaidSoNotNone) {
    const Drift drift(3, true);
    drift.TimedSet();
    for (const char* leaf : {"/power", "/restore"}) std::ofstream(drift.Sim().Dir() + leaf) << "# not a record\n";
    const SimChip::Result status = Status(drift);
    EXPECT_EQ(status.status, 1) << status.out;
    const std::string unreadable = "unreadable: " + drift.Sim().Dir();
    EXPECT_EQ(Field(status.out, "battery:"),
              unreadable +
                  "/power is not one rtcsync wrote (corrupt or truncated); the oscillator-stop flag is clear now")
        << status.out;
    EXPECT_EQ(Field(status.out, "last restore:"),
              unreadable + "/restore is not one rtcsync wrote (corrupt or truncated)")
        << status.out;
    EXPECT_TRUE(Field(status.out, "verdict:").starts_with(unreadable + "/power is not one rtcsync wrote"))
        << status.out;
}

// On Linux chronyd marks the kernel's clock synchronised only with its
// rtcsync directive: without it no timed set ever runs, and the verdict says
// why, wherever chronyd's configuration could turn it on.
TEST(Status, ChronydWithoutItsRtcsyncDirectiveIsNamed) {
    const std::string unmarked = "no set recorded: chronyd runs without its rtcsync directive, so it never marks the "
                                 "kernel's clock synchronised and no timed set runs: put rtcsync in "
                                 "/etc/chrony/chrony.conf in place of rtcfile, then sudo systemctl restart chrony";
    const std::string timer = "no set recorded: is the timer enabled (systemctl enable --now rtcsync-set-time.timer) "
                              "and the clock synchronised?";
    const struct {
        const char* name;
        const char* conf;    // chrony.conf, after its confdir line
        const char* confDir; // a file in that confdir, if any
        const char* process; // what the pid file names
        const std::string& verdict;
    } cases[] = {
        {"rtcfile alone", "server ntp.example iburst\nrtcfile /var/lib/chrony/rtc\n", nullptr, "chronyd", unmarked},
        {"rtcsync", "rtcsync # the kernel's 11-minute mode\n", nullptr, "chronyd", timer},
        {"rtcsync commented out", "# rtcsync\n! rtcsync\n;rtcsync\nrtcfile /var/lib/chrony/rtc\n", nullptr, "chronyd",
         unmarked},
        {"rtcsync in its confdir", "! rtcsync\n", "rtcsync\n", "chronyd", timer},
        {"no chronyd", "rtcfile /var/lib/chrony/rtc\n", nullptr, "ntpd", timer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drift drift(3, true);
        drift.Sim().Configure("ticks\nrate-ppm 3\n");
        const std::string dir = drift.Sim().Dir();
        std::filesystem::create_directories(dir + "/etc/chrony/conf.d");
        std::filesystem::create_directories(dir + "/run/chrony");
        std::filesystem::create_directories(dir + "/proc/4242");
        std::ofstream(dir + "/etc/chrony/chrony.conf") << "confdir " << dir << "/etc/chrony/conf.d\n" << c.conf;
        if (c.confDir != nullptr) std::ofstream(dir + "/etc/chrony/conf.d/local.conf") << c.confDir;
        std::ofstream(dir + "/run/chrony/chronyd.pid") << "4242\n";
        std::ofstream(dir + "/proc/4242/comm") << c.process << "\n";
        const SimChip::Result status = Status(drift);
        EXPECT_EQ(Field(status.out, "verdict:"), c.verdict) << status.out;
    }
}

// Which chip answers is told by what it does, from reads alone: a DS3231's
// register pointer wraps after 0x12, a DS1307's runs on into its RAM, and a
// chip that does not tick tells nothing.
TEST(Status, TellsTheChipsFamilyFromReadsAlone) {
    const struct {
        const char* name;
        const char* config;
        const char* model;
    } cases[] = {
        {"a DS3231", "ticks\n",
         "DS3231 family: its register pointer wraps after 0x12; its temperature 23.25 degrees C"},
        {"a DS1307", "ticks\nchip ds1307\n", "DS1307 family: its register pointer runs on past 0x12"},
        {"not ticking", "", "not told: the chip did not tick between two looks at its registers, or they disagreed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimChip sim;
        sim.Configure(c.config);
        std::vector<std::uint8_t> image = k2040;
        image.resize(0x13, 0x00);
        image[0x11] = 0x17; // 23 degrees and a quarter, as a DS3231 keeps its temperature
        image[0x12] = 0x40;
        sim.SetRegisters(image);
        sim.ClearLog();
        const SimChip::Result status = sim.RunProgram(STATUS_BINARY, {});
        EXPECT_EQ(Field(status.out, "model:"), c.model) << status.out;
        // Every transfer a pointer and a read: nothing is written to the chip.
        std::istringstream log(sim.Log());
        for (std::string line; std::getline(log, line);) {
            if (!line.starts_with("rdwr ")) continue;
            EXPECT_TRUE(std::regex_search(line, std::regex(" w@68:[0-9a-f]{2} r@68:[0-9]+$"))) << line;
        }
    }
}

TEST(Status, ItSaysWhatItCannotJudge) {
    const Drift drift(3, true);
    drift.TimedSet();
    drift.Sim().Configure("ticks\nrate-ppm 3\n");
    std::ofstream(drift.Sim().Dir() + "/drift") << "[Time]\n";
    const SimChip::Result status = Status(drift);
    EXPECT_EQ(Field(status.out, "offset:"),
              "cannot be judged: the system clock is not synchronised (timedatectl shows it), so it is no reference")
        << status.out;
    EXPECT_EQ(Field(status.out, "drift:"),
              "the drift history " + drift.Sim().Dir() +
                  "/drift is not one rtcsync wrote (corrupt or truncated), so it counts as none");
    EXPECT_EQ(Field(status.out, "last set:"), "none recorded");
}

// A halted chip's drift is no correction a restore would make; a report no one
// can read is no verdict, and says so.
TEST(Status, SaysWhatARestoreWouldReallyDoAndWhenItsReportIsLost) {
    const Drift drift(3, true);
    for (int set = 0; set < 8; ++set) {
        if (set > 0) drift.Sim().AdvanceTime(kHour);
        drift.TimedSet();
    }
    drift.Sim().ChangeRegisters([](auto& regs) { regs[0] |= 0x80; });
    const SimChip::Result halted = Status(drift);
    EXPECT_TRUE(Field(halted.out, "drift:")
                    .ends_with("; a restore would not set the clock from it now: the chip is not running"))
        << halted.out;
    SimChip::Launch full;
    full.stdoutPath = "/dev/full";
    const SimChip::Result lost =
        drift.Sim().Finish(drift.Sim().StartProgram(STATUS_BINARY, {}, {"I2CSIM_LOG=off"}, full, "full"));
    EXPECT_EQ(lost.status, 4);
    EXPECT_EQ(lost.err,
              "rtcsync-status: cannot write to standard output; check where it goes (a full disk, a closed pipe).\n");
}

// Each fault on the way to the chip is one sentence, as rtcsync's are, and status 2.
TEST(Status, ChipFaultsAreOneSentence) {
    const struct {
        const char* name;
        const char* config;
        std::vector<int> controllers;
        bool bound;
        std::string err;
    } cases[] = {
        {"no controller",
         "ticks\n",
         {},
         false,
         "rtcsync-status: no I2C controller found (no /dev/i2c-N); enable the bus and load i2c-dev (modprobe "
         "i2c-dev).\n"},
        {"no chip",
         "ticks\nchip-bus none\n",
         {0},
         false,
         "rtcsync-status: The I2C read from address 0x68 on /dev/i2c-0 failed: No such device or address (ENXIO)"},
        {"held by a driver",
         "ticks\n",
         {0},
         true,
         "rtcsync-status: Cannot claim address 0x68 on /dev/i2c-0: Device or resource busy (EBUSY); the kernel driver "
         "rtc-ds1307 holds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimChip sim;
        sim.Configure(c.config);
        sim.SetRegisters(k2040);
        sim.SetControllers(c.controllers);
        if (c.bound) sim.BindDriver(0, "rtc-ds1307");
        const SimChip::Result status = sim.RunProgram(STATUS_BINARY, {});
        EXPECT_EQ(status.status, 2);
        EXPECT_EQ(status.out, "");
        EXPECT_TRUE(status.err.starts_with(c.err)) << status.err;
        EXPECT_EQ(status.err.find('\n'), status.err.size() - 1) << "one line";
    }
}

// A day of sets at +37.3 ppm, then the board offline and restored: what the units leave for node_exporter.
// Where Debian's package puts program, or empty.
std::string Installed(const char* program) {
    const std::string path = std::string("/usr/bin/") + program;
    return ::access(path.c_str(), X_OK) == 0 ? path : "";
}

class Metrics : public testing::Test {
protected:
    void SetUp() override {
        ADayOfSets(drift_);
        drift_.Sim().Configure("ticks\nrate-ppm 37.3\n");
        drift_.Sim().AdvanceTime(kHour);
        drift_.Sim().SetClockOffset(-duration_cast<nanoseconds>(years(40)).count());
        const SimChip::Result restored =
            drift_.Sim().RunProgram(RESTORE_BINARY, {},
                                    {"STATE_DIRECTORY=" + drift_.Sim().Dir(),
                                     "RTCSYNC_TEXTFILE_DIR=" + drift_.TextfileDir(), "I2CSIM_LOG=off"});
        ASSERT_EQ(restored.status, 0) << restored.err;
    }
    std::string Textfile() const {
        std::ifstream file(drift_.TextfileDir() + "/rtcsync.prom");
        return {std::istreambuf_iterator<char>(file), {}};
    }
    const Drift drift_{37.3, true};
};

// What command prints, and its exit status.
std::pair<std::string, int> Output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    for (int c; pipe != nullptr && (c = std::fgetc(pipe)) != EOF;) out += static_cast<char>(c);
    const int status = pipe == nullptr ? -1 : ::pclose(pipe);
    return {out, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// The value of the sample that starts with name and a blank, or NaN.
double Value(const std::string& text, const std::string& name) {
    const std::size_t at = text.find("\n" + name + " ");
    return at == std::string::npos ? NAN : std::stod(text.substr(at + name.size() + 2));
}

// The chip's offset at the history's newest measurement, in s.
double NewestMeasured(const Drift& drift) {
    const auto history = Timekeeping::ParseHistory(drift.History());
    if (!history) return NAN;
    for (auto r = history->rbegin(); r != history->rend(); ++r) {
        if (r->chipLeadMs) return *r->chipLeadMs / 1000;
    }
    return NAN;
}

// What the newest set left the chip off by, in ms, from the history's last line.
double LastAfterSetMs(const Drift& drift) {
    const std::string history = drift.History();
    std::istringstream last(history.substr(history.rfind('\n', history.size() - 2) + 1));
    std::string at, offset, after;
    last >> at >> offset >> after;
    return after.empty() || after == "-" || after == "set" ? NAN : std::stod(after);
}

TEST_F(Metrics, TheTextfileIsWhatPromtoolAccepts) {
    const std::string text = Textfile();
    EXPECT_FALSE(std::filesystem::exists(drift_.TextfileDir() + "/rtcsync.prom.new")) << "written aside, then renamed";
    EXPECT_NEAR(Value(text, "rtcsync_drift_ratio"), 37.3e-6, 0.5e-6) << text;
    EXPECT_EQ(Value(text, "rtcsync_drift_intervals"), 8);
    EXPECT_EQ(Value(text, "rtcsync_last_set_success"), 1);
    EXPECT_EQ(Value(text, "rtcsync_oscillator_stopped"), 0);
    EXPECT_NE(text.find("\nrtcsync_restore_result{result=\"set\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nrtcsync_restore_result{result=\"refused\"} 0\n"), std::string::npos) << text;
    // An hour at +37.3 ppm since the last set, 134 ms, and what that set left (a loaded machine's set may leave 10 ms).
    EXPECT_NEAR(Value(text, "rtcsync_restore_correction_seconds"), -(37.3e-6 * 3600 + LastAfterSetMs(drift_) / 1000),
                0.003)
        << text;
    // Measured before the last set: the history's newest measurement, three hours at +37.3 ppm
    // after the set before (a loaded machine's sets and readings move it by tens of ms; an hour's
    // would be 134 ms).
    EXPECT_NEAR(Value(text, "rtcsync_chip_offset_seconds"), NewestMeasured(drift_), 1e-6) << text << drift_.History();
    EXPECT_NEAR(Value(text, "rtcsync_chip_offset_seconds"), 37.3e-6 * 3 * 3600, 0.1) << text << drift_.History();
    const SimChip::Result printed =
        drift_.Sim().RunProgram(STATUS_BINARY, {"--metrics"}, {"STATE_DIRECTORY=" + drift_.Sim().Dir()});
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.out, text) << "the status command prints what the units wrote";
    const std::string promtool = Installed("promtool");
    if (promtool.empty()) GTEST_SKIP() << "promtool is not installed (Debian: apt-get install prometheus)";
    const auto [lint, status] = Output(promtool + " check metrics < " + drift_.TextfileDir() + "/rtcsync.prom 2>&1");
    EXPECT_EQ(status, 0) << lint;
    EXPECT_EQ(lint, "");
    // The README's alert rules, shipped as an example, name these metrics and parse.
    const auto [rules, checked] = Output(promtool + " check rules " ALERT_RULES " 2>&1");
    EXPECT_EQ(checked, 0) << rules;
    EXPECT_NE(rules.find("SUCCESS: 10 rules found"), std::string::npos) << rules;
}

// The metrics served by Debian's node_exporter: skipped, before the day of sets, where it or curl is missing.
class MetricsServed : public Metrics {
protected:
    void SetUp() override {
        if (Installed("prometheus-node-exporter").empty() || Installed("curl").empty()) {
            GTEST_SKIP() << "prometheus-node-exporter or curl is not installed (Debian: apt-get install "
                            "prometheus-node-exporter curl)";
        }
        Metrics::SetUp();
    }
};

TEST_F(MetricsServed, NodeExporterServesThem) {
    const std::string exporter = Installed("prometheus-node-exporter");
    const std::string address = "127.0.0.1:" + std::to_string(FreeLoopbackPort(SOCK_STREAM));
    const pid_t pid = ::fork();
    if (pid == 0) {
        const std::string listen = "--web.listen-address=" + address;
        const std::string dir = "--collector.textfile.directory=" + drift_.TextfileDir();
        ::execl(exporter.c_str(), exporter.c_str(), listen.c_str(), "--collector.disable-defaults",
                "--collector.textfile", dir.c_str(), "--log.level=error", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::pair<std::string, int> scraped;
    for (int tries = 0; tries < 100; ++tries) {
        scraped = Output("curl -sf http://" + address + "/metrics");
        if (scraped.second == 0) break;
        std::this_thread::sleep_for(milliseconds(100));
    }
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    ASSERT_EQ(scraped.second, 0) << "node_exporter did not answer on " << address;
    const std::string& text = scraped.first;
    EXPECT_EQ(Value(text, "node_textfile_scrape_error"), 0) << text;
    EXPECT_NEAR(Value(text, "rtcsync_drift_ratio"), 37.3e-6, 0.5e-6) << text;
    EXPECT_EQ(Value(text, "rtcsync_oscillator_stopped"), 0);
    EXPECT_NE(text.find("\nrtcsync_restore_result{result=\"set\"} 1\n"), std::string::npos) << text;
    // Measured before the last set: the history's newest measurement, three hours at +37.3 ppm
    // after the set before (a loaded machine's sets and readings move it by tens of ms; an hour's
    // would be 134 ms).
    EXPECT_NEAR(Value(text, "rtcsync_chip_offset_seconds"), NewestMeasured(drift_), 1e-6) << text << drift_.History();
    EXPECT_NEAR(Value(text, "rtcsync_chip_offset_seconds"), 37.3e-6 * 3 * 3600, 0.1) << text << drift_.History();
}

} // namespace
