#include "rtc/History.h"

#include "platform/Error.h"
#include "platform/Host.h"
#include "platform/Text.h"
#include "platform/Time.h"

#include <cstdlib>
#include <exception>
#include <stdexcept>

namespace Rtc {

namespace {

using namespace std::chrono;

// A history of the most sets it keeps is under 50 KB.
constexpr std::size_t kHistoryBytes = std::size_t{256} * 1024;
// Longer than any run holds it: a load, a change and a write.
constexpr milliseconds kLockWait{10'000};

// The set's own record, or the measurement just before it marked as set; false if it cannot be placed.
bool AddSet(DriftHistory& history, const DriftRecord& set) {
    if (history.empty()) {
        history.push_back(set);
        return true;
    }
    DriftRecord& newest = history.back();
    // Records stay in time order, whatever the clock did.
    if (set.at < newest.at) return false;
    if (newest.offsetMs && !WasSet(newest) && set.at - newest.at <= kSetWithin) {
        newest.setUnmeasured = true;
        return true;
    }
    DriftRecord record = set;
    record.stepped = SteppedBetween(newest, record);
    history.push_back(record);
    return true;
}

// A state file's text, where it can be read.
std::optional<std::string> StateText(const std::string& path) {
    try {
        return Platform::ReadStateFile(path, kHistoryBytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Written under the state directory's lock (the history's): a restore and a timed set that end
// together must not share one file written aside (rtcsync.prom.new above all).
void KeepText(const std::string& path, const std::string& text) {
    try {
        const std::shared_ptr<void> lock = LockDriftHistory();
        Platform::ReplaceStateFile(path, text);
    } catch (const std::exception&) {
    }
}

} // namespace

std::string StateDirectory() {
    const char* dir = std::getenv("STATE_DIRECTORY");
    return dir != nullptr && *dir == '/' ? dir : "/var/lib/rtcsync";
}

std::string DriftHistoryPath() { return StateDirectory() + "/drift"; }

DriftHistory LoadDriftHistory(std::string& note) {
    const std::string path = DriftHistoryPath();
    try {
        const auto text = Platform::ReadStateFile(path, kHistoryBytes);
        if (!text) return {};
        if (auto history = ParseHistory(*text)) return *history;
        note = "the drift history " + path + " is not one rtcsync wrote (corrupt or truncated), so it counts as none";
    } catch (const Platform::COMException& error) {
        note = Platform::WithoutFullStop(error) + "; the drift history counts as none";
    }
    return {};
}

std::shared_ptr<void> LockDriftHistory() { return Platform::LockDirectory(StateDirectory(), kLockWait); }

void KeepDriftHistory(DriftHistory history) {
    if (history.size() > kHistoryLimit) history.erase(history.begin(), history.end() - kHistoryLimit);
    Platform::ReplaceStateFile(DriftHistoryPath(), FormatHistory(history));
}

void RecordSet(FrameOutcome outcome) {
    // No state directory: no history to correct from, and none is started.
    if (outcome == FrameOutcome::NotSent || !Platform::IsDirectory(StateDirectory())) return;
    DriftRecord set;
    set.at = floor<seconds>(Platform::GetSystemClock());
    set.realtimeMinusBootNs = Platform::GetClockMinusBootClock().count();
    set.setUnmeasured = true;
    try {
        if (outcome == FrameOutcome::Failed) throw std::runtime_error("the chip's time is unknown");
        const std::shared_ptr<void> lock = LockDriftHistory();
        std::string note;
        DriftHistory history = LoadDriftHistory(note);
        if (AddSet(history, set)) {
            KeepDriftHistory(history);
            return;
        }
    } catch (const std::exception&) {
    }
    Platform::SetStateFileAside(DriftHistoryPath(), DriftHistoryPath() + ".unrecorded");
}

std::optional<RestoreRecord> LoadRestore() {
    const auto text = StateText(StateDirectory() + "/restore");
    return text ? ParseRestore(*text) : std::nullopt;
}

void KeepRestore(const RestoreRecord& record) { KeepText(StateDirectory() + "/restore", FormatRestore(record)); }

std::optional<SetRun> LoadSetRun() {
    const auto text = StateText(StateDirectory() + "/set");
    return text ? ParseSetRun(*text) : std::nullopt;
}

void KeepSetRun(const SetRun& run) { KeepText(StateDirectory() + "/set", FormatSetRun(run)); }

std::string TextfileDirectory() {
    const char* dir = std::getenv("RTCSYNC_TEXTFILE_DIR");
    return dir != nullptr && *dir == '/' ? dir : "/var/lib/prometheus/node-exporter";
}

void WriteTextfile() {
    std::string note;
    const std::string text = Metrics(LoadDriftHistory(note), LoadRestore(), LoadSetRun());
    // No directory, no node_exporter to read it: ReplaceStateFile fails, and nothing is written.
    KeepText(TextfileDirectory() + "/rtcsync.prom", text);
}

} // namespace Rtc
