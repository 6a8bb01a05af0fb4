#include "timekeeping/Drift.h"

#include "chip/Registers.h"
#include "timekeeping/Number.h"
#include "timekeeping/TimeText.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace Timekeeping {

namespace {

using namespace std::chrono;

constexpr std::string_view kHeader = "# rtcsync drift history, version 5";
// Version 4 knew no aging offset, and version 3 no spells out of reach.
constexpr std::string_view kHeaderWithoutAging = "# rtcsync drift history, version 4";
constexpr std::string_view kHeaderWithoutAway = "# rtcsync drift history, version 3";
// Version 1 had no failed sets, and neither judged the chip: their records read as unjudged.
constexpr std::array kHeadersWithoutChip{std::string_view{"# rtcsync drift history, version 2"},
                                         std::string_view{"# rtcsync drift history, version 1"}};
constexpr std::string_view kColumns =
    "# measured (UTC)     offset ms  after set ms  stepped  system minus boot-time clock (ns)  chip  aging  trim  "
    "celsius";
constexpr std::array<std::string_view, 6> kSeenNames{"-", "own", "other", "hand", "driver", "unread"};
// A step the kernel makes is whole; slewing never moves the two clocks apart.
constexpr nanoseconds kStepLimit = milliseconds(10);
// A millisecond of measuring error over a shorter interval would be over 0.5 ppm.
constexpr seconds kShortestInterval = minutes(30);
// Enough to ride out a bad hour, few enough to follow a module that ages.
constexpr std::size_t kEstimateIntervals = 48;
constexpr double kMsPerSecond = 1000;
constexpr double kPpm = 1e6;
constexpr double kSecondsPerDay = 86400;
// Beyond what a chip of 2000 to 2099 and a system clock could differ by, and
// within what the arithmetic below can hold.
constexpr double kMaxRecordMs = 1e13;
constexpr long long kMaxApartNs = 1LL << 62;
// Beyond the measuring's noise and a set's residue: a correction this much
// worse than none is no drift of the chip's.
constexpr double kHandMarginMs = 250;
// After a spell out of reach, the chip is proven untouched only this near
// where its drift puts it (a rate that far off, and the measuring's noise),
// and at least this much nearer there than to the clock.
constexpr double kUntouchedPpm = 1;
constexpr double kUntouchedMarginMs = 5;
// The learned step rests on pairs of intervals this many steps apart at least, and on this many pairs.
constexpr int kLearnApart = 4;
constexpr std::size_t kLearnPairs = 12;
// It learns from every counted interval the history keeps.
constexpr std::size_t kLearnIntervals = kHistoryLimit;
// A median's standard error is this much its sample's: sqrt(pi / 2).
constexpr double kMedianError = 1.2533;
// The median absolute deviation of a normal sample is its deviation over this.
constexpr double kMadToDeviation = 1.4826;

std::optional<double> ParseMs(const std::string& text) { return ParseNumber(text, -kMaxRecordMs, kMaxRecordMs); }

std::optional<ChipSeen> ParseSeen(const std::string& text, bool withAway) {
    for (std::size_t i = 0; i < kSeenNames.size(); ++i) {
        const auto seen = static_cast<ChipSeen>(i);
        if (text == kSeenNames[i] && (withAway || !IsAway(seen))) return seen;
    }
    return std::nullopt;
}

// What a version of the file may hold.
struct Form {
    bool withChip = false;
    bool withAway = false;
    bool withAging = false;
};

// The aging columns: an offset in steps, "-" for none, and for a trim "lost".
struct AgingFields {
    std::optional<int> aging;
    std::optional<int> trim;
    bool trimLost = false;
    std::optional<double> celsius;
};

std::optional<int> ParseSteps(const std::string& text) {
    // Written "%+.0f": a fraction's spelling, whole.
    const auto steps = ParseNumber(text, -double{Chip::kAgingLimit}, double{Chip::kAgingLimit});
    if (!steps || *steps != std::round(*steps)) return std::nullopt;
    return static_cast<int>(*steps);
}

// None where a field is not one of its forms; each field's none is "-".
std::optional<AgingFields> ParseAging(const std::string& aging, const std::string& trim, const std::string& celsius) {
    AgingFields fields;
    fields.trimLost = trim == "lost";
    if (aging != "-" && !(fields.aging = ParseSteps(aging))) return std::nullopt;
    if (trim != "-" && !fields.trimLost && !(fields.trim = ParseSteps(trim))) return std::nullopt;
    if (celsius != "-" &&
        !(fields.celsius = ParseNumber(celsius, double{Chip::kLowestCelsius}, double{Chip::kHighestCelsius}))) {
        return std::nullopt;
    }
    return fields;
}

std::optional<DriftRecord> ParseRecord(const std::string& line, Form form) {
    const bool withChip = form.withChip;
    std::istringstream fields(line);
    std::string at, offset, after, stepped, apart, chip = "-", aging = "-", trim = "-", celsius = "-", extra;
    if (!(fields >> at >> offset >> after >> stepped >> apart) || (withChip && !(fields >> chip)) ||
        (form.withAging && !(fields >> aging >> trim >> celsius)) || (fields >> extra)) {
        return std::nullopt;
    }
    const auto agingFields = ParseAging(aging, trim, celsius);
    const auto when = ParseIsoText(at);
    const bool measured = offset != "-";
    const auto chipLeadMs = measured ? ParseMs(offset) : std::nullopt;
    const bool unmeasured = after == "set";
    const bool failed = after == "failed";
    const auto afterMs = after == "-" || unmeasured || failed ? std::optional<double>{} : ParseMs(after);
    const auto apartNs = ParseNumber(apart, -kMaxApartNs, kMaxApartNs);
    const auto seen = ParseSeen(chip, form.withAway);
    // A spell out of reach is neither measured nor set; every other record is one or both.
    const bool away = seen && IsAway(*seen);
    if (!when || !IsRecordTime(*when) || (measured && !chipLeadMs) ||
        (after != "-" && !unmeasured && !failed && !afterMs) || !apartNs || (stepped != "yes" && stepped != "no") ||
        !seen || (away != (!measured && after == "-")) || (!measured && !away && *seen != ChipSeen::Unknown) ||
        !agingFields || (!measured && (agingFields->aging || agingFields->celsius)) ||
        ((agingFields->trim || agingFields->trimLost) && (after == "-" || failed))) {
        return std::nullopt;
    }
    return DriftRecord{*when,
                       chipLeadMs,
                       afterMs,
                       stepped == "yes",
                       *apartNs,
                       unmeasured,
                       failed,
                       *seen,
                       agingFields->aging,
                       agingFields->celsius,
                       agingFields->trim,
                       agingFields->trimLost};
}

std::string AgingText(const DriftRecord& r) {
    return StepsText(r.aging) + " " + (r.trimLost ? "lost" : StepsText(r.trim)) + " " +
           (r.celsius ? Formatted("%.2f", *r.celsius) : "-");
}

std::string AfterText(const DriftRecord& r) {
    if (r.afterMs) return Formatted("%+.3f", *r.afterMs);
    return r.setUnmeasured ? "set" : r.setFailed ? "failed" : "-";
}

double Median(std::vector<double> values) {
    std::ranges::sort(values);
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Why the interval ending at history[i] does not count, or empty if it does.
std::string WhyNotCounted(const DriftHistory& history, std::size_t i) {
    if (i == 0) return "it is the first set in the history";
    if (IsAway(history[i - 1].seen)) return "the chip was out of reach before it";
    if (!history[i - 1].afterMs) return "the set before it was not measured after";
    if (!history[i].chipLeadMs) return "it was not measured before its set";
    if (history[i].stepped) return "the system clock was stepped in it";
    if (history[i].at - history[i - 1].at < kShortestInterval) {
        return "it is shorter than " + std::to_string(kShortestInterval.count() / 60) + " min";
    }
    if (history[i].seen == ChipSeen::Other) {
        return "the chip does not carry the mark of the set before it: another chip, or another board's history, "
               "so a new line of history begins";
    }
    if (history[i].seen == ChipSeen::Hand) return "the chip was set by another hand in it, or its drift changed";
    if (!AgingInForce(history, i)) return "its aging offset is unknown, or changed in it";
    return "";
}

std::string AheadOrBehind(double ms) { return SpanText(std::abs(ms)) + (ms < 0 ? " behind" : " ahead"); }

} // namespace

bool IsRecordTime(sys_seconds at) {
    return at >= sys_days{year{Chip::kYearBase} / January / 1} &&
           at < sys_days{year{Chip::kLastYear + 1} / January / 1};
}

std::string FormatHistory(const DriftHistory& history) {
    std::string text = std::string(kHeader) + "\n" + std::string(kColumns) + "\n";
    for (const DriftRecord& r : history) {
        text += IsoText(r.at) + " " + (r.chipLeadMs ? Formatted("%+.3f", *r.chipLeadMs) : "-") + " " + AfterText(r) +
                " " + (r.stepped ? "yes" : "no") + " " + std::to_string(r.realMinusBootNs) + " " +
                std::string(kSeenNames[static_cast<std::size_t>(r.seen)]) + " " + AgingText(r) + "\n";
    }
    return text;
}

std::optional<DriftHistory> ParseHistory(std::string_view text) {
    const auto starts = [&](std::string_view header) { return text.starts_with(std::string(header) + "\n"); };
    const Form form{starts(kHeader) || starts(kHeaderWithoutAging) || starts(kHeaderWithoutAway),
                    starts(kHeader) || starts(kHeaderWithoutAging), starts(kHeader)};
    if ((!form.withChip && std::ranges::none_of(kHeadersWithoutChip, starts)) || !text.ends_with('\n')) {
        return std::nullopt;
    }
    DriftHistory history;
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with('#')) continue;
        const auto record = ParseRecord(line, form);
        if (!record || (!history.empty() && record->at < history.back().at) || history.size() == kHistoryLimit) {
            return std::nullopt;
        }
        history.push_back(*record);
    }
    return history;
}

