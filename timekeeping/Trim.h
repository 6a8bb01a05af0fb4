#pragma once

// The aging offset a DS3231 is trimmed to after a timed set: chosen from its
// drift history so that the chip itself runs near true, moved in bounded
// steps, and refused where the history cannot vouch for it.

#include "timekeeping/Drift.h"
#include "timekeeping/Records.h"

#include <chrono>
#include <optional>
#include <string>

namespace Timekeeping {

// What the choice rests on besides the history.
struct TrimGround {
    bool ds3231 = false; // the chip proven a DS3231 by its reads
    bool off = false;    // the operator turned trimming off
    // The kept power loss, if any: it cleared the offset, and intervals before it do not count for a trim.
    std::optional<std::chrono::sys_seconds> powerLostAt;
};

// The ground for a chip ds3231 from what is kept: a loss found on a clock
// not yet right counts from now, so that no interval before it counts.
TrimGround GroundOf(const KeptState& kept, bool ds3231, std::chrono::sys_seconds now);

// An estimate a trim may rest on: kTrimIntervals over kTrimSpan at least.
constexpr int kTrimIntervals = 12;
constexpr std::chrono::hours kTrimSpan{12};
// The most a trim moves at one set, in steps.
constexpr int kTrimMove = 16;
// A step that takes out less or more than this is no DS3231's.
constexpr double kLeastStepPpm = 0.05;
constexpr double kMostStepPpm = 0.2;

struct TrimChoice {
    std::optional<int> steps; // what to write after the set; none: leave the frame's 0
    std::string why;          // why none, or what holds or limits it; empty when it simply trims
    bool refused = false;     // a chip or history trimming must not trust (a warning)
};

// history: up to and with the set just made (its trim not yet written).
TrimChoice ChooseTrim(const DriftHistory& history, const TrimGround& ground);

// Whether the newest measurement found a DS3231: only a DS3231's reads an aging offset.
bool MeasuredADs3231(const DriftHistory& history);

// Since when this line of history has trimmed the chip without a break: the
// first of the newest run of sets that left a trim in force; none if the
// last set left none.
std::optional<std::chrono::sys_seconds> TrimmedSince(const DriftHistory& history);

// history with a measurement after it that reads the offset in force now:
// what the next timed set chooses from.
DriftHistory WithReading(const DriftHistory& history);

// What the status says of the trim: the offset in force, the rates, the
// temperature, and what the next timed set would do, or why it would not.
std::string TrimStatus(const DriftHistory& history, const TrimGround& ground);

// "the chip runs +2.1 ppm by itself, +0.03 ppm with its aging offset +21 (0.10 ppm a step, learned)".
std::string TrimText(const DriftEstimate& estimate);

} // namespace Timekeeping
