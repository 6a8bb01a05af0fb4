#include "driver/History.h"

#include "driver/ChipAccess.h"
#include "system/Error.h"
#include "system/StateFile.h"

#include <cerrno>
#include <cstdlib>
#include <exception>

#include <unistd.h>

namespace Driver {

namespace {

using namespace std::chrono;

// A history of the most sets it keeps is under 50 KB.
constexpr std::size_t kHistoryBytes = std::size_t{256} * 1024;
// Longer than any run holds it: a load, a change and a write.
constexpr milliseconds kLockWait{10'000};

// Whether record can follow history: records stay in time order, whatever the clock did.
bool Follows(const Rtc::DriftHistory& history, const Rtc::DriftRecord& record) {
    return history.empty() || history.back().at <= record.at;
}

} // namespace

std::string StateDirectory() {
    const char* dir = std::getenv("STATE_DIRECTORY");
    return dir != nullptr && *dir == '/' ? dir : "/var/lib/rtcsync";
}

std::string DriftHistoryPath() { return StateDirectory() + "/drift"; }

Rtc::DriftHistory LoadDriftHistory(std::string& note) {
    const std::string path = DriftHistoryPath();
    try {
        const auto text = Sys::ReadStateFile(path, kHistoryBytes);
        if (!text) return {};
        if (auto history = Rtc::ParseHistory(*text)) return *history;
        note = "the drift history " + path + " is not one rtcsync wrote (corrupt or truncated), so it counts as none";
    } catch (const Sys::Error& error) {
        note = Clause(error) + "; the drift history counts as none";
    }
    return {};
}

Sys::FileDescriptor LockDriftHistory() { return Sys::LockDirectory(StateDirectory(), kLockWait); }

void KeepDriftHistory(Rtc::DriftHistory history) {
    if (history.size() > Rtc::kHistoryLimit) history.erase(history.begin(), history.end() - Rtc::kHistoryLimit);
    Sys::ReplaceStateFile(DriftHistoryPath(), Rtc::FormatHistory(history));
}

void RecordSet(sys_seconds at, long long realtimeMinusBootNs) {
    // No state directory, no history: nothing to correct from, nothing to record.
    if (::access(StateDirectory().c_str(), F_OK) != 0) return;
    try {
        const Sys::FileDescriptor lock = LockDriftHistory();
        std::string note;
        Rtc::DriftHistory history = LoadDriftHistory(note);
        Rtc::DriftRecord record;
        record.at = at;
        record.realtimeMinusBootNs = realtimeMinusBootNs;
        record.setUnmeasured = true;
        if (!Follows(history, record)) throw Sys::Refused(ERANGE, "the set is older than the newest record");
        const bool measuredJustBefore = !history.empty() && history.back().offsetMs && !Rtc::WasSet(history.back()) &&
                                        at - history.back().at <= kSetWithin;
        if (measuredJustBefore) {
            history.back().setUnmeasured = true;
        } else {
            record.stepped = !history.empty() && Rtc::SteppedBetween(history.back(), record);
            history.push_back(record);
        }
        KeepDriftHistory(history);
    } catch (const std::exception&) {
        Sys::SetStateFileAside(DriftHistoryPath(), DriftHistoryPath() + ".unrecorded");
    }
}

} // namespace Driver
