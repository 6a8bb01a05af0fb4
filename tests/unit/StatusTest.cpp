// The restore's and the set service's records, and the metrics they give.
#include "rtc/Status.h"

#include <gtest/gtest.h>

#include <chrono>

namespace {

using namespace std::chrono;

constexpr sys_seconds kAt = sys_days{year{2026} / 12 / 21} + hours(19) + minutes(57) + seconds(46);

TEST(StatusRecords, ReadBackWhatTheyWrite) {
    const Rtc::RestoreRecord restore{kAt, Rtc::RestoreResult::Set, 1.83, -9.59, false, "rtcsync-restore: system clock set"};
    const std::string text = Rtc::FormatRestore(restore);
    EXPECT_EQ(text, "# rtcsync restore, version 1\n2026-12-21T19:57:46Z set 1.83 -9.59 0\nrtcsync-restore: system clock set\n");
    const auto back = Rtc::ParseRestore(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(Rtc::FormatRestore(*back), text);
    const Rtc::SetRun run{kAt, false, 255, std::nullopt};
    EXPECT_EQ(Rtc::FormatSetRun(run), "# rtcsync set, version 1\n2026-12-21T19:57:46Z failed 255 -\n");
    const auto ran = Rtc::ParseSetRun(Rtc::FormatSetRun(run));
    ASSERT_TRUE(ran);
    EXPECT_FALSE(ran->succeeded);
    EXPECT_EQ(ran->status, 255);
    EXPECT_FALSE(ran->oscillatorStopped);
}

TEST(StatusRecords, RefuseWhatTheyDidNotWrite) {
    const std::string header = "# rtcsync restore, version 1\n";
    for (const std::string& text : {
             std::string(""),
             header + "2026-12-21T19:57:46Z set 1.83 -9.59 0\n",                      // no journal line
             header + "2026-12-21T19:57:46Z maybe 1.83 -9.59 0\nline\n",              // no such result
             header + "2026-12-21T19:57:46Z set nan -9.59 0\nline\n",                 // not a number
             header + "2026-12-21T19:57:46Z set 1e300 -9.59 0\nline\n",               // no step a restore made
             header + "2026-12-21T19:57:46Z set 1.83 -9.59 2\nline\n",                // a flag of 2
             header + "2026-02-30T19:57:46Z set 1.83 -9.59 0\nline\n",                // no such day
             header + "2026-12-21T19:57:46Z set 1.83 -9.59 0\nline\nmore\n",          // a line more
         }) {
        EXPECT_FALSE(Rtc::ParseRestore(text)) << text;
    }
    for (const std::string& text : {std::string("# rtcsync set, version 1\n2026-12-21T19:57:46Z success 2550 0\n"),
                                    std::string("# rtcsync set, version 1\n2026-12-21T19:57:46Z success -1 0\n"),
                                    std::string("# rtcsync set, version 1\n2026-12-21T19:57:46Z done 0 0\n")}) {
        EXPECT_FALSE(Rtc::ParseSetRun(text)) << text;
    }
}

TEST(StatusMetrics, LeaveOutWhatNothingMeasured) {
    EXPECT_EQ(Rtc::Metrics({}, std::nullopt, std::nullopt), "");
    const Rtc::SetRun set{kAt, true, 0, true};
    const std::string text = Rtc::Metrics({}, std::nullopt, set);
    EXPECT_EQ(text, "# HELP rtcsync_last_set_success Whether the set service's last run set the chip (1) or failed (0).\n"
                    "# TYPE rtcsync_last_set_success gauge\nrtcsync_last_set_success 1\n"
                    "# HELP rtcsync_last_set_run_timestamp_seconds When the set service last ran.\n"
                    "# TYPE rtcsync_last_set_run_timestamp_seconds gauge\nrtcsync_last_set_run_timestamp_seconds 1797883066\n"
                    "# HELP rtcsync_oscillator_stopped Whether the chip's oscillator-stop flag was set when last read (1: it lost power).\n"
                    "# TYPE rtcsync_oscillator_stopped gauge\nrtcsync_oscillator_stopped 1\n");
    // The newer of the two readings of the flag counts.
    const Rtc::RestoreRecord restore{kAt + hours(1), Rtc::RestoreResult::Refused, 0, 0, false, "line"};
    EXPECT_EQ(Rtc::NewestOscillatorStopped(restore, set), false);
}

} // namespace
