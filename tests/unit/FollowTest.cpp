// What a reading of the chip lets the follower do, the record it keeps, and
// the sample chronyd reads.
#include "timekeeping/Follow.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>

namespace {

using namespace std::chrono;
using namespace Timekeeping;

// A good reading: the chip ticked, 200 ms ahead of the system clock, read to 1 ms.
FollowReading Good() {
    FollowReading r;
    r.validity = Chip::Validity::Valid;
    r.ticked = true;
    r.bracket = milliseconds(1);
    r.chipLead = milliseconds(200);
    r.bootAt = hours(10);
    r.chipMinusBoot = seconds(2'000'000'000);
    r.mark = 0x123456;
    r.realMinusBoot = seconds(1'999'999'000);
    return r;
}

// The anchor a reading span before r left, the chip having moved by moved against the boot-time clock since,
// and the system clock by stepped more than the offset handed then.
FollowAnchor Before(const FollowReading& r, nanoseconds span, nanoseconds moved, std::uint32_t mark = 0x123456,
                    nanoseconds stepped = {}, nanoseconds handed = milliseconds(300)) {
    return {r.chipMinusBoot - moved, r.bootAt - span, mark, r.realMinusBoot - handed - stepped, handed};
}

TEST(Follow, JudgesEachReading) {
    const seconds every = kFollowEvery;
    // Over one interval: the kernel's largest frequency correction, and with it and the 300 ms handed,
    // both crystals' worst drift, which also moves the boot-time clock.
    const auto kernel = duration_cast<nanoseconds>(duration<double>(every) * (kKernelMaxPpm / 1e6));
    const auto drift = duration_cast<nanoseconds>(duration<double>(every) * ((kMaxPpm + kCrystalPpm) / 1e6)) + kernel +
                       milliseconds(300);
    const struct {
        const char* name;
        void (*change)(FollowReading&);
        std::optional<FollowAnchor> anchor;
        FollowRefusal refusal;
        nanoseconds offset;
    } cases[] = {
        {"good, first reading", [](FollowReading&) {}, std::nullopt, FollowRefusal::None, milliseconds(200)},
        {"good, drift taken off", [](FollowReading& r) { r.expectedLead = milliseconds(150); }, std::nullopt,
         FollowRefusal::None, milliseconds(50)},
        {"system clock ahead", [](FollowReading& r) { r.chipLead = milliseconds(-2'900); }, std::nullopt,
         FollowRefusal::None, milliseconds(-2'900)},
        {"drifted within the crystals' worst, the loop's slew with it", [](FollowReading&) {},
         Before(Good(), every, drift), FollowRefusal::None, milliseconds(200)},
        {"drifted back as far", [](FollowReading&) {}, Before(Good(), every, -drift), FollowRefusal::None,
         milliseconds(200)},
        {"set by rtcsync since, its mark the history's", [](FollowReading& r) { r.markOfLastSet = true; },
         Before(Good(), every, seconds(5), 0x654321), FollowRefusal::None, milliseconds(200)},
        {"lost power", [](FollowReading& r) { r.stopped = true; }, std::nullopt, FollowRefusal::PowerLost, {}},
        {"halted",
         [](FollowReading& r) { r.validity = Chip::Validity::Halted; },
         std::nullopt,
         FollowRefusal::NotATime,
         {}},
        {"no tick", [](FollowReading& r) { r.ticked = false; }, std::nullopt, FollowRefusal::NoTick, {}},
        {"tick known to 10 ms", [](FollowReading& r) { r.bracket = milliseconds(10); }, std::nullopt,
         FollowRefusal::None, milliseconds(200)},
        {"tick known to 11 ms only",
         [](FollowReading& r) { r.bracket = milliseconds(11); },
         std::nullopt,
         FollowRefusal::Unsure,
         {}},
        // The 50 ms a reading's own delays may add, pinned at both sides of it.
        {"drifted so and by 49 ms more", [](FollowReading&) {}, Before(Good(), every, drift + milliseconds(49)),
         FollowRefusal::None, milliseconds(200)},
        {"drifted back so and by 49 ms more", [](FollowReading&) {}, Before(Good(), every, -drift - milliseconds(49)),
         FollowRefusal::None, milliseconds(200)},
        {"jumped ahead",
         [](FollowReading&) {},
         Before(Good(), every, drift + milliseconds(51)),
         FollowRefusal::Jumped,
         {}},
        {"jumped back",
         [](FollowReading&) {},
         Before(Good(), every, -drift - milliseconds(51)),
         FollowRefusal::Jumped,
         {}},
        {"set by another hand",
         [](FollowReading&) {},
         Before(Good(), every, {}, 0x654321),
         FollowRefusal::SetByHand,
         {}},
        {"the system clock moved by the offset handed and the kernel's most", [](FollowReading&) {},
         Before(Good(), every, {}, 0x123456, kernel), FollowRefusal::None, milliseconds(200)},
        {"and by 49 ms more", [](FollowReading&) {}, Before(Good(), every, {}, 0x123456, kernel + milliseconds(49)),
         FollowRefusal::None, milliseconds(200)},
        {"back by as much (the 300 ms handed undone, and more)", [](FollowReading&) {},
         Before(Good(), every, {}, 0x123456, -kernel - milliseconds(649)), FollowRefusal::None, milliseconds(200)},
        {"the system clock stepped ahead",
         [](FollowReading&) {},
         Before(Good(), every, {}, 0x123456, kernel + milliseconds(51)),
         FollowRefusal::Stepped,
         {}},
        {"the system clock stepped back",
         [](FollowReading&) {},
         Before(Good(), every, {}, 0x123456, -kernel - milliseconds(651)),
         FollowRefusal::Stepped,
         {}},
        {"chronyd slewed the clock and the boot-time clock faster than the kernel's loop",
         [](FollowReading& r) { r.toChrony = true; }, Before(Good(), every, seconds(2), 0x123456, seconds(-2)),
         FollowRefusal::None, milliseconds(200)},
        {"set by another hand, chronyd keeping the clock",
         [](FollowReading& r) { r.toChrony = true; },
         Before(Good(), every, {}, 0x654321),
         FollowRefusal::SetByHand,
         {}},
        {"3.1 s ahead",
         [](FollowReading& r) { r.chipLead = milliseconds(3'100); },
         std::nullopt,
         FollowRefusal::TooFar,
         {}},
        {"3.1 s behind once corrected",
         [](FollowReading& r) { r.expectedLead = milliseconds(3'300); },
         std::nullopt,
         FollowRefusal::TooFar,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FollowReading reading = Good();
        c.change(reading);
        const FollowVerdict verdict = JudgeReading(reading, c.anchor);
        EXPECT_EQ(verdict.refusal, c.refusal);
        EXPECT_EQ(verdict.offset, c.offset);
        EXPECT_EQ(verdict.why.empty(), c.refusal == FollowRefusal::None) << verdict.why;
    }
}

TEST(Follow, SaysWhyInWords) {
    FollowReading far = Good();
    far.chipLead = seconds(5);
    EXPECT_EQ(JudgeReading(far, std::nullopt).why, "the clock chip's corrected time is 5000.0 ms ahead of the system "
                                                   "clock, more than following slews (3.0 s); both are "
                                                   "left as they are: set the chip from a synchronised clock");
    EXPECT_EQ(JudgeReading(Good(), Before(Good(), minutes(4), seconds(-2))).why,
              "the clock chip's time jumped 2000.0 ms back since it was last read 4 min ago, more than any drift (it "
              "was set by another "
              "hand); the system clock is left to run on its own");
}

TEST(Follow, RecordReadsBackAndRefusesWhatItDidNotWrite) {
    FollowRecord record;
    record.at = sys_days{year{2031} / 5 / 6} + hours(7);
    record.mode = FollowMode::Following;
    record.offsetSeconds = -0.000125;
    record.frequencyPpm = 12.5;
    record.anchor = FollowAnchor{nanoseconds(-42), nanoseconds(7), 0xABCDEF, nanoseconds(-9), milliseconds(-3)};
    record.line = "the system clock follows the clock chip";
    const std::string text = FormatFollow(record);
    const auto back = ParseFollow(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->at, record.at);
    EXPECT_EQ(back->mode, record.mode);
    EXPECT_EQ(back->refusal, FollowRefusal::None);
    EXPECT_EQ(back->offsetSeconds, record.offsetSeconds);
    EXPECT_EQ(back->frequencyPpm, record.frequencyPpm);
    ASSERT_TRUE(back->anchor.has_value());
    EXPECT_EQ(back->anchor->chipMinusBoot, nanoseconds(-42));
    EXPECT_EQ(back->anchor->mark, 0xABCDEFU);
    EXPECT_EQ(back->anchor->realMinusBoot, nanoseconds(-9));
    EXPECT_EQ(back->anchor->handed, milliseconds(-3));
    EXPECT_EQ(back->line, record.line);

    FollowRecord refused = record;
    refused.mode = FollowMode::Refused;
    refused.refusal = FollowRefusal::Jumped;
    refused.anchor.reset();
    const auto again = ParseFollow(FormatFollow(refused));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->refusal, FollowRefusal::Jumped);
    EXPECT_FALSE(again->anchor.has_value());

    const std::string fields = text.substr(text.find('\n') + 1);
    for (const std::string& bad :
         {text.substr(0, text.size() - 1), "# rtcsync follow, version 2\n" + fields, text + "more\n",
          text.substr(0, text.find(" following ")) + " leading" + text.substr(text.find(" following ") + 10),
          text.substr(0, text.find(" 11259375")) + " 16777216" + text.substr(text.find(" 11259375") + 9)}) {
        EXPECT_FALSE(ParseFollow(bad).has_value()) << bad;
    }
}

// The loop's time constant as NTP clients choose it for their poll, for the intervals allowed.
TEST(Follow, IntervalsAndTheirTimeConstants) {
    EXPECT_EQ(TimeConstantFor(seconds(16)), 0);
    EXPECT_EQ(TimeConstantFor(kFollowEvery), 4);
    EXPECT_EQ(TimeConstantFor(seconds(1024)), 6);
    for (const long long s : {16, 32, 64, 128, 256, 512, 1024}) EXPECT_TRUE(IsFollowInterval(seconds(s))) << s;
    for (const long long s : {0, 8, 15, 17, 100, 2048}) EXPECT_FALSE(IsFollowInterval(seconds(s))) << s;
}

// The loop through a run of outcomes, each reading 2 ms from the chip: the
// first two readings 16 s apart, then twice as far apart while followed, up
// to every (chronyd's poll when offered); any reading not followed starts
// them over, and the reading after one, handed as phase alone, comes as
// soon.
TEST(FollowLoop, IntervalsFollowTheOutcomes) {
    using O = FollowOutcome;
    const struct {
        const char* name;
        std::vector<O> outcomes;
        std::vector<long long> intervals; // after each
    } cases[] = {
        {"handed",
         {O::Handed, O::Handed, O::Handed, O::Handed, O::Handed, O::Handed, O::Handed},
         {16, 32, 64, 128, 256, 256, 256}},
        {"offered to chronyd", {O::Offered, O::Offered, O::Offered, O::Offered, O::Offered}, {16, 32, 64, 64, 64}},
        {"a refusal starts over",
         {O::Handed, O::Handed, O::Handed, O::Refused, O::Handed, O::Handed, O::Handed},
         {16, 32, 64, 16, 16, 32, 64}},
        {"another program starts over",
         {O::Handed, O::Handed, O::LeftToAnother, O::Handed, O::Handed},
         {16, 32, 16, 16, 32}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FollowLoop loop;
        EXPECT_EQ(loop.interval, kFollowFirst);
        FollowReading near = Good();
        near.chipLead = milliseconds(2);
        for (std::size_t i = 0; i < c.outcomes.size(); ++i) {
            const FollowStep step = StepFollow(near, loop);
            AdvanceFollow(loop, near, step, c.outcomes[i], kFollowEvery);
            EXPECT_EQ(loop.interval, seconds(c.intervals[i])) << "after reading " << i;
        }
    }
}

// Each step hands the offset at the time constant of the interval it ends
// and anchors the next reading where the offset handed moves the clock. It
// holds the frequency where the offset is one of phase: the first reading,
// one no frequency builds in its interval, or one half of which the kernel
// may still be taking out of the reading before; and then the next reading
// comes as soon.
TEST(FollowLoop, StepsHandTheOffsetAndAnchorTheNext) {
    FollowLoop loop;
    FollowStep step = StepFollow(Good(), loop);
    EXPECT_EQ(step.verdict.refusal, FollowRefusal::None);
    EXPECT_EQ(step.handed, milliseconds(200));
    EXPECT_EQ(step.timeConstant, 0);
    EXPECT_TRUE(step.holdFrequency) << "nothing learned before the first";
    AdvanceFollow(loop, Good(), step, FollowOutcome::Handed, kFollowEvery);
    ASSERT_TRUE(loop.anchor);
    EXPECT_EQ(loop.anchor->handed, milliseconds(200));
    // 16 s on, the kernel slewed the 200 ms handed: the system clock moved that much against the boot-time clock.
    FollowReading next = Good();
    next.bootAt += seconds(16);
    next.realMinusBoot += milliseconds(200);
    next.chipLead = milliseconds(2);
    step = StepFollow(next, loop);
    EXPECT_EQ(step.verdict.refusal, FollowRefusal::None) << step.verdict.why;
    EXPECT_EQ(step.timeConstant, 0);
    EXPECT_TRUE(step.holdFrequency) << "up to 3.7 ms of the 200 ms handed may be left in these 2 ms";
    AdvanceFollow(loop, next, step, FollowOutcome::Handed, kFollowEvery);
    EXPECT_EQ(loop.interval, seconds(16));
    // 16 s on, 1.5 ms from the chip, no more than 0.04 ms of it left from the 2 ms: the frequency learns.
    next.bootAt += seconds(16);
    next.realMinusBoot += milliseconds(2);
    next.chipLead = microseconds(1'500);
    step = StepFollow(next, loop);
    EXPECT_FALSE(step.holdFrequency);
    AdvanceFollow(loop, next, step, FollowOutcome::Handed, kFollowEvery);
    EXPECT_EQ(loop.interval, seconds(32));
    // 32 s on, at the time constant of that interval; and 17 ms, more than 500 ppm builds in 32 s, is phase.
    next.bootAt += seconds(32);
    next.realMinusBoot += microseconds(1'500);
    next.chipLead = milliseconds(3);
    EXPECT_EQ(StepFollow(next, loop).timeConstant, 1);
    EXPECT_FALSE(StepFollow(next, loop).holdFrequency);
    next.chipLead = milliseconds(17);
    EXPECT_TRUE(StepFollow(next, loop).holdFrequency);
    // Handed no more than the kernel's MAXPHASE at once.
    FollowReading far = Good();
    far.chipLead = milliseconds(2'900);
    EXPECT_EQ(StepFollow(far, FollowLoop{}).handed, milliseconds(500));
    // Offered to chronyd, nothing is handed to the kernel.
    FollowReading offered = Good();
    offered.toChrony = true;
    EXPECT_EQ(StepFollow(offered, FollowLoop{}).handed, nanoseconds::zero());
}

template <typename T>
T At(const std::vector<std::byte>& bytes, std::size_t at) {
    T value{};
    std::memcpy(&value, bytes.data() + at, sizeof value);
    return value;
}

// chronyd drops a sample of any other length, or with another magic.
TEST(Follow, ChronySampleHasTheLayoutChronydReads) {
    const auto at = sys_time<nanoseconds>(sys_days{year{2030} / 1 / 2}) + microseconds(123'456) + nanoseconds(789);
    const long long sec = duration_cast<seconds>(at.time_since_epoch()).count();
    const auto wide = ChronySample(at, milliseconds(-250), 8);
    ASSERT_EQ(wide.size(), 40U);
    EXPECT_EQ(At<std::int64_t>(wide, 0), sec);
    EXPECT_EQ(At<std::int64_t>(wide, 8), 123'456);
    EXPECT_EQ(At<double>(wide, 16), -0.25);
    EXPECT_EQ(At<int>(wide, 24), 0); // no pulse
    EXPECT_EQ(At<int>(wide, 28), 0); // no leap second
    EXPECT_EQ(At<int>(wide, 36), 0x534f434b);

    const auto narrow = ChronySample(at, milliseconds(-250), 4);
    ASSERT_EQ(narrow.size(), 32U);
    EXPECT_EQ(At<std::int32_t>(narrow, 0), sec);
    EXPECT_EQ(At<std::int32_t>(narrow, 4), 123'456);
    EXPECT_EQ(At<double>(narrow, 8), -0.25);
    EXPECT_EQ(At<int>(narrow, 28), 0x534f434b);

    // Past 2038 a 32-bit field cannot hold the time: the 64-bit form, which chronyd reads where it can.
    const auto late = ChronySample(sys_time<nanoseconds>(sys_days{year{2040} / 1 / 1}), {}, 4);
    EXPECT_EQ(late.size(), 40U);
}

} // namespace