bool SteppedBetween(const DriftRecord& before, const DriftRecord& now) {
    const nanoseconds moved{now.realMinusBootNs - before.realMinusBootNs};
    return moved > kStepLimit || moved < -kStepLimit;
}

std::optional<double> IntervalPpm(const DriftHistory& history, std::size_t i) {
    if (i >= history.size() || !WhyNotCounted(history, i).empty()) return std::nullopt;
    const double seconds = duration<double>(history[i].at - history[i - 1].at).count();
    return (*history[i].chipLeadMs - *history[i - 1].afterMs) / kMsPerSecond / seconds * kPpm;
}

std::optional<int> AgingInForce(const DriftHistory& history, std::size_t i) {
    if (i == 0 || i >= history.size() || history[i - 1].trimLost) return std::nullopt;
    const int left = history[i - 1].trim.value_or(0);
    if (history[i].aging && *history[i].aging != left) return std::nullopt;
    return left;
}

namespace {

// An interval that counts: its measured rate, and the aging offset in force through it.
struct Counted {
    double ppm = 0;
    int aging = 0;
    seconds length{0};
};

// This line's counted intervals, newest first, at most limit.
std::vector<Counted> CountedIntervals(const DriftHistory& history, std::size_t limit) {
    std::vector<Counted> counted;
    const std::size_t start = LineStart(history);
    for (std::size_t i = history.size(); i-- > start + 1 && counted.size() < limit;) {
        if (const auto ppm = IntervalPpm(history, i))
            counted.push_back({*ppm, *AgingInForce(history, i), history[i].at - history[i - 1].at});
    }
    return counted;
}

// The offset a set leaves in force from the newest tried set on.
int AgingSinceLastSet(const DriftHistory& history) {
    const DriftRecord* last = LastSet(history);
    return last == nullptr ? 0 : last->trim.value_or(0);
}

double MedianError(const std::vector<double>& values, double median) {
    std::vector<double> deviations;
    deviations.reserve(values.size());
    for (const double v : values) deviations.push_back(std::abs(v - median));
    return kMedianError * kMadToDeviation * Median(deviations) / std::sqrt(static_cast<double>(values.size()));
}

// The intervals at each offset: its median rate and how many there are.
struct AtOffset {
    int aging = 0;
    double ppm = 0;
    std::size_t count = 0;
};

std::vector<AtOffset> ByOffset(std::vector<Counted> counted) {
    std::ranges::sort(counted, {}, &Counted::aging);
    std::vector<AtOffset> groups;
    for (auto first = counted.begin(); first != counted.end();) {
        const auto last =
            std::ranges::find_if(first, counted.end(), [&](const Counted& c) { return c.aging != first->aging; });
        std::vector<double> rates;
        for (auto c = first; c != last; ++c) rates.push_back(c->ppm);
        groups.push_back({first->aging, Median(rates), rates.size()});
        first = last;
    }
    return groups;
}

// The median of the slopes between offsets, each pair weighed by the intervals behind it.
std::optional<double> WeightedMedian(std::vector<std::pair<double, std::size_t>> slopes) {
    std::ranges::sort(slopes);
    std::size_t total = 0;
    for (const auto& s : slopes) total += s.second;
    std::size_t seen = 0;
    for (const auto& [slope, weight] : slopes) {
        seen += weight;
        if (2 * seen >= total) return slope;
    }
    return std::nullopt;
}

} // namespace

