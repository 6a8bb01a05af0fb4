// The drift measurement around the timed sets and the restore's correction,
// on a simulated chip that runs fast or slow, over simulated days: the
// simulator's clocks jump ahead between sets, as hours would pass.
#include "e2e/SimChip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <string>

namespace {

using namespace std::chrono;

constexpr long long kNs = 1'000'000'000;
constexpr long long kHour = 3600 * kNs;
const std::vector<std::uint8_t> k2040{0x00, 0x00, 0x12, 0x02, 0x28, 0x02, 0x40}; // 2040-02-28 12:00:00

class Drift {
public:
    explicit Drift(double ppm) {
        sim_.Configure("ticks\nclock-synced\nrate-ppm " + std::to_string(ppm) + "\n");
        sim_.SetRegisters(k2040);
    }

    SimChip::Result Run(const std::string& word, const std::vector<std::string>& env = {}) const {
        std::vector<std::string> all{"STATE_DIRECTORY=" + sim_.Dir(), "I2CSIM_LOG=off"};
        all.insert(all.end(), env.begin(), env.end());
        return sim_.RunProgram(DRIFT_BINARY, {word}, all);
    }

    // What the timer's service runs: measure, set, measure once set.
    std::string TimedSet() const {
        const SimChip::Result measured = Run("measure");
        EXPECT_EQ(measured.status, 0) << measured.err;
        EXPECT_EQ(sim_.Run({"set-time"}, {"I2CSIM_LOG=off"}).status, 0);
        const SimChip::Result settled = Run("settled");
        EXPECT_EQ(settled.status, 0) << settled.err;
        return measured.err;
    }

    std::string History() const {
        std::ifstream file(sim_.Dir() + "/drift");
        return {std::istreambuf_iterator<char>(file), {}};
    }

