// A DS3231's aging offset trimmed by the timed sets on the simulated chip,
// and every chip or history it must not be written for.
#include "chip/Registers.h"
#include "e2e/TimedSets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The chip's clock minus the simulator's, in ns, as its last transfer left it.
long long ChipLeadNs(const SimChip& sim) { return sim.SecondNamed() - sim.SecondBegan(); }

// The chip's own rate over an hour with no set, in ppm: what anyone reading it sees.
double OwnPpm(const Drift& drift) {
    const auto read = [&] { EXPECT_EQ(drift.Sim().Run({}, {"I2CSIM_LOG=off"}).status, 0); };
    read();
    const long long before = ChipLeadNs(drift.Sim());
    drift.Sim().AdvanceTime(kHour);
    read();
    return static_cast<double>(ChipLeadNs(drift.Sim()) - before) / kHour * 1e6;
}

// Hourly timed sets: enough for a trim (12 intervals over 12 h) and some moves after; the last one's
// transfers logged (logging every poll of the tick would make the test slow).
std::string HourlySets(Drift& drift, int sets) {
    std::string said;
    for (int i = 0; i < sets; ++i) {
        if (i > 0) drift.Sim().AdvanceTime(kHour);
        drift.LogTransfers(i + 1 == sets);
        if (i + 1 == sets) drift.Sim().ClearLog();
        said += drift.TimedSet();
    }
    drift.LogTransfers(false);
    return said + drift.Run("status").out;
}

// The writes that reached 0x0B to 0x3F outside the set frame (which starts at 0x00) and the mark (0x08).
std::string WritesPastTheMark(const SimChip& sim) {
    std::string writes;
    std::istringstream log(sim.Log());
    for (std::string line; std::getline(log, line);) {
        const auto at = line.find(" w@68:");
        // A pointer written for a read changes nothing.
        if (at == std::string::npos || line.find(" r@68:") != std::string::npos) continue;
        const int first = std::stoi(line.substr(at + 6, 2), nullptr, 16);
        if (first > 0x0A) writes += line + "\n";
    }
    return writes;
}

TEST(Trim, TheTimedSetsTrimOnlyAChipProvenADs3231) {
    const struct {
        const char* name;
        std::string config; // beside ticks and clock-synced
        double ppm;
        bool trims;
        const char* says; // in the journal or drift status
    } chips[] = {
        {"DS3231SN +2.5 ppm", "chip ds3231\ncelsius 24.5\n", 2.5, true, "learned); the next timed set leaves it at +"},
        {"DS3231M -3 ppm", "chip ds3231\nppm-per-step 0.12\ncelsius 30\ncelsius-swing 2\n", -3, true,
         "the next timed set leaves it at -"},
        {"DS1307 +30 ppm", "chip ds1307\n", 30, false, ""},
        {"a 150 ppm clone", "chip ds3231\ncelsius 25\n", 150, false,
         "ppm fast: beyond what its aging register can trim; likely not a genuine DS3231"},
        {"an offset that does not read back", "chip ds3231\ncelsius 25\naging-ignores-writes\n", 2.5, false,
         "its aging offset after its last set (20"},
    };
    for (const auto& c : chips) {
        SCOPED_TRACE(c.name);
        Drift drift(c.ppm, true);
        drift.Sim().Configure("ticks\nclock-synced\nvirtual-time\nrate-ppm " + std::to_string(c.ppm) + "\n" + c.config);
        const bool ds1307 = c.config.find("ds1307") != std::string::npos;
        std::vector<std::uint8_t> image = k2040;
        image.resize(0x13, 0x00);
        image.resize(0x40, 0xA5); // a DS1307's RAM, which another program keeps
        drift.Sim().SetRegisters(image);
        const double untrimmed = OwnPpm(drift);
        EXPECT_NEAR(untrimmed, c.ppm, 0.01 + std::abs(c.ppm) * 1e-3);
        const std::string said = HourlySets(drift, 14);
        const auto regs = drift.Sim().Registers();
        const std::string history = drift.History();
        const auto parsed = Timekeeping::ParseHistory(history);
        ASSERT_TRUE(parsed) << history;
        const Timekeeping::DriftRecord* last = Timekeeping::LastSet(*parsed);
        ASSERT_NE(last, nullptr);
        const std::string writes = WritesPastTheMark(drift.Sim());
        if (c.trims) {
            ASSERT_TRUE(last->trim) << history;
            EXPECT_EQ(Chip::SignedByte(regs[0x10]), *last->trim) << history;
            EXPECT_LT(std::abs(OwnPpm(drift)), std::abs(untrimmed) - 1) << history;
            EXPECT_NE(writes.find("w@68:0e 20"), std::string::npos) << "CONV after the offset\n" << writes;
        } else {
            EXPECT_FALSE(last->trim) << history;
            EXPECT_EQ(regs[0x10], ds1307 ? 0x00 : 0x00);
            EXPECT_NEAR(OwnPpm(drift), c.ppm, 0.01 + std::abs(c.ppm) * 1e-3);
        }
        if (ds1307) {
            EXPECT_EQ(writes, "");
            for (std::size_t r = 0x11; r < 0x40; ++r) EXPECT_EQ(regs[r], r < 0x13 ? 0x00 : 0xA5) << r;
            EXPECT_EQ(history.find(" +0 "), std::string::npos) << "no offset read on a DS1307\n" << history;
        }
        EXPECT_NE(said.find(c.says), std::string::npos) << said.substr(said.rfind("rtcsync-drift:"));
    }
}