std::optional<double> LearnedStepPpm(const DriftHistory& history) {
    const std::vector<AtOffset> groups = ByOffset(CountedIntervals(history, kLearnIntervals));
    std::vector<std::pair<double, std::size_t>> slopes;
    std::size_t pairs = 0;
    for (std::size_t a = 0; a < groups.size(); ++a) {
        for (std::size_t b = a + 1; b < groups.size(); ++b) {
            const int apart = groups[b].aging - groups[a].aging;
            if (apart < kLearnApart) continue;
            slopes.emplace_back((groups[a].ppm - groups[b].ppm) / apart, groups[a].count * groups[b].count);
            pairs += groups[a].count * groups[b].count;
        }
    }
    if (pairs < kLearnPairs) return std::nullopt;
    return WeightedMedian(std::move(slopes));
}

// The median of the newest intervals: one spoilt by something the history
// cannot see (a step within the step limit, a bus held up) moves it little,
// where a fit would follow it. Each counts at the rate it would have had at
// aging, so that a change of trim does not spoil it, and intervals at that
// offset count as measured whatever the step.
std::optional<DriftEstimate> EstimateDriftAt(const DriftHistory& history, int aging, std::size_t intervals) {
    const std::vector<Counted> counted = CountedIntervals(history, intervals);
    if (counted.empty()) return std::nullopt;
    DriftEstimate estimate;
    const auto learned = LearnedStepPpm(history);
    estimate.stepLearned = learned && *learned > 0;
    if (estimate.stepLearned) estimate.stepPpm = *learned;
    std::vector<double> rates;
    for (const Counted& c : counted) {
        rates.push_back(c.ppm + (c.aging - aging) * estimate.stepPpm);
        estimate.span += c.length;
    }
    estimate.intervals = static_cast<int>(counted.size());
    estimate.aging = aging;
    estimate.ppm = Median(rates);
    estimate.spreadPpm = MedianError(rates, estimate.ppm);
    estimate.nativePpm = estimate.ppm + aging * estimate.stepPpm;
    return estimate;
}

