#pragma once

// The drift history the timed sets keep, as the programs share it: where it
// lives, loading it, and changing it one run at a time.

#include "rtc/Drift.h"
#include "system/FileDescriptor.h"

#include <chrono>
#include <string>

namespace Driver {

// $STATE_DIRECTORY (systemd's StateDirectory=rtcsync), else /var/lib/rtcsync.
std::string StateDirectory();
// The history there: StateDirectory()/drift.
std::string DriftHistoryPath();

// The history; empty if there is none, and also, with why in note, if it
// cannot be read or is not one rtcsync wrote.
Rtc::DriftHistory LoadDriftHistory(std::string& note);

// Held while a run loads, changes and writes the history, so runs side by
// side each keep what the other added. Raises Sys::Error.
Sys::FileDescriptor LockDriftHistory();

// Writes history whole, its newest kHistoryLimit records. Raises Sys::Error.
void KeepDriftHistory(Rtc::DriftHistory history);

// A measurement taken within this of a set belongs to it.
constexpr std::chrono::minutes kSetWithin{5};

// The set rtcsync set-time just made, at, as the history's newest base: the
// measurement just before it becomes its record, else it gets one of its
// own. A set that cannot be recorded puts the history aside, so that no
// restore corrects from an older set; where that cannot be done either (a
// user who may not write the state directory), it stays as it was. Never
// raises, and writes nothing to the standard streams.
void RecordSet(std::chrono::sys_seconds at, long long realtimeMinusBootNs);

} // namespace Driver
