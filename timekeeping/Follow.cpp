#include "timekeeping/Follow.h"

#include "system/Clock.h"
#include "timekeeping/Number.h"
#include "timekeeping/RecordText.h"
#include "timekeeping/TimeText.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace Timekeeping {

namespace {

using namespace std::chrono;

constexpr std::string_view kFollowHeader = "# rtcsync follow, version 1\n";
constexpr std::array kModes{FollowMode::Following, FollowMode::Chrony, FollowMode::Paused, FollowMode::Refused};
constexpr std::array<const char*, 11> kRefusalNames{"-",          "power-lost", "not-a-time",   "no-tick",
                                                    "unsure",     "jumped",     "set-by-hand",  "too-far",
                                                    "unreadable", "stepped",    "chrony-socket"};
// A jump smaller than this is lost in the reads that find the ticks.
constexpr milliseconds kJumpSlack{50};
constexpr double kPpm = 1e6;

FollowVerdict Refused(FollowRefusal refusal, std::string why) { return {refusal, nanoseconds::zero(), std::move(why)}; }

// Whether moved lies within allowed either way.
bool Within(nanoseconds moved, nanoseconds allowed) { return moved <= allowed && moved >= -allowed; }

// "2000.0 ms back", "0.5 ms ahead".
std::string MovedText(nanoseconds moved) {
    return MagnitudeText(moved) + (moved < nanoseconds::zero() ? " back" : " ahead");
}

// Whether the system clock moved against the boot-time clock, which the
// kernel's loop slews with it, by more than the offset handed and the
// kernel's largest frequency correction since anchor: only a step does.
std::optional<FollowVerdict> Stepped(const FollowReading& reading, const FollowAnchor& anchor) {
    const nanoseconds moved = reading.realMinusBoot - anchor.realMinusBoot;
    const duration<double> since = reading.bootAt - anchor.bootAt;
    const auto allowed = abs(anchor.handed) + duration_cast<nanoseconds>(since * (kKernelMaxPpm / kPpm)) + kJumpSlack;
    if (Within(moved, allowed)) return std::nullopt;
    return Refused(FollowRefusal::Stepped,
                   "the system clock was stepped " + MovedText(moved) +
                       " by another program since the chip was last read; it is left as it is (restart "
                       "rtcsync-follow to follow the chip from the clock as it is now)");
}

// Whether the chip moved against the boot-time clock by more than both
// crystals could drift since anchor, and the kernel's loop move the
// boot-time clock (it slews it with the system clock: by the offset handed,
// and by its frequency correction).
// markOnly: only the mark counts.
std::optional<FollowVerdict> Moved(const FollowReading& reading, const FollowAnchor& anchor, bool markOnly) {
    if (reading.mark != anchor.mark) {
        if (reading.markOfLastSet) return std::nullopt;
        return Refused(FollowRefusal::SetByHand,
                       "the clock chip was set by another hand since it was last read (it no longer carries the "
                       "mark of rtcsync's last set); the system clock is left to run on its own until "
                       "the chip is set again from a synchronised clock");
    }
    if (markOnly) return std::nullopt;
    const nanoseconds moved = reading.chipMinusBoot - anchor.chipMinusBoot;
    const duration<double> since = reading.bootAt - anchor.bootAt;
    const auto allowed = duration_cast<nanoseconds>(since * ((kMaxPpm + kCrystalPpm + kKernelMaxPpm) / kPpm)) +
                         abs(anchor.handed) + kJumpSlack;
    if (Within(moved, allowed)) return std::nullopt;
    return Refused(FollowRefusal::Jumped, "the clock chip's time jumped " + MovedText(moved) +
                                              " since it was last read " + SpanText(since.count() * 1000) +
                                              " ago, more than any drift (it was set by another "
                                              "hand); the system clock is left to run on its own");
}

// What the next reading is held against.
FollowAnchor AnchorOf(const FollowReading& r, nanoseconds handed) {
    return {r.chipMinusBoot, r.bootAt, r.mark, r.realMinusBoot, handed};
}

} // namespace

std::string MagnitudeText(nanoseconds span) {
    span = abs(span);
    if (span < seconds(10)) return TenthsOfMsText(span) + " ms";
    return SpanText(duration<double, std::milli>(span).count());
}

bool IsFollowInterval(seconds every) {
    for (seconds allowed{16}; allowed <= seconds(1024); allowed *= 2) {
        if (every == allowed) return true;
    }
    return false;
}

seconds NextInterval(seconds now, seconds every, bool followed) {
    return followed ? std::min(now * 2, every) : std::min(kFollowFirst, every);
}

int TimeConstantFor(seconds every) {
    int log2 = 0;
    for (auto s = every.count(); s > 1; s /= 2) ++log2;
    return log2 - 4;
}

