#pragma once

// The drift history the timed sets keep, as the tool and the programs beside
// it share it: where it lives, loading it, and changing it one run at a time.

#include "rtc/Drift.h"

#include <chrono>
#include <memory>
#include <string>

namespace Rtc {

// $STATE_DIRECTORY (systemd's StateDirectory=rtcsync), else /var/lib/rtcsync.
std::string StateDirectory();
// The history there: StateDirectory()/drift.
std::string DriftHistoryPath();

// The history; empty if there is none, and also, with why in note, if it
// cannot be read or is not one rtcsync wrote.
DriftHistory LoadDriftHistory(std::string& note);

// Held while a run loads, changes and writes the history, so runs side by
// side each keep what the other added. Raises Platform::COMException.
std::shared_ptr<void> LockDriftHistory();

// Writes history whole, its newest kHistoryLimit records. Raises
// Platform::COMException.
void KeepDriftHistory(DriftHistory history);

// A measurement taken within this of a set belongs to it.
constexpr std::chrono::minutes kSetWithin{5};

// The set rtcsync set-time just made, as the history's newest base: the
// measurement just before it becomes its record, else it gets one of its
// own. A set that cannot be recorded puts the history aside, so that no
// restore corrects from an older set; where that cannot be done either (a
// user who may not write the state directory), it stays as it was. Never
// raises, and writes nothing to the standard streams.
void RecordSet();

} // namespace Rtc
