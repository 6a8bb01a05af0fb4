// When the set's frame meets the bus: on the system clock's second, and
// never passed off as a success when it came late or across a clock step.
// These run on the real clock, with a chip that keeps time.
#include "e2e/SimChip.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <csignal>

#include <sys/types.h>

namespace {

using namespace std::chrono;

const std::vector<std::string> kSet{"set-time"};
constexpr long long kNs = 1'000'000'000;
constexpr long long kHourNs = 3600 * kNs;

// The registers the seven trace lines say were encoded, as "ss mm hh".
std::string TracedTime(const std::string& trace) {
    std::istringstream lines(trace);
    std::string fields[3];
    for (auto& field : fields) {
        std::string value, dash, byte;
        lines >> value >> dash >> byte;
        field = value;
    }
    return fields[0] + " " + fields[1] + " " + fields[2];
}

// What follows the seven trace lines.
std::string AfterTrace(const std::string& out) {
    std::size_t at = 0;
    for (int line = 0; line < 7 && at != std::string::npos; ++line) at = out.find('\n', at) + 1;
    return out.substr(at);
}

std::string ChipTime(const std::array<std::uint8_t, 256>& regs) {
    const auto dec = [&](int i) {
        return std::to_string((regs[static_cast<std::size_t>(i)] >> 4) * 10 +
                              (regs[static_cast<std::size_t>(i)] & 0x0F));
    };
    return dec(0) + " " + dec(1) + " " + dec(2);
}

// Sleeps until fraction of a second past the real clock's next whole second.
void SleepToPhase(milliseconds fraction) {
    const auto now = system_clock::now();
    std::this_thread::sleep_until(floor<seconds>(now) + seconds(1) + fraction);
}

TEST(Timing, SetTimeWritesOnTheSecondsEdge) {
    if (UnderWrapper()) GTEST_SKIP() << "a run under the wrapper cannot meet the 10 ms a set may take";
    SimChip sim;
    sim.Configure("ticks\n");
    for (int run = 0; run < 5; ++run) {
        // Started at a different phase each time: the lag must not depend on it.
        std::this_thread::sleep_for(milliseconds(137 * run));
        // A loaded machine may hold a set past its 10 ms: it says so, and is run again.
        SimChip::Result set = sim.Run(kSet);
        for (int tries = 1; tries < 3 && SaidLate(set); ++tries) set = sim.Run(kSet);
        const long long lag = sim.SecondBegan() - sim.SecondNamed();
        EXPECT_GE(lag, 0) << "written before its second began";
        if (SaidLate(set)) continue; // it said so, which is all a late set promises
        ASSERT_EQ(set.status, 0) << set.out << set.err;
        EXPECT_LE(lag, 10'000'000) << "exit 0, but written " << lag / 1'000 << " us into its second";
    }
}

// A program stopped across the edge (a starved CPU, a paused VM) wakes late:
// it then sets on a later edge, or says the chip is behind; an exit 0 always
// means the frame met the bus within 10 ms of its second.
TEST(Timing, AStopAcrossTheEdgeNeverPassesForASuccess) {
    if (UnderWrapper()) GTEST_SKIP() << "the wrapper's own start-up spans the edge";
    for (const int pauseMs : {300, 600, 950}) {
        SCOPED_TRACE(pauseMs);
        SimChip sim;
        sim.Configure("ticks\n");
        SleepToPhase(milliseconds(900));
        const SimChip::Started run = sim.Start(kSet, {"I2CSIM_LOG=off"}, {}, "stopped");
        std::this_thread::sleep_for(milliseconds(60)); // in its wait for the edge
        ::kill(run.pid, SIGSTOP);
        std::this_thread::sleep_for(milliseconds(pauseMs));
        ::kill(run.pid, SIGCONT);
        const SimChip::Result set = sim.Finish(run);
        if (set.status == 0) {
            const long long lag = sim.SecondBegan() - sim.SecondNamed();
            EXPECT_GE(lag, 0);
            EXPECT_LE(lag, 10'000'000) << "exit 0, but written " << lag / 1'000 << " us into its second";
        } else {
            EXPECT_EQ(set.status, 255);
            EXPECT_NE(AfterTrace(set.out).find(" ms into the second it was set to, "), std::string::npos) << set.out;
        }
    }
}

// Held up just after it reads the system clock on the edge (a preemption
// between that reading and the tick count), the set must still count the
// hold-up: in virtual time the 15 ms pass exactly there, on any machine.
TEST(Timing, AHoldUpBetweenTheClockReadingsIsLate) {
    for (const int holdMs : {0, 15}) {
        SCOPED_TRACE(holdMs);
        SimChip sim;
        sim.Configure("ticks\nvirtual-time\nhold-after-edge-read " + std::to_string(holdMs) + "\n");
        const SimChip::Result set = sim.Run(kSet);
        const long long lag = sim.SecondBegan() - sim.SecondNamed();
        EXPECT_GE(lag, holdMs * 1'000'000LL) << "the chip's second began when the frame was written";
        if (holdMs == 0) {
            EXPECT_EQ(set.status, 0) << set.out << set.err;
            continue;
        }
        EXPECT_EQ(set.status, 255) << set.out << set.err;
        const std::string message = AfterTrace(set.out);
        EXPECT_TRUE(message.starts_with("The clock chip was written ")) << message;
        EXPECT_NE(message.find(" ms into the second it was set to, "), std::string::npos) << message;
    }
}

// A set whose frame waits held for the bus once it reaches it, as another
// program's transfer would hold it; however slowly the program starts (valgrind).
SimChip::Result SetHeldOnTheBus(const SimChip& sim, milliseconds held) {
    const SimChip::Started run = [&] {
        const SimChip::BusHold hold(sim);
        const SimChip::Started started = sim.Start(kSet, {}, {}, "late");
        EXPECT_TRUE(hold.AwaitWaiter(seconds(30))) << "the set never reached the bus";
        std::this_thread::sleep_for(held);
        return started;
    }();
    return sim.Finish(run);
}

TEST(Timing, AFrameHeldUpOnTheBusIsReportedLate) {
    SimChip sim;
    sim.Configure("ticks\n");
    const SimChip::Result result = SetHeldOnTheBus(sim, milliseconds(1500));
    EXPECT_EQ(result.status, 255) << result.err;
    const std::string message = AfterTrace(result.out);
    EXPECT_TRUE(message.starts_with("The clock chip was written ")) << message;
    EXPECT_TRUE(message.ends_with(" ms into the second it was set to, more than the 10 ms a set may take, so it is "
                                  "about that far behind the system clock; the set was held up (another program on the "
                                  "I2C bus, a loaded CPU, a late wake-up), so run \"rtcsync set-time\" again.\n"))
        << message;
    // Written all the same: the chip holds the traced time, and it is late.
    EXPECT_EQ(ChipTime(sim.Registers()), TracedTime(result.out));
    EXPECT_GT(sim.SecondBegan() - sim.SecondNamed(), kNs);
}

// A frame that reached the chip, late or not, is the chip's newest set, and the
// drift history must know it; a write that failed may have changed the chip,
// so it is recorded as a failed set, and no restore corrects from a set
// before it, while every record before it is kept.
TEST(Timing, EveryFrameThatMayHaveReachedTheChipIsKnownToTheHistory) {
    const std::string older = "# rtcsync drift history, version 1\n2026-12-01T00:00:00Z +0.000 +0.500 no 0\n";
    {
        SimChip sim;
        sim.Configure("ticks\n");
        std::ofstream(sim.Dir() + "/drift") << older;
        EXPECT_EQ(SetHeldOnTheBus(sim, milliseconds(100)).status, 255);
        std::ifstream file(sim.Dir() + "/drift");
        const std::string history{std::istreambuf_iterator<char>(file), {}};
        EXPECT_NE(history.find("\n2026-12-01T00:00:00Z +0.000 +0.500 no 0 - - - -\n"), std::string::npos) << history;
        EXPECT_NE(history.find(" - set "), std::string::npos) << "the late set is recorded: " << history;
    }
    SimChip sim;
    sim.Configure("ticks\nfail-write EIO\n");
    std::ofstream(sim.Dir() + "/drift") << older;
    EXPECT_EQ(sim.Run(kSet).status, 255);
    std::ifstream file(sim.Dir() + "/drift");
    const std::string history{std::istreambuf_iterator<char>(file), {}};
    EXPECT_NE(history.find("\n2026-12-01T00:00:00Z +0.000 +0.500 no 0 - - - -\n"), std::string::npos) << history;
    EXPECT_NE(history.find(" - failed "), std::string::npos) << "the failed set is recorded: " << history;
    EXPECT_FALSE(std::filesystem::exists(sim.Dir() + "/drift.unrecorded"));
}

// Whether pid waits to write to a full pipe, its held standard output: a set
// gets there only after it read the clock, so a step from then on falls
// within it. The kernel's own word for the wait, whatever runs the program
// (qemu-user included).
bool WritesToStdout(pid_t pid) {
    std::ifstream wchan("/proc/" + std::to_string(pid) + "/wchan");
    std::string where;
    wchan >> where;
    return where.find("pipe_write") != std::string::npos;
}

// A system clock stepped back an hour after the set read it, while its
// trace lines or its frame are held up.
TEST(Timing, AClockStepDuringTheSetIsReported) {
    if (UnderWrapper()) GTEST_SKIP() << "the wrapper's start-up may outlast the second the test counts on";
    for (const bool busHeld : {false, true}) {
        SCOPED_TRACE(busHeld ? "frame held on the bus" : "trace held on standard output");
        SimChip sim;
        sim.Configure("ticks\n");
        sim.SetRegisters(std::vector<std::uint8_t>(256, 0xEE));
        HeldOutput output(!busHeld);
        SimChip::Launch launch;
        launch.stdoutFd = output.WriteEnd();
        SleepToPhase(milliseconds(50)); // the set reads the clock at the next second
        std::optional<SimChip::BusHold> hold;
        if (busHeld) hold.emplace(sim);
        const SimChip::Started run = sim.Start(kSet, {}, launch, "step");
        output.CloseWriteEnd();
        if (busHeld) {
            // The transfer is logged before it waits for the bus: the time is read and checked by then.
            while (sim.Log().find("\nrdwr /dev/i2c-0 w@68") == std::string::npos)
                std::this_thread::sleep_for(milliseconds(10));
        } else {
            // A loaded machine may start it late: the step must come after its read of the clock.
            const auto started = steady_clock::now();
            while (!WritesToStdout(run.pid) && steady_clock::now() - started < seconds(30))
                std::this_thread::sleep_for(milliseconds(10));
            ASSERT_TRUE(WritesToStdout(run.pid)) << "the set never came to its trace lines";
            std::this_thread::sleep_until(started + milliseconds(1350));
        }
        sim.SetClockOffset(-kHourNs);
        std::this_thread::sleep_for(milliseconds(300));
        hold.reset();
        const std::string tail = AfterTrace(output.Drain());
        const SimChip::Result result = sim.Finish(run);
        EXPECT_EQ(result.status, 255) << result.err;
        const std::string outcome = busHeld ? "so the clock chip holds a time that is no longer the system's"
                                            : "so nothing was written to the clock chip";
        // The step is measured from two readings of realtime minus monotonic, each
        // a little off (more so under emulation): the hour, give or take 2 ms.
        const std::string before = "The system clock was stepped back by ";
        const std::string after =
            " ms while the clock chip was being set, " + outcome + "; run \"rtcsync set-time\" again.\n";
        ASSERT_TRUE(tail.starts_with(before) && tail.ends_with(after)) << tail;
        const long long stepMs = std::stoll(tail.substr(before.size(), tail.size() - before.size() - after.size()));
        EXPECT_LE(std::llabs(stepMs - kHourNs / 1'000'000), 2) << tail;
        // The frame clears 0x07 to 0x10; it went out only when the step came after the check.
        EXPECT_EQ(sim.Registers()[0x10], busHeld ? 0x00 : 0xEE);
    }
}

} // namespace