std::optional<DriftEstimate> EstimateDrift(const DriftHistory& history) {
    return EstimateDriftAt(history, AgingSinceLastSet(history), kEstimateIntervals);
}

bool MayCorrect(const DriftEstimate& estimate) {
    return estimate.intervals >= kCorrectIntervals && estimate.span >= kCorrectSpan;
}

std::string CorrectNeeds() {
    return std::to_string(kCorrectIntervals) + " intervals over " + std::to_string(kCorrectSpan.count()) + " h";
}

nanoseconds ExpectedLead(const DriftEstimate& estimate, const DriftRecord& lastSet, sys_seconds chipTime) {
    // The chip's years and the history's bounds keep every figure here far inside a double and the nanoseconds.
    const double since = std::max(0.0, duration<double>(chipTime - lastSet.at).count());
    const double leadSeconds = lastSet.afterMs.value_or(0) / kMsPerSecond + estimate.ppm / kPpm * since;
    const double bound = kMaxPpm / kPpm * since;
    return duration_cast<nanoseconds>(duration<double>(std::clamp(leadSeconds, -bound, bound)));
}

const DriftRecord* LastSet(const DriftHistory& history) {
    const auto set = std::ranges::find_if(history.rbegin(), history.rend(), TriedSet);
    return set == history.rend() ? nullptr : &*set;
}

