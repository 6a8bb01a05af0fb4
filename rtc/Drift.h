#pragma once

// The chip's drift, from the offsets measured around the timed sets: the
// history they leave, the rate it gives in ppm, and the correction that rate
// makes to a restore.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Rtc {

// One timed set. Offsets are the chip's clock minus the synchronised system
// clock, in ms: positive when the chip is ahead.
struct DriftRecord {
    std::chrono::sys_seconds at;    // when the chip was measured, just before the set
    double offsetMs = 0;            // then
    std::optional<double> afterMs;  // just after the set, when it was set and measured
    bool stepped = false;           // the system clock was stepped since the record before
    long long realtimeMinusBootNs = 0;  // the system clock minus the boot-time clock then
};
using DriftHistory = std::vector<DriftRecord>;

// The newest sets a history keeps.
constexpr std::size_t kHistoryLimit = 400;

// The history as its file holds it: a header, then one line per set.
std::string FormatHistory(const DriftHistory& history);
// None if text is not a history in that form (corrupt, truncated, foreign).
std::optional<DriftHistory> ParseHistory(std::string_view text);

// Whether the system clock was stepped between two records: its distance
// from the boot-time clock, which only a step moves (and a new boot, whose
// boot-time clock starts again at zero).
bool SteppedBetween(const DriftRecord& before, const DriftRecord& now);

// The rate of the interval that ends at history[i], in ppm, or none if it
// does not count: the set before it unmeasured, a step in it, or too short.
std::optional<double> IntervalPpm(const DriftHistory& history, std::size_t i);

struct DriftEstimate {
    double ppm = 0;
    int intervals = 0;              // how many it rests on
    std::chrono::seconds span{0};   // and how long they last together
};
std::optional<DriftEstimate> EstimateDrift(const DriftHistory& history);

// An estimate a restore may use: 6 intervals spanning 6 hours at least.
bool MayCorrect(const DriftEstimate& estimate);

// How far ahead the chip is expected to be at chipTime, from its offset just
// after the last set and the rate since.
std::chrono::nanoseconds ExpectedLead(const DriftEstimate& estimate, const DriftRecord& lastSet,
                                      std::chrono::sys_seconds chipTime);

// The newest record that was set and measured after, if any.
const DriftRecord* LastSet(const DriftHistory& history);

// What a rate in ppm comes to in seconds a day.
double SecondsADay(double ppm);

// The journal line for the newest record of history.
std::string DriftLine(const DriftHistory& history);

} // namespace Rtc