    const SimChip& Sim() const { return sim_; }

private:
    SimChip sim_;
};

double StatusPpm(const Drift& drift) {
    const SimChip::Result status = drift.Run("status");
    std::smatch ppm;
    EXPECT_TRUE(std::regex_search(status.out, ppm, std::regex("^([+-][0-9]+\\.[0-9]) ppm "))) << status.out << status.err;
    return ppm.empty() ? NAN : std::stod(ppm[1].str());
}

class DriftRate : public testing::TestWithParam<double> {};

// Eight sets three hours apart, a day; then three days offline and a restore.
TEST_P(DriftRate, IsMeasuredAndCorrectsTheRestore) {
    const double ppm = GetParam();
    const Drift drift(ppm);
    EXPECT_EQ(drift.Run("status").out, "no drift estimate yet: 0 records in " + drift.Sim().Dir() +
                                           "/drift, no interval that counts; a restore corrects the drift once 6 "
                                           "intervals over 6 h count\n");
    std::string line = drift.TimedSet();
    EXPECT_TRUE(line.find("this interval does not count (it is the first set in the history)") != std::string::npos) << line;
    for (int set = 0; set < 8; ++set) {
        drift.Sim().AdvanceTime(3 * kHour);
        line = drift.TimedSet();
    }
    const double expectedMs = ppm * 1e-6 * 3 * 3600 * 1000;
    EXPECT_TRUE(line.starts_with("rtcsync-drift: the clock chip was ")) << line;
    EXPECT_NE(line.find(std::string(ppm > 0 ? " ms ahead" : " ms behind") + " after 3.0 h: "), std::string::npos) << line;
    EXPECT_NE(line.find("; over 8 sets "), std::string::npos) << line;
    EXPECT_EQ(line.find("more than 100 ppm") != std::string::npos, std::abs(ppm) > 100) << line;
    EXPECT_NEAR(StatusPpm(drift), ppm, 0.5) << "one interval is about " << expectedMs << " ms";

    // Three days offline: the board boots with its clock at 2000, unsynchronised.
    drift.Sim().Configure("ticks\nrate-ppm " + std::to_string(ppm) + "\n");
    drift.Sim().AdvanceTime(72 * kHour);
    drift.Sim().SetClockOffset(-duration_cast<nanoseconds>(years(40)).count());
    const SimChip::Result restored = drift.Sim().RunProgram(RESTORE_BINARY, {}, {"STATE_DIRECTORY=" + drift.Sim().Dir(), "I2CSIM_LOG=off"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_NE(restored.err.find(", corrected by " + std::string(ppm > 0 ? "-" : "+")), std::string::npos) << restored.err;
    const double uncorrected = ppm * 1e-6 * 72 * 3600;
    const double off = static_cast<double>(drift.Sim().ClockOffset()) / kNs;
    EXPECT_LT(std::abs(off), 0.2) << "the restored clock is " << off << " s off; uncorrected it would be about "
                                   << uncorrected << " s";
    EXPECT_GT(std::abs(uncorrected), 9.0);
}

INSTANTIATE_TEST_SUITE_P(FastAndSlow, DriftRate, testing::Values(37.0, -150.0),
                         [](const testing::TestParamInfo<double>& info) { return info.param > 0 ? "Fast37" : "Slow150"; });

// A history that is not the program's counts as none, says so, and never stops a set.
TEST(Drift, AnUnreadableHistoryCountsAsNone) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"foreign", "[Time]\nNTPSynchronized=yes\n"},
        {"truncated", "# rtcsync drift history, version 1\n2040-02-28T12:00:00Z +1.000 +0.2"},
        {"corrupt line", "# rtcsync drift history, version 1\n2040-02-28T12:00:00Z +1.0x0 - no 0\n"},
        {"impossible date", "# rtcsync drift history, version 1\n2040-02-30T12:00:00Z +1.000 - no 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drift drift(0);
        std::ofstream(drift.Sim().Dir() + "/drift") << c.text;
        const std::string line = drift.TimedSet();
        EXPECT_NE(line.find("rtcsync-drift: the drift history " + drift.Sim().Dir() +
                            "/drift is not one rtcsync wrote (corrupt or truncated), so it counts as none\n"),
                  std::string::npos)
            << line;
        EXPECT_NE(line.find("it is the first set in the history"), std::string::npos) << line;
        EXPECT_TRUE(drift.History().starts_with("# rtcsync drift history, version 1\n")) << drift.History();
    }
}

TEST(Drift, AStepOfTheSystemClockLeavesItsIntervalOut) {
    const Drift drift(20);
    drift.TimedSet();
    drift.Sim().AdvanceTime(kHour);
    drift.Sim().SetClockOffset(kNs / 2); // stepped half a second, as a time client might
    const std::string line = drift.TimedSet();
    EXPECT_NE(line.find("this interval does not count (the system clock was stepped in it); no drift estimate yet"),
              std::string::npos)
        << line;
    EXPECT_NE(drift.History().find(" yes "), std::string::npos) << drift.History();
}

TEST(Drift, AFullDiskKeepsTheHistoryAndTheSet) {
    if (UnderWrapper()) GTEST_SKIP() << "the wrapper's log would meet the file size limit too";
    const Drift drift(20);
    for (int set = 0; set < 6; ++set) {
        drift.TimedSet();
        drift.Sim().AdvanceTime(kHour);
    }
    const std::string before = drift.History();
    SimChip::Launch full;
    full.maxFileSize = before.size() + 10; // the next history no longer fits
    const SimChip::Started run = drift.Sim().StartProgram(
        DRIFT_BINARY, {"measure"}, {"STATE_DIRECTORY=" + drift.Sim().Dir(), "I2CSIM_LOG=off"}, full, "full");
    const SimChip::Result measured = drift.Sim().Finish(run);
    EXPECT_EQ(measured.status, 1);
    EXPECT_NE(measured.err.find("rtcsync-drift: Cannot write " + drift.Sim().Dir() + "/drift.new: File too large (EFBIG)"),
              std::string::npos)
        << measured.err;
    EXPECT_NE(measured.err.find("; the drift history was left as it was\n"), std::string::npos) << measured.err;
    EXPECT_EQ(drift.History(), before);
    EXPECT_FALSE(std::ifstream(drift.Sim().Dir() + "/drift.new").good()) << "nothing left half written";
    EXPECT_EQ(drift.Sim().Run({"set-time"}, {"I2CSIM_LOG=off"}).status, 0);
}

TEST(Drift, MeasuresOnlyASynchronisedClock) {
    SimChip sim;
    sim.Configure("ticks\n");
    sim.SetRegisters(k2040);
    const SimChip::Result measured = sim.RunProgram(DRIFT_BINARY, {"measure"}, {"STATE_DIRECTORY=" + sim.Dir()});
    EXPECT_EQ(measured.status, 0);
    EXPECT_EQ(measured.err, "rtcsync-drift: the system clock is not synchronised; nothing measured\n");
    EXPECT_FALSE(std::ifstream(sim.Dir() + "/drift").good());
    EXPECT_EQ(sim.Log().find("rdwr"), std::string::npos) << "the chip was not read";
}

} // namespace