const char* FollowModeName(FollowMode mode) {
    switch (mode) {
        case FollowMode::Following: return "following";
        case FollowMode::Chrony: return "chrony";
        case FollowMode::Paused: return "paused";
        case FollowMode::Refused: return "refused";
    }
    return "refused";
}

FollowVerdict JudgeReading(const FollowReading& r, const std::optional<FollowAnchor>& anchor) {
    if (r.stopped) {
        return Refused(FollowRefusal::PowerLost,
                       "the clock chip lost power (its oscillator-stop flag is set), so its time is not to be "
                       "trusted; the system clock is left to run on its own");
    }
    if (r.validity != Chip::Validity::Valid) {
        return Refused(FollowRefusal::NotATime,
                       std::string(Chip::WhyNotATime(r.validity)) + "; the system clock is left to run on its own");
    }
    if (!r.ticked) {
        return Refused(FollowRefusal::NoTick,
                       "the clock chip's seconds did not change on time, so it is not running; the system clock "
                       "is left to run on its own");
    }
    if (r.bracket > kFollowBracket) {
        return Refused(FollowRefusal::Unsure,
                       "the chip's tick was found to within " + MagnitudeText(r.bracket) + " only, more than the " +
                           MagnitudeText(kFollowBracket) +
                           " a reading needs (the program was held up); this reading is left out");
    }
    if (anchor) {
        if (auto moved = Moved(r, *anchor, r.toChrony)) return *moved;
        if (auto stepped = r.toChrony ? std::nullopt : Stepped(r, *anchor)) return *stepped;
    }
    const nanoseconds offset = r.chipLead - r.expectedLead;
    if (!Within(offset, kFollowLimit)) {
        return Refused(FollowRefusal::TooFar,
                       "the clock chip's corrected time is " + MagnitudeText(offset) +
                           (offset < nanoseconds::zero() ? " behind" : " ahead of") +
                           " the system clock, more than following slews (" + SecondsText(kFollowLimit) +
                           "); both are left as they are: set the chip from a synchronised clock");
    }
    return {FollowRefusal::None, offset, ""};
}

FollowStep StepFollow(const FollowReading& reading, const FollowLoop& loop) {
    FollowStep step;
    step.verdict = JudgeReading(reading, loop.anchor);
    if (step.verdict.refusal != FollowRefusal::None || reading.toChrony) return step;
    step.handed = std::clamp(step.verdict.offset, -Sys::kMaxSlew, Sys::kMaxSlew);
    step.timeConstant = TimeConstantFor(loop.interval);
    // An offset of phase, not of frequency, goes to the kernel with its frequency held: fed to the frequency, it
    // would swing the clock past the chip. Such is one past what the kernel's widest frequency builds over the
    // interval (a start far from the chip, or what the kernel's limit kept it from taking last time), and one
    // half of which may be what the kernel has not yet taken out of the reading before: at the time constant an
    // interval asks, at most e^-4 of an offset is left by the next reading.
    const auto phaseOnly = duration_cast<nanoseconds>(duration<double>(loop.interval) * (kKernelMaxPpm / kPpm));
    const double leftByNext = std::exp(-4.0);
    const double left = loop.anchor ? std::abs(duration<double>(loop.anchor->handed).count()) * leftByNext : 0;
    const bool mostlyLeft = left > std::abs(duration<double>(step.verdict.offset).count()) / 2;
    step.holdFrequency = !loop.continues || mostlyLeft || !Within(step.verdict.offset, phaseOnly);
    return step;
}

void AdvanceFollow(FollowLoop& loop, const FollowReading& reading, const FollowStep& step, FollowOutcome outcome,
                   seconds every) {
    const bool followed = outcome == FollowOutcome::Handed || outcome == FollowOutcome::Offered;
    // A reading with none before it to be held against starts the readings: the next comes at the first interval.
    const bool heldAgainstOne = loop.anchor.has_value();
    if (followed) loop.anchor = AnchorOf(reading, outcome == FollowOutcome::Handed ? step.handed : nanoseconds::zero());
    if (outcome == FollowOutcome::LeftToAnother) loop.anchor.reset();
    loop.continues = outcome == FollowOutcome::Handed;
    const seconds upTo = outcome == FollowOutcome::Offered ? std::min(every, kChronyEvery) : every;
    // A reading handed as phase alone taught the loop no frequency: the next comes as soon.
    if (outcome == FollowOutcome::Handed && step.holdFrequency && heldAgainstOne) return;
    loop.interval = NextInterval(loop.interval, upTo, followed && heldAgainstOne);
}