const DriftRecord* LastGoodSet(const DriftHistory& history) {
    const auto set = std::ranges::find_if(history.rbegin(), history.rend(), WasSet);
    return set == history.rend() ? nullptr : &*set;
}

std::size_t LineStart(const DriftHistory& history) {
    const auto other = std::ranges::find(history.rbegin(), history.rend(), ChipSeen::Other, &DriftRecord::seen);
    return other == history.rend() ? 0 : static_cast<std::size_t>(history.rend() - other - 1);
}

std::optional<Spell> UnwatchedSpell(const DriftHistory& history) {
    const auto last = std::ranges::find_if(history.rbegin(), history.rend(), TriedSet);
    std::optional<Spell> spell;
    for (auto r = last.base(); r != history.end(); ++r) {
        if (r->seen == ChipSeen::Own) spell.reset();
        if (!IsAway(r->seen)) continue;
        if (!spell) spell = Spell{r->at, r->at, false};
        spell->to = r->at;
        spell->driver = spell->driver || r->seen == ChipSeen::Driver;
    }
    return spell;
}

std::string SpellText(const Spell& spell) {
    const std::string when = spell.from == spell.to ? " at " + IsoText(spell.from)
                                                    : " from " + IsoText(spell.from) + " to " + IsoText(spell.to);
    return spell.driver ? "the chip was in a kernel driver's hands" + when
                        : "the chip could not be read" + when + ", and another program may have set it";
}

void NoteAway(DriftHistory& history, const DriftRecord& record) {
    const std::size_t n = history.size();
    if (n >= 2 && history[n - 1].seen == record.seen && history[n - 2].seen == record.seen) {
        history.back() = record;
    } else {
        history.push_back(record);
    }
}

bool EverSet(const DriftHistory& history) { return std::ranges::any_of(history, WasSet); }

const DriftRecord* HandSinceLastSet(const DriftHistory& history) {
    for (auto r = history.rbegin(); r != history.rend() && !TriedSet(*r); ++r) {
        if (r->seen == ChipSeen::Hand) return &*r;
    }
    return nullptr;
}

std::string EarlierLinesText(const DriftHistory& history) {
    const std::size_t start = LineStart(history);
    if (start == 0) return "";
    const std::string records = start == 1 ? "the record of " : "the " + std::to_string(start) + " records up to ";
    return "; " + records + UtcText(history[start - 1].at) + (start == 1 ? " is" : " are") +
           " another chip's or another base's: kept, and not counted";
}

