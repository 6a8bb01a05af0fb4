#pragma once

// What the programs keep besides the drift history, in the forms of their
// files: the restore's last result, the set service's last run, the power
// loss; and all of it as read at once.

#include "timekeeping/Drift.h"
#include "timekeeping/Follow.h"

#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace Timekeeping {

enum class RestoreResult { Set, Left, Refused, Failed };
// "set", "left", "refused", "failed".
const char* ResultName(RestoreResult result);
inline constexpr std::array kRestoreResults{RestoreResult::Set, RestoreResult::Left, RestoreResult::Refused, RestoreResult::Failed};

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

// The chip's oscillator-stop flag found set: kept until a restore in a later
// boot finds it clear, whatever our own sets do to the flag meanwhile.
struct PowerLoss {
    std::chrono::sys_seconds at;   // the system clock then (perhaps not yet right)
    std::string bootId;            // the boot it was found in
    long long bootNs = 0;          // the boot-time clock then
};
std::string FormatPowerLoss(const PowerLoss& loss);
std::optional<PowerLoss> ParsePowerLoss(std::string_view text);
// When it was found, by a right clock where one can tell: in the same boot,
// with the system clock synchronised now (realtimeMinusBoot, bootId), the
// boot-time clock places it; otherwise the stamp it was kept with.
std::chrono::sys_seconds PowerLossAt(const PowerLoss& loss, const std::string& bootId, std::optional<std::chrono::nanoseconds> realtimeMinusBoot);

// Everything the programs keep, as read at one moment.
struct Kept {
    DriftHistory history;
    std::string historyNote;           // why the history counts as none, where it does
    std::optional<RestoreRecord> restore;
    std::optional<SetRun> set;
    std::optional<PowerLoss> power;
    std::chrono::sys_seconds powerAt;  // PowerLossAt(*power), when power
    std::optional<FollowRecord> follow;  // while the follower runs
};

} // namespace Timekeeping
