// The boot-time restore and the set service's condition against the
// simulated chip and system clock: the clock set on the chip's tick, and
// every rule that leaves it alone. The simulated clock_settime never
// reaches this machine's clock.
#include "e2e/Fixtures.h"
#include "e2e/SimChip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include <sys/stat.h>

namespace {

using namespace std::chrono;

// Typed long long so that seconds times this stays in 64 bits: 946,684,800 s (the start of 2000)
// gives about 9.5e17 ns, well under the limit of about 9.2e18.
constexpr long long kNs = 1'000'000'000;
// Registers 0x00 to 0x06 in the chip's order: seconds, minutes, hour, weekday, day, month, year,
// each in BCD, so 0x28 is the 28th. The weekday counts from Sunday as 0, which makes this Tuesday
// 2.
const std::vector<std::uint8_t> k2040{0x00, 0x00, 0x12, 0x02, 0x28, 0x02, 0x40}; // 2040-02-28 12:00:00

// The time of the test process itself, in nanoseconds. An instant from Since1970 minus this is the
// offset that puts the simulated clock at that instant.
long long RealNow() { return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count(); }
long long Since1970(sys_seconds at) { return at.time_since_epoch().count() * kNs; }

// Also when the program is held up after its first read, as a preemption
// would: the bracket it reports must still hold the real error. And a
// 12-hour hour that a clock counts (11 PM) is as good as a 24-hour one.
TEST(Restore, SetsTheSystemClockOnTheChipsTick) {
    const struct {
        const char* name;
        std::vector<std::uint8_t> registers;
        const char* hour;
        int pauseMs;
    } cases[] = {
        {"24-hour", k2040, "12", 0},
        {"12-hour", {0x00, 0x00, 0x71, 0x02, 0x28, 0x02, 0x40}, "23", 0},
        {"held up 1.2 s after the first read", k2040, "12", 1200},
        {"held up 1.6 s after the first read", k2040, "12", 1600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimChip sim;
        sim.Configure("ticks\npause-after-first-read " + std::to_string(c.pauseMs) + "\n");
        sim.SetRegisters(c.registers);
        sim.SetClockOffset(Since1970(sys_days{year{2000} / 1 / 1}) - RealNow()); // a board that booted in 2000
        const SimChip::Result result = sim.RunProgram(RESTORE_BINARY, {}, {"I2CSIM_LOG=off"});
        EXPECT_EQ(result.status, 0);
        // A loaded machine may widen the first bracket, and the restore then takes a later tick.
        std::smatch said;
        ASSERT_TRUE(
            std::regex_search(result.err, said,
                              std::regex("^rtcsync-restore: system clock set to 2040-02-28 " + std::string(c.hour) +
                                         ":00:0[1-5] UTC from the clock chip, on its tick to within ([0-9]+\\.[0-9]) "
                                         "ms; it was [0-9]+ days( [0-9]+ (h|min|s))* behind\n$")))
            << result.err;
        const double withinMs = std::stod(said[1].str());
        EXPECT_LT(withinMs, 1500.0) << "no wider than the wait for a tick";
        if (c.registers[2] != k2040[2]) continue; // the simulator reads back the 24-hour form only
        // The program's clock minus the chip's, at any instant: offset + began - chip second.
        const long long phase = sim.ClockOffset() + sim.SecondBegan() - sim.SecondNamed();
        // What it claims holds (the tenth it rounds to aside), and the claim is
        // worth having; a loaded machine may widen it, never break it.
        EXPECT_LE(static_cast<double>(std::abs(phase)) / 1e6, withinMs + 0.05)
            << "the clock is " << phase / 1000 << " us off the chip";
    }
}

// A DS3231 that lost power sets its oscillator-stop flag and may hold any
// time, one that looks valid included; rtcsync's set clears the flag. A new
// module has the flag from its first power-up: on a chip rtcsync never set
// it is no word of the cell.
TEST(Restore, RefusesAChipThatLostPower) {
    const std::string read = "(registers 0x00 to 0x06 read 00 00 12 00 01 06 98, in hex); ";
    const std::string later = "the system clock was left as it is; set the chip with \"rtcsync set-time\" once the "
                              "system clock is right (a set clears the flag)\n";
    const struct {
        const char* name;
        bool everSet;
        std::string said;
    } chips[] = {
        {"set before", true,
         "rtcsync-restore: the clock chip lost power since it was last set (its oscillator-stop flag, bit 7 of "
         "register 0x0F, is set: a flat or missing coin cell), so its time is not to be trusted " +
             read + "fit a good cell, and " + later},
        {"never set", false,
         "rtcsync-restore: the clock chip's oscillator-stop flag (bit 7 of register 0x0F) is set: it was never set, "
         "or it lost power, so its time is not to be trusted " +
             read + later},
    };
    for (const auto& chip : chips) {
        for (const std::uint8_t status : std::vector<std::uint8_t>{0x80, 0x88, 0x08}) {
            SCOPED_TRACE(std::string(chip.name) + ", status " + std::to_string(status));
            SimChip sim;
            sim.Configure("ticks\n");
            if (chip.everSet) {
                std::ofstream(sim.Dir() + "/drift") << "# rtcsync drift history, version 1\n"
                                                       "2030-01-01T00:00:00Z +0.000 +0.000 no 0\n";
            }
            std::vector<std::uint8_t> image{0x00, 0x00, 0x12, 0x00, 0x01, 0x06, 0x98}; // Sunday 2098-06-01
            image.resize(0x10, 0x00);
            image[0x0F] = status;
            sim.SetRegisters(image);
            const SimChip::Result result = sim.RunProgram(RESTORE_BINARY, {});
            if ((status & 0x80) == 0) { // EN32kHz alone is no power loss
                EXPECT_EQ(result.status, 0) << result.err;
                EXPECT_TRUE(result.err.starts_with("rtcsync-restore: system clock set to 2098-06-01 12:00:0"))
                    << result.err;
                continue;
            }
            EXPECT_EQ(result.status, 1);
            EXPECT_EQ(result.err, chip.said);
            EXPECT_EQ(sim.ClockOffset(), 0);
            EXPECT_EQ(sim.Log().find("step"), std::string::npos);
            // A loss is kept only on a chip rtcsync set.
            EXPECT_EQ(std::filesystem::exists(sim.Dir() + "/power"), chip.everSet);
        }
    }
}

TEST(Restore, LeavesTheClockAloneUnlessEveryRuleHolds) {
    const struct {
        const char* name;
        const char* config;
        std::vector<std::uint8_t> registers;
        int status;
        std::string message;
    } cases[] = {
        {"synchronised", "ticks\nclock-synced\n", k2040, 0, "the system clock is synchronised already; left as it is"},
        {"chip behind the system clock", "ticks\n", kNineFiveThirty, 0,
         "the clock chip reads 2000-01-01 09:05:30 UTC (the day the chip reads after a power loss: check its coin "
         "cell), earlier than the system clock ("},
        {"not BCD",
         "ticks\n",
         {0x00, 0x00, 0x12, 0x02, 0x28, 0x02, 0x3A},
         1,
         "the clock chip holds digits that are not BCD (registers 0x00 to 0x06 read 00 00 12 02 28 02 3a, in hex); "
         "the system clock was left as it is; set the chip with \"rtcsync set-time\" once the system clock is right"},
        {"century flag",
         "ticks\n",
         {0x00, 0x00, 0x12, 0x02, 0x28, 0x82, 0x40},
         1,
         "the clock chip's century flag is set: a year past 2099, which no set writes (registers"},
        {"year 0xA0",
         "ticks\n",
         {0x00, 0x00, 0x12, 0x02, 0x28, 0x02, 0xA0},
         1,
         "the clock chip holds digits that are not BCD (registers 0x00 to 0x06 read 00 00 12 02 28 02 a0, in hex)"},
        {"0 AM",
         "ticks\n",
         {0x00, 0x00, 0x40, 0x02, 0x28, 0x02, 0x40},
         1,
         "the clock chip holds what no set writes, a 12-hour hour outside 1 to 12 or bits above a register's digits "
         "(registers 0x00 to 0x06 read 00 00 40 02 28 02 40, in hex)"},
        {"13 AM", "ticks\n", {0x00, 0x00, 0x53, 0x02, 0x28, 0x02, 0x40}, 1, "the clock chip holds what no set writes"},
        {"19 AM", "ticks\n", {0x00, 0x00, 0x59, 0x02, 0x28, 0x02, 0x40}, 1, "the clock chip holds what no set writes"},
        {"0 PM", "ticks\n", {0x00, 0x00, 0x60, 0x02, 0x28, 0x02, 0x40}, 1, "the clock chip holds what no set writes"},
        {"month bit 6",
         "ticks\n",
         {0x00, 0x00, 0x12, 0x02, 0x28, 0x42, 0x40},
         1,
         "the clock chip holds what no set writes"},
        {"day bit 6",
         "ticks\n",
         {0x00, 0x00, 0x12, 0x02, 0x68, 0x02, 0x40},
         1,
         "the clock chip holds what no set writes"},
        {"weekday 8",
         "ticks\n",
         {0x00, 0x00, 0x12, 0x08, 0x28, 0x02, 0x40},
         1,
         "the clock chip holds what no set writes"},
        {"hour bit 7",
         "ticks\n",
         {0x00, 0x00, 0x92, 0x02, 0x28, 0x02, 0x40},
         1,
         "the clock chip holds what no set writes"},
        {"no date",
         "ticks\n",
         {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00},
         1,
         "the clock chip holds no valid date and time (registers 0x00 to 0x06 read 00 00 00 00 00 00 00, in hex)"},
        {"halted",
         "ticks\n",
         {0x80, 0x00, 0x12, 0x02, 0x28, 0x02, 0x40},
         1,
         "the clock chip is halted (seconds bit 7 set, its oscillator stopped)"},
        {"not running", "", k2040, 1,
         "the clock chip's seconds did not change within 1.5 s, so it is not running (its oscillator is stopped or "
         "halted, or what answers at 0x68 is no clock); the system clock was left as it is"},
        {"no chip", "ticks\nchip-bus none\n", k2040, 1,
         "the clock chip could not be read: The I2C read from address 0x68 on /dev/i2c-0 failed: No such device or "
         "address (ENXIO)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimChip sim;
        sim.Configure(c.config);
        sim.SetRegisters(c.registers);
        const SimChip::Result result = sim.RunProgram(RESTORE_BINARY, {});
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(result.err.starts_with("rtcsync-restore: " + c.message)) << result.err;
        EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << "one line";
        EXPECT_EQ(sim.Log().find("step"), std::string::npos);
        EXPECT_EQ(sim.ClockOffset(), 0);
    }
}

// At boot the controller's node may come up through udev after the restore starts.
TEST(Restore, WaitsAWhileForItsController) {
    SimChip sim;
    sim.Configure("ticks\n");
    sim.SetRegisters(k2040);
    sim.SetClockOffset(Since1970(sys_days{year{2000} / 1 / 1}) - RealNow());
    sim.SetControllers({});
    const SimChip::Started run = sim.StartProgram(RESTORE_BINARY, {}, {"I2CSIM_LOG=off"}, {}, "late-bus");
    std::this_thread::sleep_for(milliseconds(1500));
    sim.SetControllers({0});
    const SimChip::Result result = sim.Finish(run);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.err.starts_with("rtcsync-restore: system clock set to 2040-02-28 12:00:0")) << result.err;

    sim.SetControllers({});
    const auto start = steady_clock::now();
    const SimChip::Result none = sim.RunProgram(RESTORE_BINARY, {});
    const auto waited = steady_clock::now() - start;
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "rtcsync-restore: no I2C controller appeared within 5 s (no /dev/i2c-N); check that the bus is "
                        "enabled and i2c-dev is loaded at boot (/etc/modules-load.d); the restore runs again when a "
                        "controller comes\n");
    EXPECT_GE(waited, seconds(4));
    // Its own start and end take seconds more under valgrind on a loaded machine: the bound is the bare program's.
    if (!UnderWrapper()) {
        EXPECT_LT(waited, seconds(10)) << "the boot is held no longer than that";
    }
}

// A FIFO where the history belongs would block an open for good, and the boot with it.
TEST(Restore, AFifoAtTheHistoryPathHoldsNothingUp) {
    SimChip sim;
    sim.Configure("ticks\n");
    sim.SetRegisters(k2040);
    sim.SetClockOffset(Since1970(sys_days{year{2000} / 1 / 1}) - RealNow());
    const std::string fifo = sim.Dir() + "/drift";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const SimChip::Result restored = sim.RunProgram(RESTORE_BINARY, {}, {"I2CSIM_LOG=off"});
    EXPECT_EQ(restored.status, 0);
    EXPECT_NE(restored.err.find("; no drift correction: Cannot read " + fifo +
                                ": it is not a regular file (a FIFO, a "
                                "device or a directory), so remove it; the drift history counts as none; it was "),
              std::string::npos)
        << restored.err;
    const SimChip::Result status = sim.RunProgram(DRIFT_BINARY, {"status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(status.err.find("it is not a regular file"), std::string::npos) << status.err;
    sim.Configure("ticks\nclock-synced\n");
    const SimChip::Result measured = sim.RunProgram(DRIFT_BINARY, {"measure"}, {"I2CSIM_LOG=off"});
    EXPECT_EQ(measured.status, 0) << measured.err;
    struct stat now {};
    ASSERT_EQ(::stat(fifo.c_str(), &now), 0);
    EXPECT_TRUE(S_ISREG(now.st_mode)) << "the measure starts the history afresh in its place";
}

// systemd takes a "<N>" before a line of standard error as its priority, where that stream is the journal.
TEST(Restore, SaysHowMuchEachLineMattersToTheJournal) {
    const struct {
        const char* name;
        const char* config;
        std::vector<std::uint8_t> registers;
        // In syslog's levels 4 is a warning and 3 an error. A chip that is behind or refused gets
        // the first, one that cannot be read the second, and the ordinary outcomes carry no mark.
        const char* prefix;
        const char* kept; // the result the restore's record keeps
    } cases[] = {
        {"synchronised", "ticks\nclock-synced\n", k2040, "", "left"},
        {"chip behind", "ticks\n", kNineFiveThirty, "<4>", "left"},
        {"halted", "ticks\n", {0x80, 0x00, 0x12, 0x02, 0x28, 0x02, 0x40}, "<4>", "refused"},
        {"no chip", "ticks\nchip-bus none\n", k2040, "<3>", "failed"},
        {"set", "ticks\n", k2040, "", "set"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimChip sim;
        sim.Configure(c.config);
        sim.SetRegisters(c.registers);
        // Wrapped in a std::string because comparing two char pointers would compare addresses.
        // Forty average years are about 1.26e18 ns, which a 64-bit count still holds.
        if (std::string(c.kept) == "set") sim.SetClockOffset(-duration_cast<nanoseconds>(years(40)).count());
        const SimChip::Result journal = sim.RunProgram(RESTORE_BINARY, {}, {JournalStream(sim)});
        EXPECT_TRUE(journal.err.starts_with(std::string(c.prefix) + "rtcsync-restore: ")) << journal.err;
        std::ifstream record(sim.Dir() + "/restore");
        // Read before the second run, so the record is the one the first run left.
        const std::string kept{std::istreambuf_iterator<char>(record), {}};
        // The spaces on both sides make the result match as a whole word, right after the Z that
        // ends the field before it.
        EXPECT_NE(kept.find(std::string("Z ") + c.kept + " "), std::string::npos) << kept;
        // The variable names the device and inode of the journal's stream. Here 1:2 is not what
        // standard error is connected to, so the marks must be absent although the variable is
        // set.
        const SimChip::Result terminal = sim.RunProgram(RESTORE_BINARY, {}, {"JOURNAL_STREAM=1:2"});
        EXPECT_TRUE(terminal.err.starts_with("rtcsync-restore: ")) << terminal.err;
    }
}

// Synchronised means an NTP source's error bound: STA_UNSYNC clear with a
// bound of 2 s (chronyd on the chip's refclock alone) is no reference, so
// the set service skips, nothing is measured by it, and the restore and the
// follower take the clock as theirs to set.
TEST(ClockSynced, AsksTheKernel) {
    const struct {
        const char* config;
        bool synced;
    } cases[] = {{"clock-synced\n", true}, {"", false}, {"clock-synced-loosely\n", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        SimChip sim;
        sim.Configure(c.config);
        const SimChip::Result result = sim.RunProgram(CLOCK_SYNCED_BINARY, {});
        EXPECT_EQ(result.status, c.synced ? 0 : 1);
        EXPECT_EQ(result.out + result.err, "");
        sim.Configure(std::string("ticks\n") + c.config);
        sim.SetRegisters(k2040);
        const SimChip::Result measured = sim.RunProgram(DRIFT_BINARY, {"measure"});
        EXPECT_EQ(measured.err.find("the system clock is not synchronised; nothing measured") != std::string::npos,
                  !c.synced)
            << measured.err;
        const SimChip::Result restored = sim.RunProgram(RESTORE_BINARY, {});
        EXPECT_EQ(restored.err.find("the system clock is synchronised already; left as it is") != std::string::npos,
                  c.synced)
            << restored.err;
    }
}

} // namespace
