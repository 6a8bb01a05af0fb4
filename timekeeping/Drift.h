#pragma once

// The chip's drift, from the offsets measured around the timed sets: the
// history they leave, the rate it gives in ppm, and the correction that rate
// makes to a restore.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Timekeeping {

// What a measurement found of the chip it was taken on, against the set
// before it.
enum class ChipSeen {
    Unknown, // not judged: a set alone, an older record, or a set before it whose mark is unknown
    Own,     // the mark of the set before it, and a lead its drift allows
    Other,   // not that set's mark: another chip, another board's history, or another hand that
             // also wrote 0x08 to 0x0A; a new line of history begins here
    Hand,    // that set's mark, but a lead its drift does not allow: set since by another hand
    Driver,  // not measured: a kernel driver held the chip's address, and may have written it
    Unread,  // not measured: the chip could not be read, and another writer may have set it
};

// Whether r records a spell the chip was out of rtcsync's reach.
constexpr bool IsAway(ChipSeen seen) { return seen == ChipSeen::Driver || seen == ChipSeen::Unread; }

// One measurement, one set, or both. Offsets are the chip's clock minus the
// synchronised system clock, in ms: positive when the chip is ahead.
struct DriftRecord {
    std::chrono::sys_seconds at;       // when the chip was measured (or set)
    std::optional<double> chipLeadMs;  // then, before any set; none for a set nothing measured
    std::optional<double> afterMs;     // just after the set, when it was set and measured
    bool stepped = false;              // the system clock was stepped since the record before
    long long realMinusBootNs = 0;     // the system clock minus the boot-time clock then
    bool setUnmeasured = false;        // set then, but not measured after
    bool setFailed = false;            // a set was tried then and failed: what the chip holds since is unknown
    ChipSeen seen = ChipSeen::Unknown; // what its measurement found of the chip
    // A DS3231's: its aging offset (steps) and temperature as its measurement read them.
    std::optional<int> aging{};
    std::optional<double> celsius{};
    // The aging offset written after this record's set and read back, in
    // force since; none where nothing was (a set frame leaves 0); trimLost
    // where a write did not read back, so that what is in force is unknown.
    std::optional<int> trim{};
    bool trimLost = false;
};
using DriftHistory = std::vector<DriftRecord>;

// Whether the chip was set at r; whether a set was tried there at all.
constexpr bool WasSet(const DriftRecord& r) { return r.afterMs.has_value() || r.setUnmeasured; }
constexpr bool TriedSet(const DriftRecord& r) { return WasSet(r) || r.setFailed; }

// What a set-time run did to the chip: nothing, its frame sent (a late one
// too), or a write that failed, which may have reached the chip in part.
enum class SetFrame { NotSent, Sent, Failed };

// The newest sets a history keeps.
constexpr std::size_t kHistoryLimit = 400;

// Whether a record may be dated at: 2000 to 2099, the dates a set writes.
bool IsRecordTime(std::chrono::sys_seconds at);

// The history as its file holds it: a header, then one line per set.
std::string FormatHistory(const DriftHistory& history);
// None if text is not a history in that form (corrupt, truncated, foreign).
std::optional<DriftHistory> ParseHistory(std::string_view text);

// Whether the system clock was stepped between two records: its distance
// from the boot-time clock, which only a step moves (and a new boot, whose
// boot-time clock starts again at zero).
bool SteppedBetween(const DriftRecord& before, const DriftRecord& now);

// The rate of the interval that ends at history[i], in ppm, or none if it
// does not count: the set before it unmeasured, a step in it, too short, not
// measured on the chip that set marked, or its aging offset not known.
std::optional<double> IntervalPpm(const DriftHistory& history, std::size_t i);

// The aging offset in force through the interval that ends at history[i]:
// what the set before it left (a trim written and read back, else the set
// frame's 0), where the measurement at its end read the same or nothing.
std::optional<int> AgingInForce(const DriftHistory& history, std::size_t i);

// What a step takes off this chip's rate, learned from its counted
// intervals at different offsets (the median of their pairs' slopes); none
// where too few differ. Positive for a chip that acts as a DS3231.
std::optional<double> LearnedStepPpm(const DriftHistory& history);

// The spell since the last tried set in which the chip was out of reach
// (the first and the latest record of it), that no measurement since has
// proven harmless: a base kept across it could be anyone's.
struct Spell {
    std::chrono::sys_seconds from;
    std::chrono::sys_seconds to;
    bool driver = false; // a kernel driver held the chip in it
};
std::optional<Spell> UnwatchedSpell(const DriftHistory& history);
// "the chip was in a kernel driver's hands from ... to ...", or "could not be read".
std::string SpellText(const Spell& spell);

// history with a record that the chip was out of reach at record.at: a
// spell keeps its first and its latest record only, so that one that lasts
// for months does not push the history out.
void NoteAway(DriftHistory& history, const DriftRecord& record);

// Whether rtcsync ever set the chip this history speaks of: a stop flag on a
// chip it never set is the factory's, and proves nothing of the coin cell.
bool EverSet(const DriftHistory& history);

// The newest measurement since the last tried set that judged the chip set by another hand, if any.
const DriftRecord* HandSinceLastSet(const DriftHistory& history);

// Where the newest line of history begins: the newest measurement that found
// another chip or base (Other), or 0. Intervals ending at or before it are
// another chip's or another base's: kept, and never counted.
std::size_t LineStart(const DriftHistory& history);

