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
inline constexpr std::array kRestoreResults{RestoreResult::Set, RestoreResult::Left, RestoreResult::Refused,
                                            RestoreResult::Failed};

// The boot-time restore's last run.
struct RestoreRecord {
    std::chrono::sys_seconds at; // the system clock when it ended
    RestoreResult result = RestoreResult::Failed;
    double stepSeconds = 0;                // how far it stepped the clock forward
    double correctionSeconds = 0;          // the drift it took off the chip's time
    std::optional<bool> oscillatorStopped; // the chip's flag, where it was read
    std::string line;                      // its journal line
};
std::string FormatRestore(const RestoreRecord& record);
// None unless text is a record in that form.
std::optional<RestoreRecord> ParseRestore(std::string_view text);

// The set service's last run.
struct SetRun {
    std::chrono::sys_seconds at;
    bool succeeded = false;
    int status = 0;                        // rtcsync set-time's exit status
    std::optional<bool> oscillatorStopped; // the chip's flag, read after it
    bool recorded = true;                  // a set it made is in the history (or it made none)
    std::string left;                      // what it left in the chip and the history, where the status says it
};
std::string FormatSetRun(const SetRun& run);
std::optional<SetRun> ParseSetRun(std::string_view text);

// The chip's oscillator-stop flag found set: kept until the operator says
// the coin cell is replaced, whatever our own sets do to the flag meanwhile
// and whatever a later boot finds (a warm reboot keeps the chip powered, so
// a flag found clear then proves nothing of the cell).
struct PowerLoss {
    std::optional<std::chrono::sys_seconds> at; // by a synchronised clock; none if it was not then
    std::string bootId;                         // the boot it was found in
    long long bootNs = 0;                       // the boot-time clock then
};
std::string FormatPowerLoss(const PowerLoss& loss);
std::optional<PowerLoss> ParsePowerLoss(std::string_view text);
// When it was found, by a right clock only: its own stamp, or, in the same
// boot (bootId) with the system clock synchronised now (realtimeMinusBoot),
// the boot-time clock placing it; none where neither can tell.
std::optional<std::chrono::sys_seconds> PowerLossAt(const PowerLoss& loss, const std::string& bootId,
                                                    std::optional<std::chrono::nanoseconds> realtimeMinusBoot);

// Everything the programs keep, as read at one moment.
struct KeptState {
    DriftHistory history;
    std::string historyNote; // why the history counts as none, where it does
    DriftHistory ahead;      // its records dated after the synchronised clock: no part of history
    std::optional<RestoreRecord> restore;
    std::optional<SetRun> set;
    std::optional<PowerLoss> power;
    std::optional<std::chrono::sys_seconds> powerAt; // PowerLossAt(*power), when power and known
    std::optional<FollowRecord> follow;              // while the follower runs
    // "unreadable: ..." for a record that is there but cannot be read or is not one rtcsync wrote, where it
    // would otherwise read as none.
    std::string restoreNote;
    std::string setNote;
    std::string powerNote;
    std::string followNote;
    bool trimOff = false; // the operator turned trimming off (or its setting is unreadable)
    std::string trimNote; // why a setting that is neither off nor on counts as off
};

} // namespace Timekeeping
