// The restore's and the set service's records, and the metrics they give.
#include "timekeeping/Metrics.h"
#include "timekeeping/Number.h"
#include "timekeeping/Records.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;

constexpr sys_seconds kAt = sys_days{year{2026} / 12 / 21} + hours(19) + minutes(57) + seconds(46);

TEST(StatusRecords, ReadBackWhatTheyWrite) {
    const Timekeeping::RestoreRecord restore{kAt,   Timekeeping::RestoreResult::Set,    1.83, -9.59,
                                             false, "rtcsync-restore: system clock set"};
    const std::string text = Timekeeping::FormatRestore(restore);
    EXPECT_EQ(
        text,
        "# rtcsync restore, version 1\n2026-12-21T19:57:46Z set 1.83 -9.59 0\nrtcsync-restore: system clock set\n");
    const auto back = Timekeeping::ParseRestore(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(Timekeeping::FormatRestore(*back), text);
    const Timekeeping::SetRun run{kAt, false, 255, std::nullopt, true, ""};
    EXPECT_EQ(Timekeeping::FormatSetRun(run),
              "# rtcsync set, version 2\n2026-12-21T19:57:46Z failed 255 - recorded\n\n");
    const auto ran = Timekeeping::ParseSetRun(Timekeeping::FormatSetRun(run));
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->succeeded);
    EXPECT_EQ(ran->status, 255);
    EXPECT_FALSE(ran->oscillatorStopped);
    const Timekeeping::SetRun unrecorded{kAt, true, 0, true, false, "the set was not recorded: the disk is full"};
    const auto kept = Timekeeping::ParseSetRun(Timekeeping::FormatSetRun(unrecorded));
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->recorded);
    EXPECT_EQ(kept->left, unrecorded.left);
    // The form before unrecorded sets were kept reads as recorded.
    const auto older = Timekeeping::ParseSetRun("# rtcsync set, version 1\n2026-12-21T19:57:46Z success 0 0\n");
    ASSERT_TRUE(older);
    EXPECT_TRUE(older->recorded);
}

TEST(StatusRecords, RefuseWhatTheyDidNotWrite) {
    const std::string header = "# rtcsync restore, version 1\n";
    for (const std::string& text : {
             std::string(""),
             header + "2026-12-21T19:57:46Z set 1.83 -9.59 0\n",             // no journal line
             header + "2026-12-21T19:57:46Z maybe 1.83 -9.59 0\nline\n",     // no such result
             header + "2026-12-21T19:57:46Z set nan -9.59 0\nline\n",        // not a number
             header + "2026-12-21T19:57:46Z set 1e300 -9.59 0\nline\n",      // no step a restore made
             header + "2026-12-21T19:57:46Z set 1.83 -9.59 2\nline\n",       // a flag of 2
             header + "2026-02-30T19:57:46Z set 1.83 -9.59 0\nline\n",       // no such day
             header + "2026-12-21T19:57:46Z set 1.83 -9.59 0\nline\nmore\n", // a line more
         }) {
        EXPECT_FALSE(Timekeeping::ParseRestore(text)) << text;
    }
    for (const std::string& text :
         {std::string("# rtcsync set, version 1\n2026-12-21T19:57:46Z success 2550 0\n"),
          std::string("# rtcsync set, version 1\n2026-12-21T19:57:46Z success -1 0\n"),
          std::string("# rtcsync set, version 1\n2026-12-21T19:57:46Z done 0 0\n"),
          std::string("# rtcsync set, version 2\n2026-12-21T19:57:46Z success 0 0 recorded\n"),
          std::string("# rtcsync set, version 2\n2026-12-21T19:57:46Z success 0 0 maybe\n\n")}) {
        EXPECT_FALSE(Timekeeping::ParseSetRun(text)) << text;
    }
}

TEST(StatusMetrics, LeaveOutWhatNothingMeasured) {
    EXPECT_EQ(Timekeeping::Metrics({}), "");
    Timekeeping::KeptState kept;
    kept.set = Timekeeping::SetRun{kAt, true, 0, false, true, ""};
    EXPECT_EQ(Timekeeping::Metrics(kept),
              "# HELP rtcsync_last_set_success Whether the set service's last run set the chip (1) or failed (0).\n"
              "# TYPE rtcsync_last_set_success gauge\nrtcsync_last_set_success 1\n"
              "# HELP rtcsync_last_set_run_timestamp_seconds When the set service last ran.\n"
              "# TYPE rtcsync_last_set_run_timestamp_seconds gauge\nrtcsync_last_set_run_timestamp_seconds 1797883066\n"
              "# HELP rtcsync_last_set_recorded Whether the set service's last run left its set in the drift history "
              "(1) or could not (0).\n"
              "# TYPE rtcsync_last_set_recorded gauge\nrtcsync_last_set_recorded 1\n"
              "# HELP rtcsync_oscillator_stopped Whether the chip lost power (its oscillator-stop flag found set) "
              "since its coin cell was last said replaced.\n"
              "# TYPE rtcsync_oscillator_stopped gauge\nrtcsync_oscillator_stopped 0\n");
}

