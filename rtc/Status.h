#pragma once

// What the programs keep besides the drift history, and what they say of it
// all: the restore's last result, the set service's last run, and the
// metrics node_exporter's textfile collector reads.

#include "rtc/Drift.h"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace Rtc {

enum class RestoreResult { Set, Left, Refused, Failed };
// "set", "left", "refused", "failed".
const char* ResultName(RestoreResult result);

// The boot-time restore's last run.
struct RestoreRecord {
    std::chrono::sys_seconds at;             // the system clock when it ended
    RestoreResult result = RestoreResult::Failed;
    double stepSeconds = 0;                  // how far it stepped the clock forward
    double correctionSeconds = 0;            // the drift it took off the chip's time
    std::optional<bool> oscillatorStopped;   // the chip's flag, where it was read
    std::string line;                        // its journal line
};
std::string FormatRestore(const RestoreRecord& record);
// None unless text is a record in that form.
std::optional<RestoreRecord> ParseRestore(std::string_view text);

// The set service's last run.
struct SetRun {
    std::chrono::sys_seconds at;
    bool succeeded = false;
    int status = 0;                          // rtcsync set-time's exit status
    std::optional<bool> oscillatorStopped;   // the chip's flag, read after it
};
std::string FormatSetRun(const SetRun& run);
std::optional<SetRun> ParseSetRun(std::string_view text);

// The oscillator-stop flag at the newest of the two readings, if either read it.
std::optional<bool> NewestOscillatorStopped(const std::optional<RestoreRecord>& restore, const std::optional<SetRun>& set);

// The metrics in Prometheus's text format: HELP and TYPE lines, base units,
// no timestamps; a metric whose value nothing has measured yet is left out.
std::string Metrics(const DriftHistory& history, const std::optional<RestoreRecord>& restore,
                    const std::optional<SetRun>& set);

} // namespace Rtc