// A conversion the chip began as the offset was written holds BSY: the
// write waits it out (on the chip's clock, not the host's) and then starts
// its own, so the new offset is in force at once.
TEST(Trim, AnOffsetWrittenDuringAConversionWaitsForItThenConverts) {
    Drift drift(0, true);
    drift.Sim().Configure("ticks\nclock-synced\nvirtual-time\nchip ds3231\ncelsius 25\nbusy-at-aging-write\n");
    std::vector<std::uint8_t> image = k2040;
    image.resize(0x13, 0x00);
    image[0x10] = 0x14;
    drift.Sim().SetRegisters(image);
    drift.LogTransfers(true);
    drift.Sim().ClearLog();
    const SimChip::Result cleared = drift.Run("trim-clear");
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    EXPECT_EQ(drift.Sim().Registers()[0x10], 0);
    const std::string writes = WritesPastTheMark(drift.Sim());
    const auto aging = writes.find("w@68:10 00");
    ASSERT_NE(aging, std::string::npos) << writes;
    EXPECT_NE(writes.find("w@68:0e 20", aging), std::string::npos) << "CONV after the offset\n" << writes;
}

// The operator's words: off leaves the next sets' offset at 0, clear writes
// 0 now and turns it off; a hand set leaves 0 until the next timed set,
// and the measurement records the 0 it reads.
TEST(Trim, TheOperatorTurnsItOffAndAHandSetLeavesZero) {
    Drift drift(2.5, true);
    drift.Sim().Configure("ticks\nclock-synced\nvirtual-time\nrate-ppm 2.5\nchip ds3231\ncelsius 25\n");
    HourlySets(drift, 14);
    ASSERT_NE(drift.Sim().Registers()[0x10], 0) << drift.History();

    SimChip::Launch bare;
    bare.unwrapped = true;
    drift.Sim().AdvanceTime(kHour / 2);
    EXPECT_TRUE(
        Drift::SetTheChip(drift.Sim().Finish(drift.Sim().Start({"set-time"}, {"I2CSIM_LOG=off"}, bare, "hand"))));
    EXPECT_EQ(drift.Sim().Registers()[0x10], 0);
    drift.Sim().AdvanceTime(kHour / 2);
    drift.Run("measure");
    EXPECT_NE(drift.History().rfind(" +0 - 25.00\n"), std::string::npos) << drift.History();

    const SimChip::Result cleared = drift.Run("trim-clear");
    EXPECT_EQ(cleared.status, 0) << cleared.err;
    drift.Sim().AdvanceTime(kHour);
    drift.TimedSet();
    EXPECT_EQ(drift.Sim().Registers()[0x10], 0);
    EXPECT_NE(drift.Run("status").out.find("trimming is off"), std::string::npos) << drift.Run("status").out;
    const SimChip::Result status =
        drift.Sim().RunProgram(STATUS_BINARY, {}, {"STATE_DIRECTORY=" + drift.Sim().Dir(), "I2CSIM_LOG=off"});
    EXPECT_NE(status.out.find("trim:         aging offset +0 read now;"), std::string::npos) << status.out;
    EXPECT_EQ(drift.Run("trim-on").status, 0);
    drift.Sim().AdvanceTime(kHour);
    drift.TimedSet();
    EXPECT_NE(drift.Sim().Registers()[0x10], 0) << drift.History();

    // A setting no word of the operator's wrote counts as off, and says why.
    std::ofstream(drift.Sim().Dir() + "/trim") << "of\n";
    drift.Sim().AdvanceTime(kHour);
    drift.TimedSet();
    EXPECT_EQ(drift.Sim().Registers()[0x10], 0);
    const SimChip::Result garbled =
        drift.Sim().RunProgram(STATUS_BINARY, {}, {"STATE_DIRECTORY=" + drift.Sim().Dir(), "I2CSIM_LOG=off"});
    EXPECT_NE(garbled.out.find("trimming is off (sudo /usr/libexec/rtcsync/drift trim-on turns it on); " +
                               drift.Sim().Dir() + "/trim holds neither off nor on, so trimming counts as off"),
              std::string::npos)
        << garbled.out;
}

} // namespace