double ExpectedLeadMs(const DriftHistory& history, sys_seconds at) {
    const DriftRecord* last = LastSet(history);
    if (last == nullptr) return 0;
    const DriftEstimate rate = EstimateDrift(history).value_or(DriftEstimate{});
    return duration<double, std::milli>(ExpectedLead(rate, *last, at)).count();
}

ChipSeen JudgeChip(const DriftHistory& history, sys_seconds at, double chipLeadMs, std::uint32_t mark) {
    const auto last = std::ranges::find_if(history.rbegin(), history.rend(), TriedSet);
    // Nothing to judge by: no set, or one whose mark is unknown (failed, or
    // not marked and measured after); or a base this history dropped.
    if (last == history.rend() || !last->afterMs || HandSinceLastSet(history) != nullptr) return ChipSeen::Unknown;
    if (mark != SetMarkOf(*last)) return ChipSeen::Other;
    const double deviation = std::abs(chipLeadMs - ExpectedLeadMs(history, at));
    const double since = std::max(0.0, duration<double>(at - last->at).count());
    if (UnwatchedSpell(history)) {
        const bool where = deviation <= kUntouchedPpm / kPpm * since * kMsPerSecond + kUntouchedMarginMs;
        return where && deviation + kUntouchedMarginMs <= std::abs(chipLeadMs) ? ChipSeen::Own : ChipSeen::Other;
    }
    const bool worseThanNone = deviation > std::abs(chipLeadMs) + kHandMarginMs;
    const bool noCrystal =
        std::abs(chipLeadMs - *last->afterMs) > kMaxPpm / kPpm * since * kMsPerSecond + kMaxAfterSetMs;
    return worseThanNone || noCrystal ? ChipSeen::Hand : ChipSeen::Own;
}

DriftHistory TakeRecordsAfter(DriftHistory& history, sys_seconds now) {
    const auto later = std::ranges::find_if(history, [&](const DriftRecord& r) { return r.at > now; });
    DriftHistory taken(later, history.end());
    history.erase(later, history.end());
    return taken;
}

std::uint32_t SetMarkOf(const DriftRecord& set) {
    // FNV-1a over the set's second and its distance from the boot-time clock, which no two boards share.
    constexpr std::uint32_t kOffsetBasis = 2166136261U;
    constexpr std::uint32_t kPrime = 16777619U;
    constexpr unsigned kByte = 8;
    constexpr std::uint32_t kMarkBits = 0xFFFFFF;
    std::uint32_t hash = kOffsetBasis;
    for (const long long value : {static_cast<long long>(set.at.time_since_epoch().count()), set.realMinusBootNs}) {
        auto bits = static_cast<unsigned long long>(value);
        for (unsigned i = 0; i < sizeof bits; ++i, bits >>= kByte)
            hash = (hash ^ static_cast<std::uint8_t>(bits)) * kPrime;
    }
    const std::uint32_t mark = (hash ^ (hash >> 24U)) & kMarkBits;
    return mark == 0 ? 1 : mark;
}

