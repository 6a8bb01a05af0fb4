#pragma once

// The drift history the timed sets keep, as the tool and the programs beside
// it share it: where it lives, loading it, and changing it one run at a time.

#include "rtc/Clock.h"
#include "rtc/Drift.h"
#include "rtc/Status.h"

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

// What rtcsync set-time just did to the chip, for the history: a frame sent
// (on time or late) is its newest base, the measurement just before it
// becoming its record, else it getting one of its own; a write that failed
// may have changed the chip, so the history is put aside. So is it when a
// set cannot be recorded, so that no restore corrects from an older set;
// where that cannot be done either (a user who may not write the state
// directory), it stays as it was. Never raises, and writes nothing to the
// standard streams.
void RecordSet(FrameOutcome outcome);

// The restore's last run and the set service's, kept beside the history;
// none if there is none or it is not one rtcsync wrote. Keeping one never
// raises: what cannot be written is left as it was.
std::optional<RestoreRecord> LoadRestore();
void KeepRestore(const RestoreRecord& record);
std::optional<SetRun> LoadSetRun();
void KeepSetRun(const SetRun& run);

// node_exporter's textfile directory: $RTCSYNC_TEXTFILE_DIR, else Debian's
// /var/lib/prometheus/node-exporter.
std::string TextfileDirectory();
// Writes the metrics of what is kept as TextfileDirectory()/rtcsync.prom
// (aside, then renamed over), where that directory exists. Never raises.
void WriteTextfile();

} // namespace Rtc