// What one step of a DS3231's aging offset takes off its rate at +25
// degrees, by the data sheet; a chip's own is learned from its history.
constexpr double kNominalStepPpm = 0.1;

struct DriftEstimate {
    double ppm = 0;               // the rate with the aging offset in force since the last set: what corrections use
    int intervals = 0;            // how many it rests on
    std::chrono::seconds span{0}; // and how long they last together
    double nativePpm = 0;         // the rate with no aging offset
    int aging = 0;                // the offset in force since the last set, in steps
    double stepPpm = kNominalStepPpm; // what a step takes off the rate
    bool stepLearned = false;         // from this chip's intervals at different offsets, not the data sheet
    double spreadPpm = 0;             // how far the estimate itself may be off (one standard error)
};
// The estimate at the aging offset in force since the last set.
std::optional<DriftEstimate> EstimateDrift(const DriftHistory& history);
// The same at another offset, in steps (what the chip would run at there),
// from the newest intervals that count, at most intervals.
std::optional<DriftEstimate> EstimateDriftAt(const DriftHistory& history, int aging, std::size_t intervals);

// An estimate a restore may use: kCorrectIntervals spanning kCorrectSpan at least.
constexpr int kCorrectIntervals = 6;
constexpr std::chrono::hours kCorrectSpan{6};
bool MayCorrect(const DriftEstimate& estimate);
// "6 intervals over 6 h", for the words that say what a correction needs.
std::string CorrectNeeds();

// No crystal module drifts further (counterfeits measure 150 to 210 ppm),
// and no set leaves the chip further off than this.
constexpr double kMaxPpm = 500;
constexpr double kMaxAfterSetMs = 1'000;

// How far ahead the chip is expected to be at chipTime, from its offset just
// after the last set and the rate since; never more than kMaxPpm of the time
// since that set.
std::chrono::nanoseconds ExpectedLead(const DriftEstimate& estimate, const DriftRecord& lastSet,
                                      std::chrono::sys_seconds chipTime);

// The newest record of a set that was tried (the base a restore corrects
// from, or a failed set that leaves none), and of one that succeeded.
const DriftRecord* LastSet(const DriftHistory& history);
const DriftRecord* LastGoodSet(const DriftHistory& history);

// "; the 12 records up to 2040-02-28 12:00:00 UTC are another chip's or
// another base's: kept, and not counted", or empty where all are this line's.
std::string EarlierLinesText(const DriftHistory& history);

// What a measurement of the chip (its lead chipLeadMs and its mark, at at)
// finds against history. A chip nearer the clock than its drift since the
// last set allows, so that a restore's correction would leave it worse than
// none, or one whose interval no crystal could drift, was set by another hand
// (or its drift changed that much): Hand. After a spell out of reach, only a
// chip where its drift puts it, and nearer there than to the clock, is Own;
// any other begins a new line (Other).
ChipSeen JudgeChip(const DriftHistory& history, std::chrono::sys_seconds at, double chipLeadMs, std::uint32_t mark);
// How far ahead history expects the chip at at, in ms, for the words that
// say why a measurement was judged another hand's.
double ExpectedLeadMs(const DriftHistory& history, std::chrono::sys_seconds at);

// The records dated after now (by a synchronised clock): made from a wrong
// clock, moved out of history and returned, oldest first.
DriftHistory TakeRecordsAfter(DriftHistory& history, std::chrono::sys_seconds now);

// The mark a recorded set leaves in the chip (registers 0x08 to 0x0A, which
// every set frame zeroes): 24 bits of the record's own numbers, never 0, so
// a chip set since by another hand, or another board's chip or history,
// does not carry it.
std::uint32_t SetMarkOf(const DriftRecord& set);

// What a restore takes off the chip's time at chipTime: nothing until the
// estimate may correct, and nothing, with why, from numbers that no chip or
// set could give.
struct DriftCorrection {
    std::chrono::nanoseconds expectedLead{0}; // how far ahead of the system clock the chip is expected to be
    double ppm = 0;                           // the rate it rests on
    std::chrono::seconds since{0};            // since the set it starts from
    std::string none;                         // why a history that could correct does not
};
// chipMark: what registers 0x08 to 0x0A hold.
DriftCorrection CorrectionAt(const DriftHistory& history, std::chrono::sys_seconds chipTime, std::uint32_t chipMark);

// What a restore does with estimate, taking correction: "a restore corrects
// it once 6 intervals over 6 h count", "a restore would not correct it: ..."
// (why), or "a restore corrects it".
std::string RestoreWould(const DriftEstimate& estimate, const DriftCorrection& correction);

// Past kSuspectPpm a module is likely faulty or counterfeit.
constexpr double kSuspectPpm = 100;
constexpr bool IsSuspect(const DriftEstimate& estimate) {
    return estimate.ppm > kSuspectPpm || estimate.ppm < -kSuspectPpm;
}

// A correction past kUnusualLead, or from a suspect estimate, is worth a
// warning: a module that bad, or a history that is not this board's.
constexpr std::chrono::seconds kUnusualLead{10};
bool IsUnusual(const DriftCorrection& correction);

// An aging offset as the history and the journal write it: "+5", "-12", "+0"; "-" for none.
std::string StepsText(std::optional<int> steps);

// What a rate in ppm comes to in seconds a day.
double SecondsADay(double ppm);

// The journal line for the newest record of history.
std::string DriftLine(const DriftHistory& history);

} // namespace Timekeeping
