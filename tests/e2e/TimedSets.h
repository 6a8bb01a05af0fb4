#pragma once

// What the drift and status tests share: a simulated chip that runs fast or
// slow, and the timer's set service run on it as the unit runs it, over
// simulated hours (the simulator's clocks jump ahead between sets).

#include "e2e/SimChip.h"
#include "timekeeping/Drift.h"
#include "timekeeping/TimeText.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

inline constexpr long long kNs = 1'000'000'000;
inline constexpr long long kHour = 3600 * kNs;
inline const std::vector<std::uint8_t> k2040{0x00, 0x00, 0x12, 0x02, 0x28, 0x02, 0x40}; // 2040-02-28 12:00:00

// Hourly timed sets from first on, of a chip that gains ppm and is left afterMs off by each set.
inline std::string HistoryText(std::chrono::sys_seconds first, int sets, double ppm, double afterMs) {
    std::string text = "# rtcsync drift history, version 1\n";
    for (int i = 0; i < sets; ++i) {
        std::array<char, 96> numbers{};
        std::snprintf(numbers.data(), numbers.size(), " %+.3f %+.3f no 0\n", i == 0 ? 0.0 : afterMs + ppm * 3.6,
                      afterMs);
        text += Timekeeping::IsoText(first + std::chrono::hours(i)) + numbers.data();
    }
    return text;
}

// The record lines of history as the programs write them.
inline std::string WrittenRecords(const std::string& history) {
    const auto parsed = Timekeeping::ParseHistory(history);
    EXPECT_TRUE(parsed) << history;
    const std::string text = parsed ? Timekeeping::FormatHistory(*parsed) : "";
    const std::size_t columns = text.find('\n', text.find('\n') + 1);
    return columns == std::string::npos ? "" : text.substr(columns + 1);
}

// Makes sim's chip the one history's last set was made on: it carries that set's mark.
inline void CarryMarkOf(const SimChip& sim, const std::string& history) {
    const auto parsed = Timekeeping::ParseHistory(history);
    const Timekeeping::DriftRecord* last = parsed ? Timekeeping::LastSet(*parsed) : nullptr;
    ASSERT_NE(last, nullptr) << history;
    const std::uint32_t mark = Timekeeping::SetMarkOf(*last);
    sim.ChangeRegisters([&](auto& regs) {
        for (std::size_t i = 0; i < 3; ++i) regs[0x08 + i] = static_cast<std::uint8_t>(mark >> (8 * i));
    });
}

class Drift {
public:
    // setupOnly: the drift program's runs are a test's setup, so they go
    // without a wrapper (valgrind checks them in the drift tests).
    explicit Drift(double ppm, bool setupOnly = false) : setupOnly_(setupOnly) {
        sim_.Configure("ticks\nclock-synced\nrate-ppm " + std::to_string(ppm) + "\n");
        sim_.SetRegisters(k2040);
        std::filesystem::create_directory(TextfileDir());
    }

    SimChip::Result Run(const std::string& word, const std::vector<std::string>& env = {}) const {
        std::vector<std::string> all{"STATE_DIRECTORY=" + sim_.Dir(), LogSetting(),
                                     "RTCSYNC_TEXTFILE_DIR=" + TextfileDir()};
        all.insert(all.end(), env.begin(), env.end());
        SimChip::Launch launch;
        launch.unwrapped = setupOnly_;
        return sim_.Finish(sim_.StartProgram(DRIFT_BINARY, {word}, all, launch, "program"));
    }

    // rtcsync set-time, run without a wrapper; a set that a loaded machine
    // held past its 10 ms says so, and is run again, as its message asks.
    SimChip::Result Set(SimChip::Launch launch = {}) const {
        launch.unwrapped = true;
        SimChip::Result set;
        for (int tries = 0; tries < 3; ++tries) {
            set = sim_.Finish(sim_.Start({"set-time"}, {LogSetting()}, launch, "set"));
            ++setsRun_;
            if (!IsLate(set)) break;
        }
        return set;
    }

    // Every rtcsync set-time run so far, retries too: each reached the chip,
    // and each is a record of the history (a busy machine makes more of them).
    std::size_t SetsRun() const { return setsRun_; }

    // What the tool promises of a set: exit 0 within 10 ms of the second,
    // or a late frame that says how far behind it left the chip. Either is
    // a set, which the history records and the measurement after it weighs;
    // how fast this machine is decides only which.
    static bool IsLate(const SimChip::Result& set) { return SaidLate(set); }
    static bool SetTheChip(const SimChip::Result& set) { return set.status == 0 || IsLate(set); }

    // What the timer's service runs: measure, set, measure once set.
    std::string TimedSet() const {
        const SimChip::Result measured = Run("measure");
        EXPECT_EQ(measured.status, 0) << measured.err;
        const SimChip::Result set = Set();
        EXPECT_TRUE(SetTheChip(set)) << set.out;
        const SimChip::Result settled = Run("settled");
        EXPECT_EQ(settled.status, 0) << settled.err;
        Finished("success", 0);
        return measured.err;
    }

    // The unit's stop command after a run that ended with result and status.
    void Finished(const std::string& result, int status) const {
        const SimChip::Result finished =
            Run("finished", {"SERVICE_RESULT=" + result, "EXIT_STATUS=" + std::to_string(status)});
        EXPECT_EQ(finished.status, 0) << finished.err;
    }

    std::string History() const {
        std::ifstream file(sim_.Dir() + "/drift");
        return {std::istreambuf_iterator<char>(file), {}};
    }

    const SimChip& Sim() const { return sim_; }
    // Whether the runs leave their transfers in the simulator's log (off: a test that reads none runs faster).
    void LogTransfers(bool on) { logged_ = on; }
    // Where the programs write the metrics for node_exporter (made by the fixture).
    std::string TextfileDir() const { return sim_.Dir() + "/textfile"; }

private:
    SimChip sim_;
    bool setupOnly_;
    bool logged_ = false;
    mutable std::size_t setsRun_ = 0;
    std::string LogSetting() const { return logged_ ? "I2CSIM_LOG=on" : "I2CSIM_LOG=off"; }
};

// Another tool's set (hwclock through the kernel's driver, a microcontroller
// library, i2ctransfer): registers 0x00 to 0x06 written from the system
// clock, 0x08 to 0x0A left as they were, and nothing recorded.
inline void SetByAnotherHand(const Drift& drift) {
    const std::string dir = drift.Sim().Dir();
    const auto before = drift.Sim().Registers();
    std::filesystem::rename(dir + "/drift", dir + "/drift.kept");
    SimChip::Launch bare;
    bare.unwrapped = true;
    const SimChip::Result set = drift.Sim().Finish(drift.Sim().Start({"set-time"}, {"I2CSIM_LOG=off"}, bare, "hand"));
    EXPECT_TRUE(Drift::SetTheChip(set)) << set.out;
    std::filesystem::rename(dir + "/drift.kept", dir + "/drift");
    // The simulator's state: the registers, then what it keeps of the tick, which stays as the set left it.
    std::ifstream in(dir + "/regs", std::ios::binary);
    std::string state{std::istreambuf_iterator<char>(in), {}};
    in.close();
    for (std::size_t i = 0x08; i <= 0x0A; ++i) state[i] = static_cast<char>(before[i]);
    std::ofstream(dir + "/regs.hand", std::ios::binary) << state;
    std::filesystem::rename(dir + "/regs.hand", dir + "/regs");
}