DriftCorrection CorrectionAt(const DriftHistory& history, sys_seconds chipTime, std::uint32_t chipMark) {
    const auto estimate = EstimateDrift(history);
    const DriftRecord* last = LastSet(history);
    if (!estimate || !MayCorrect(*estimate) || last == nullptr) return {};
    if (last->setFailed) {
        return {.expectedLead = {},
                .ppm = 0,
                .since = {},
                .none = "its last set (" + IsoText(last->at) + ") failed, so what the chip holds since is unknown"};
    }
    if (last->trimLost) {
        return {.expectedLead = {},
                .ppm = 0,
                .since = {},
                .none = "its aging offset after its last set (" + IsoText(last->at) +
                        ") did not read back as written, so the rate it runs at since is unknown"};
    }
    if (const DriftRecord* hand = HandSinceLastSet(history)) {
        return {.expectedLead = {},
                .ppm = 0,
                .since = {},
                .none = "the chip was found set by another hand at " + IsoText(hand->at) + ", after its last set (" +
                        IsoText(last->at) + "): its base is dropped"};
    }
    if (const auto spell = UnwatchedSpell(history)) {
        return {.expectedLead = {},
                .ppm = 0,
                .since = {},
                .none = SpellText(*spell) + ", after its last set (" + IsoText(last->at) + "): its base is dropped"};
    }
    if (SetMarkOf(*last) != chipMark) {
        return {.expectedLead = {},
                .ppm = 0,
                .since = {},
                .none = "the chip does not carry the mark of its last recorded set (" + IsoText(last->at) +
                        "): it was set since by hand or by another program, or the chip or the history came from "
                        "another board"};
    }
    if (!(std::abs(estimate->ppm) <= kMaxPpm)) {
        return {.expectedLead = {},
                .ppm = 0,
                .since = {},
                .none = "the drift estimate, " + Formatted("%+.0f", estimate->ppm) + " ppm, is beyond the " +
                        Formatted("%.0f", kMaxPpm) + " ppm that no crystal module drifts"};
    }
    if (last->afterMs && !(std::abs(*last->afterMs) <= kMaxAfterSetMs)) {
        return {.expectedLead = {},
                .ppm = 0,
                .since = {},
                .none = "the offset its last set left, " + SpanText(std::abs(*last->afterMs)) + ", is beyond the " +
                        SpanText(kMaxAfterSetMs) + " a set leaves"};
    }
    if (last->at > chipTime)
        return {.expectedLead = {},
                .ppm = 0,
                .since = {},
                .none = "its last set (" + IsoText(last->at) + ") is later than the chip's time"};
    return {ExpectedLead(*estimate, *last, chipTime), estimate->ppm, chipTime - last->at, ""};
}

std::string RestoreWould(const DriftEstimate& estimate, const DriftCorrection& correction) {
    if (!MayCorrect(estimate)) return "a restore corrects it once " + CorrectNeeds() + " count";
    return correction.none.empty() ? "a restore corrects it" : "a restore would not correct it: " + correction.none;
}

bool IsUnusual(const DriftCorrection& correction) {
    return std::abs(correction.ppm) > kSuspectPpm || correction.expectedLead > kUnusualLead ||
           correction.expectedLead < -kUnusualLead;
}

std::string StepsText(std::optional<int> steps) { return steps ? Formatted("%+.0f", *steps) : "-"; }

double SecondsADay(double ppm) { return ppm * kSecondsPerDay / kPpm; }

std::string DriftLine(const DriftHistory& history) {
    if (history.empty()) return "";
    const std::size_t i = history.size() - 1;
    std::string line = "the clock chip was ";
    if (!history[i].chipLeadMs) {
        line = "the clock chip was set without a measurement before";
    } else if (const auto ppm = IntervalPpm(history, i)) {
        const double hours = duration<double, std::ratio<3600>>(history[i].at - history[i - 1].at).count();
        line += AheadOrBehind(*history[i].chipLeadMs - *history[i - 1].afterMs) + " after " + Formatted("%.1f", hours) +
                " h: " + Formatted("%+.1f", *ppm) + " ppm";
    } else {
        line += AheadOrBehind(*history[i].chipLeadMs) + "; this interval does not count (" + WhyNotCounted(history, i) +
                ")";
    }
    const auto estimate = EstimateDrift(history);
    if (!estimate) return line + "; no drift estimate yet";
    line += "; over " + std::to_string(estimate->intervals) + " sets " + Formatted("%+.1f", estimate->ppm) + " ppm, " +
            Formatted("%.2f", std::abs(SecondsADay(estimate->ppm))) + " s a day";
    if (IsSuspect(*estimate)) {
        line += "; more than " + Formatted("%.0f", kSuspectPpm) +
                " ppm: the module is likely faulty or counterfeit (a DS3231 keeps within 2 ppm, and "
                "costs little)";
    }
    return line;
}

} // namespace Timekeeping