std::string FormatFollow(const FollowRecord& r) {
    const auto& a = r.anchor;
    const std::string anchor = a ? std::to_string(a->chipMinusBoot.count()) + " " + std::to_string(a->bootAt.count()) +
                                       " " + std::to_string(a->mark) + " " + std::to_string(a->realMinusBoot.count()) +
                                       " " + std::to_string(a->handed.count())
                                 : "- - - - -";
    return std::string(kFollowHeader) + IsoText(r.at) + " " + FollowModeName(r.mode) + " " +
           kRefusalNames[static_cast<std::size_t>(r.refusal)] + " " + NumberText(r.offsetSeconds) + " " +
           NumberText(r.frequencyPpm) + " " + anchor + "\n" + r.line + "\n";
}

namespace {

// The anchor's five fields, or all five "-".
bool ParseAnchor(const std::array<std::string, 5>& f, std::optional<FollowAnchor>& anchor) {
    if (std::all_of(f.begin(), f.end(), [](const std::string& w) { return w == "-"; })) return true;
    constexpr long long kMax = std::numeric_limits<long long>::max() / 2;
    constexpr long long kMaxHanded = 1'000'000'000;
    const auto chipNs = ParseNumber(f[0], -kMax, kMax);
    const auto bootNs = ParseNumber(f[1], 0LL, kMax);
    const auto marked = ParseNumber(f[2], 0U, 0xFFFFFFU);
    const auto realNs = ParseNumber(f[3], -kMax, kMax);
    const auto handedNs = ParseNumber(f[4], -kMaxHanded, kMaxHanded);
    if (!chipNs || !bootNs || !marked || !realNs || !handedNs) return false;
    anchor =
        FollowAnchor{nanoseconds(*chipNs), nanoseconds(*bootNs), *marked, nanoseconds(*realNs), nanoseconds(*handedNs)};
    return true;
}

} // namespace

std::optional<FollowRecord> ParseFollow(std::string_view text) {
    const auto lines = RecordLines(text, kFollowHeader, 2);
    const auto fields = lines ? RecordFields((*lines)[0], 10) : std::nullopt;
    if (!fields) return std::nullopt;
    const std::string& at = (*fields)[0];
    const std::string& mode = (*fields)[1];
    const std::string& refusal = (*fields)[2];
    const std::string& offset = (*fields)[3];
    const std::string& frequency = (*fields)[4];
    const std::array<std::string, 5> anchor{(*fields)[5], (*fields)[6], (*fields)[7], (*fields)[8], (*fields)[9]};
    FollowRecord record;
    const auto when = ParseIsoText(at);
    const auto offsetSeconds = ParseNumber(offset, -1e9, 1e9);
    const auto ppm = ParseNumber(frequency, -1e4, 1e4);
    bool named = false, reason = false;
    for (const FollowMode m : kModes) {
        if (mode == FollowModeName(m)) {
            record.mode = m;
            named = true;
        }
    }
    for (std::size_t i = 0; i < kRefusalNames.size(); ++i) {
        if (refusal == kRefusalNames[i]) {
            record.refusal = static_cast<FollowRefusal>(i);
            reason = true;
        }
    }
    if (!when || !offsetSeconds || !ppm || !named || !reason || !ParseAnchor(anchor, record.anchor))
        return std::nullopt;
    record.at = *when;
    record.offsetSeconds = *offsetSeconds;
    record.frequencyPpm = *ppm;
    record.line = (*lines)[1];
    return record;
}

namespace {

template <typename T>
void Put(std::vector<std::byte>& bytes, std::size_t at, T value) {
    std::memcpy(bytes.data() + at, &value, sizeof value);
}

} // namespace

std::vector<std::byte> ChronySample(sys_time<nanoseconds> at, nanoseconds offset, std::size_t wordBytes) {
    constexpr int kMagic = 0x534f434b;
    const auto seconds = floor<std::chrono::seconds>(at);
    const long long sec = seconds.time_since_epoch().count();
    const long long usec = duration_cast<microseconds>(at - seconds).count();
    const bool narrow = wordBytes == sizeof(std::int32_t) && sec <= std::numeric_limits<std::int32_t>::max();
    const std::size_t field = narrow ? sizeof(std::int32_t) : sizeof(std::int64_t);
    std::vector<std::byte> bytes(2 * field + sizeof(double) + 4 * sizeof(int));
    if (narrow) {
        Put(bytes, 0, static_cast<std::int32_t>(sec));
        Put(bytes, field, static_cast<std::int32_t>(usec));
    } else {
        Put(bytes, 0, static_cast<std::int64_t>(sec));
        Put(bytes, field, static_cast<std::int64_t>(usec));
    }
    const std::size_t rest = 2 * field;
    Put(bytes, rest, duration<double>(offset).count());
    // pulse 0, leap 0, padding 0: the vector starts zeroed.
    Put(bytes, rest + sizeof(double) + 3 * sizeof(int), kMagic);
    return bytes;
}

} // namespace Timekeeping