// Our own set clears the flag the restore found set: the loss it kept still
// counts; a flag on a chip rtcsync never set is the factory's, and none.
TEST(StatusMetrics, APowerLossFoundAtBootOutlivesOurSet) {
    Timekeeping::KeptState kept;
    kept.restore = Timekeeping::RestoreRecord{kAt, Timekeeping::RestoreResult::Refused, 0, 0, true, "line"};
    kept.set = Timekeeping::SetRun{kAt + minutes(1), true, 0, false, true, ""};
    const struct {
        const char* name;
        std::optional<Timekeeping::PowerLoss> power;
        std::optional<bool> restoreFound;
        const char* stopped;
    } cases[] = {
        {"kept", Timekeeping::PowerLoss{kAt, "b1", 5}, true, "rtcsync_oscillator_stopped 1\n"},
        {"not kept: the restore found a new chip's", std::nullopt, true, "rtcsync_oscillator_stopped 0\n"},
        {"a later boot found it clear", std::nullopt, false, "rtcsync_oscillator_stopped 0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        kept.power = c.power;
        kept.powerAt = kAt;
        kept.restore->oscillatorStopped = c.restoreFound;
        const std::string text = Timekeeping::Metrics(kept);
        EXPECT_NE(text.find(c.stopped), std::string::npos) << text;
        EXPECT_EQ(text.find("rtcsync_power_lost_timestamp_seconds 1797883066\n") != std::string::npos,
                  c.power.has_value())
            << text;
    }
}

TEST(StatusRecords, APowerLossReadsBackAndIsPlacedByItsBoot) {
    const Timekeeping::PowerLoss loss{kAt, "4c1d", 7'000'000'000};
    const std::string text = Timekeeping::FormatPowerLoss(loss);
    EXPECT_EQ(text, "# rtcsync power loss, version 2\n2026-12-21T19:57:46Z 4c1d 7000000000\n");
    const auto back = Timekeeping::ParsePowerLoss(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(Timekeeping::FormatPowerLoss(*back), text);
    for (const char* bad : {"# rtcsync power loss, version 1\n2026-12-21T19:57:46Z 4c1d -1\n",
                            "# rtcsync power loss, version 1\n2026-12-21T19:57:46Z 4c1d 7x\n",
                            "# rtcsync power loss, version 1\n2026-12-21T19:57:46Z 4c1d\n",
                            // A boot-time clock no boot reaches, which would overflow its placing.
                            "# rtcsync power loss, version 1\n2026-12-21T19:57:46Z 4c1d 9223372036854775807\n"}) {
        EXPECT_FALSE(Timekeeping::ParsePowerLoss(bad)) << bad;
    }
    // Found on a boot clock a year off: in the same boot a synchronised clock places it by the boot-time clock.
    const nanoseconds realtimeMinusBoot = (kAt + days(365)).time_since_epoch();
    EXPECT_EQ(Timekeeping::PowerLossAt(loss, "4c1d", realtimeMinusBoot), kAt + days(365) + seconds(7));
    EXPECT_EQ(Timekeeping::PowerLossAt(loss, "other", realtimeMinusBoot), kAt);
    EXPECT_EQ(Timekeeping::PowerLossAt(loss, "4c1d", std::nullopt), kAt);
    // Found on a clock nobody could trust: no time until that boot's clock is right, and none in another boot.
    const Timekeeping::PowerLoss unknown{std::nullopt, "4c1d", 7'000'000'000};
    const auto read = Timekeeping::ParsePowerLoss(Timekeeping::FormatPowerLoss(unknown));
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->at);
    EXPECT_FALSE(Timekeeping::PowerLossAt(*read, "other", realtimeMinusBoot));
    EXPECT_EQ(Timekeeping::PowerLossAt(*read, "4c1d", realtimeMinusBoot), kAt + days(365) + seconds(7));
    EXPECT_FALSE(Timekeeping::ParsePowerLoss("# rtcsync power loss, version 1\n- 4c1d 7000000000\n"))
        << "version 1 always had a stamp";
}

TEST(StatusMetrics, NumbersReadBackExactly) {
    EXPECT_EQ(Timekeeping::NumberText(415802481.723), "415802481.723");
    EXPECT_EQ(Timekeeping::NumberText(1797883066), "1797883066");
    EXPECT_EQ(Timekeeping::NumberText(4.00007e-05), "4.00007e-05");
    EXPECT_EQ(Timekeeping::NumberText(-0.0), "0");
    EXPECT_EQ(Timekeeping::NumberText(-3.4558), "-3.4558");
}

} // namespace
