#pragma once

// The drift history the timed sets keep, as the tool and the programs beside
// it share it: where it lives, loading it, and changing it one run at a time.

#include "system/FileDescriptor.h"
#include "timekeeping/Drift.h"
#include "timekeeping/Records.h"

#include <chrono>
#include <string>

namespace Timekeeping {

// $STATE_DIRECTORY (systemd's StateDirectory=rtcsync), else /var/lib/rtcsync.
std::string StateDirectory();
// The history there: StateDirectory()/drift.
std::string DriftHistoryPath();

// The history; empty if there is none, and also, with why in note, if it
// cannot be read or is not one rtcsync wrote.
DriftHistory LoadDriftHistory(std::string& note);

// Held while a run loads, changes and writes what is kept, so runs side by
// side each keep what the other added. Only root (the directory's owner)
// can take it. Raises Sys::Error.
Sys::FileDescriptor LockDriftHistory();

// Writes history whole, its newest kHistoryLimit records. Raises Sys::Error.
void KeepDriftHistory(DriftHistory history);

// Where records made from a wrong clock are kept apart: DriftHistoryPath().ahead.
std::string AheadHistoryPath();
// The records of history dated after now (a synchronised clock), moved into
// AheadHistoryPath() beside those kept there before: they count for nothing,
// and records after them go on. How many; the caller keeps history. Raises
// Sys::Error, leaving history as it was.
std::size_t SetAsideRecordsAfter(DriftHistory& history, std::chrono::sys_seconds now);

// A measurement taken within this of a set belongs to it.
constexpr std::chrono::minutes kSetMeasuredWithin{5};

// What rtcsync set-time just did to the chip, for the history: a frame sent
// (on time or late) is its newest base, the measurement just before it
// becoming its record, else it getting one of its own; a write that failed
// is recorded as a failed set, so that no restore corrects from the set
// before it. Nothing measured before is lost. A set that cannot be recorded
// leaves the history as it was: the frame zeroed the chip's set mark, so no
// restore corrects from an older set. Never raises, and writes nothing to
// the standard streams.
void RecordSet(SetFrame outcome);

// Everything kept, read at once (a history that counts as none is empty).
KeptState LoadKeptState();

// The restore's last run and the set service's, kept beside the history
// with what their reading of the oscillator-stop flag says of the chip's
// power (a flag found set is kept until ForgetPowerLoss), then the metrics
// written from the state in hand with this run in it, under one lock. Never
// raises: what cannot be written is left as it was, and returned, said (""
// where all was kept, or there is no state directory to keep it in).
std::string KeepRestore(const RestoreRecord& record);
std::string KeepSetRun(const SetRun& run);
// The flag found set by another program first (before a set clears it).
std::string KeepPowerLost();
// The operator's word that the coin cell is replaced: the loss forgotten,
// the metrics written; false if it could not be.
bool ForgetPowerLoss();

// The operator's setting that a DS3231's aging offset is not trimmed:
// StateDirectory()/trim holding "off".
std::string TrimSettingPath();
// Whether trimming is off; a setting that cannot be read counts as off, with why.
bool TrimmingOff(std::string& why);
// Turns trimming on (the setting removed) or off. Raises Sys::Error.
void KeepTrimming(bool on);

// $RUNTIME_DIRECTORY (systemd's RuntimeDirectory=rtcsync, there while the
// follower runs), else /run/rtcsync.
std::string RuntimeDirectory();

// The follower's record of its last reading, kept in the runtime directory
// (it speaks of this boot only, and nothing there wears a card), then, where
// textfile, the metrics written. Never raises: what could not be kept is
// returned, said ("" where all was kept or there is nowhere to keep it).
std::string KeepFollow(const FollowRecord& record, bool textfile);
// Held while a follower runs (RuntimeDirectory()/follow.lock), so that a
// second one (the service twice, or a --once beside it) hands the kernel nothing: none, with why, if another
// holds it; an empty descriptor where there is no runtime directory.
// Raises Sys::Error where the lock cannot be had for another reason.
std::optional<Sys::FileDescriptor> LockFollower(std::string& why);
// The record; none if the follower does not run or left no readable one
// ("unreadable: ..." in note where it is there but cannot be read).
std::optional<FollowRecord> LoadFollow(std::string& note);

// node_exporter's textfile directory: $RTCSYNC_TEXTFILE_DIR, else Debian's
// /var/lib/prometheus/node-exporter.
std::string TextfileDirectory();

} // namespace Timekeeping
