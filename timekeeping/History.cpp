#include "timekeeping/History.h"

#include "system/Clock.h"
#include "system/Error.h"
#include "system/Process.h"
#include "system/StateFile.h"
#include "timekeeping/Metrics.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>

namespace Timekeeping {

namespace {

using namespace std::chrono;

// A history of the most sets it keeps is under 50 KB.
constexpr std::size_t kHistoryBytes = std::size_t{256} * 1024;
// Longer than any run holds it: a load, a change and a write.
constexpr milliseconds kLockWait{10'000};

// Where a set goes: the newest record, if it is a measurement just before
// it, else a record of its own; none if it cannot be placed in time order,
// or is dated where no record may be (the clock stepped to 1970 after the
// frame), which would make the whole history unreadable.
DriftRecord* PlaceSet(DriftHistory& history, const DriftRecord& set) {
    if (!IsRecordTime(set.at)) return nullptr;
    if (!history.empty()) {
        DriftRecord& newest = history.back();
        if (set.at < newest.at) return nullptr;
        if (newest.chipLeadMs && !TriedSet(newest) && set.at - newest.at <= kSetMeasuredWithin) return &newest;
    }
    DriftRecord record = set;
    record.stepped = !history.empty() && SteppedBetween(history.back(), record);
    history.push_back(record);
    return &history.back();
}

// A state file's text, where it can be read.
std::optional<std::string> StateText(const std::string& path) {
    return Sys::ReadStateFileIfReadable(path, kHistoryBytes);
}

std::string PowerPath() { return StateDirectory() + "/power"; }

// The loss as this boot knows it: a stamp by a right clock, or none yet.
PowerLoss PowerLossNow() {
    const auto now = Sys::RealtimeNow();
    const long long bootNs = (now.time_since_epoch() - Sys::RealMinusBoot()).count();
    return {Sys::ClockSynchronised() ? std::optional{floor<seconds>(now)} : std::nullopt, Sys::BootId(), bootNs};
}

void PlacePowerLoss(KeptState& kept) {
    kept.powerAt.reset();
    if (!kept.power) return;
    const bool synchronised = Sys::ClockSynchronised();
    kept.powerAt =
        PowerLossAt(*kept.power, Sys::BootId(), synchronised ? std::optional{Sys::RealMinusBoot()} : std::nullopt);
}

// A flag found set is kept as first found until the cell is said replaced
// (found again, in any boot, it is the same cell's fault), and a flag found
// clear forgets nothing; but a chip rtcsync never set has the flag from the
// factory, which proves nothing of its cell. A loss found on a wrong clock
// is stamped once the clock is right, by the boot-time clock of the boot
// that found it.
void NotePower(KeptState& kept, std::optional<bool> stopped) {
    const std::string boot = Sys::BootId();
    const std::optional<PowerLoss>& loss = kept.power;
    const bool sameBoot = loss && !boot.empty() && loss->bootId == boot;
    std::optional<PowerLoss> noted;
    if (stopped == true && !loss && (EverSet(kept.history) || EverSet(kept.ahead))) {
        noted = PowerLossNow();
    } else if (sameBoot && !loss->at && Sys::ClockSynchronised()) {
        noted = *loss;
        noted->at = PowerLossAt(*loss, boot, Sys::RealMinusBoot());
    }
    if (!noted) return;
    Sys::ReplaceStateFile(PowerPath(), FormatPowerLoss(*noted));
    kept.power = noted;
    kept.powerNote.clear();
    PlacePowerLoss(kept);
}

// From the state in hand. No directory, no node_exporter to read it: nothing is written.
void WriteTextfile(const KeptState& kept) {
    const std::string dir = TextfileDirectory();
    if (Sys::IsDirectory(dir)) Sys::ReplaceStateFile(dir + "/rtcsync.prom", Metrics(kept));
}

void Said(std::string& failed, const std::exception& error) {
    failed += (failed.empty() ? "" : "; ") + Sys::WithoutFullStop(error);
}

template <typename Step>
void Try(std::string& failed, Step step) {
    try {
        step();
    } catch (const std::exception& error) {
        Said(failed, error);
    }
}

// Each step on its own: one that fails leaves the others to be, and is said
// in failed. False if the lock could not be taken (said too), and nothing was done.
template <typename... Steps>
bool UnderLock(std::string& failed, Steps... steps) {
    std::optional<Sys::FileDescriptor> lock;
    try {
        lock.emplace(LockDriftHistory());
    } catch (const std::exception& error) {
        Said(failed, error);
        return false;
    }
    (Try(failed, steps), ...);
    return true;
}

// The same, with kept read first under the lock: where it cannot be, no step
// runs, so that nothing is kept or written from a state not read.
template <typename... Steps>
bool UnderLockWithKept(std::string& failed, KeptState& kept, Steps... steps) {
    return UnderLock(failed, [&] {
        kept = LoadKeptState();
        (Try(failed, steps), ...);
    });
}

} // namespace

std::string StateDirectory() {
    const auto dir = Sys::Environment("STATE_DIRECTORY");
    return dir && dir->starts_with('/') ? *dir : "/var/lib/rtcsync";
}

std::string DriftHistoryPath() { return StateDirectory() + "/drift"; }

namespace {

// rtcsync 0.1.0 put the history aside when a set could not be recorded: its
// intervals still count, and its base is unknown, as a failed set's.
DriftHistory SetAsideHistory() {
    const auto text = StateText(DriftHistoryPath() + ".unrecorded");
    auto history = text ? ParseHistory(*text) : std::nullopt;
    if (!history || history->empty()) return {};
    DriftRecord unknown;
    unknown.at = history->back().at;
    unknown.realMinusBootNs = history->back().realMinusBootNs;
    unknown.setFailed = true;
    history->push_back(unknown);
    return *history;
}

} // namespace

DriftHistory LoadDriftHistory(std::string& note) {
    const std::string path = DriftHistoryPath();
    try {
        const auto text = Sys::ReadStateFile(path, kHistoryBytes);
        if (!text) return SetAsideHistory();
        if (auto history = ParseHistory(*text)) return *history;
        note = "the drift history " + path + " is not one rtcsync wrote (corrupt or truncated), so it counts as none";
    } catch (const Sys::Error& error) {
        note = Sys::WithoutFullStop(error) + "; the drift history counts as none";
    }
    return {};
}

Sys::FileDescriptor LockDriftHistory() { return Sys::LockStateDirectory(StateDirectory(), kLockWait); }

void KeepDriftHistory(DriftHistory history) {
    if (history.size() > kHistoryLimit) history.erase(history.begin(), history.end() - kHistoryLimit);
    Sys::ReplaceStateFile(DriftHistoryPath(), FormatHistory(history));
}

std::string AheadHistoryPath() { return DriftHistoryPath() + ".ahead"; }

std::size_t SetAsideRecordsAfter(DriftHistory& history, sys_seconds now) {
    DriftHistory later = history;
    DriftHistory taken = TakeRecordsAfter(later, now);
    if (taken.empty()) return 0;
    const auto text = StateText(AheadHistoryPath());
    DriftHistory aside = text ? ParseHistory(*text).value_or(DriftHistory{}) : DriftHistory{};
    aside.insert(aside.end(), taken.begin(), taken.end());
    std::ranges::stable_sort(aside, {}, &DriftRecord::at);
    if (aside.size() > kHistoryLimit) aside.erase(aside.begin(), aside.end() - kHistoryLimit);
    Sys::ReplaceStateFile(AheadHistoryPath(), FormatHistory(aside));
    history = later;
    return taken.size();
}

void RecordSet(SetFrame outcome) {
    // No state directory: no history to correct from, and none is started.
    if (outcome == SetFrame::NotSent || !Sys::IsDirectory(StateDirectory())) return;
    DriftRecord set;
    set.at = floor<seconds>(Sys::RealtimeNow());
    set.realMinusBootNs = Sys::RealMinusBoot().count();
    // Said nowhere: the tool's streams carry only its own words.
    std::string unsaid;
    UnderLock(unsaid, [&] {
        std::string note;
        DriftHistory history = LoadDriftHistory(note);
        // A record from a wrong clock would keep this set out.
        if (Sys::ClockSynchronised()) SetAsideRecordsAfter(history, set.at);
        DriftRecord* record = PlaceSet(history, set);
        if (record == nullptr) return;
        record->setUnmeasured = outcome != SetFrame::Failed;
        record->setFailed = outcome == SetFrame::Failed;
        KeepDriftHistory(history);
    });
}

// A record at path, parsed; none, with "unreadable: ..." in note, where it is there but cannot be read or parsed.
template <typename Parse>
auto LoadRecord(const std::string& path, Parse parse, std::string& note) -> decltype(parse(std::string_view{})) {
    try {
        const auto text = Sys::ReadStateFile(path, kHistoryBytes);
        if (!text) return std::nullopt;
        auto record = parse(*text);
        if (!record) note = "unreadable: " + path + " is not one rtcsync wrote (corrupt or truncated)";
        return record;
    } catch (const Sys::Error& error) {
        note = "unreadable: " + Sys::WithoutFullStop(error);
        return std::nullopt;
    }
}

KeptState LoadKeptState() {
    KeptState kept;
    kept.history = LoadDriftHistory(kept.historyNote);
    // What a wrong clock recorded speaks for nothing, here as in the runs that set it aside.
    if (Sys::ClockSynchronised()) kept.ahead = TakeRecordsAfter(kept.history, floor<seconds>(Sys::RealtimeNow()));
    kept.restore = LoadRecord(StateDirectory() + "/restore", ParseRestore, kept.restoreNote);
    kept.set = LoadRecord(StateDirectory() + "/set", ParseSetRun, kept.setNote);
    kept.power = LoadRecord(PowerPath(), ParsePowerLoss, kept.powerNote);
    kept.follow = LoadRecord(RuntimeDirectory() + "/follow", ParseFollow, kept.followNote);
    kept.trimOff = TrimmingOff(kept.trimNote);
    PlacePowerLoss(kept);
    return kept;
}

namespace {

// A run's record kept under the lock, with what its flag says of the chip's
// power, then the metrics from the state in hand with the run put in it.
template <typename Put>
bool KeepRun(std::string& failed, KeptState& kept, const std::string& leaf, const std::string& text,
             std::optional<bool> stopped, Put put) {
    return UnderLockWithKept(
        failed, kept, [&] { NotePower(kept, stopped); },
        [&] { Sys::ReplaceStateFile(StateDirectory() + "/" + leaf, text); },
        [&] {
            put(kept);
            WriteTextfile(kept);
        });
}

} // namespace

std::string KeepRestore(const RestoreRecord& record) {
    std::string failed;
    if (!Sys::IsDirectory(StateDirectory())) return failed;
    KeptState kept;
    KeepRun(failed, kept, "restore", FormatRestore(record), record.oscillatorStopped, [&](KeptState& k) {
        k.restore = record;
        k.restoreNote.clear();
    });
    return failed;
}

std::string KeepSetRun(const SetRun& run) {
    std::string failed;
    if (!Sys::IsDirectory(StateDirectory())) return failed;
    const auto put = [&](KeptState& k) {
        k.set = run;
        k.setNote.clear();
    };
    KeptState kept;
    if (KeepRun(failed, kept, "set", FormatSetRun(run), run.oscillatorStopped, put)) return failed;
    // A lock that cannot be taken must not silence the run: the textfile, replaced whole, says it all the same.
    try {
        kept = LoadKeptState();
        put(kept);
        WriteTextfile(kept);
    } catch (const std::exception& error) {
        Said(failed, error);
    }
    return failed;
}

std::string KeepPowerLost() {
    std::string failed;
    if (!Sys::IsDirectory(StateDirectory())) return failed;
    KeptState kept;
    UnderLockWithKept(
        failed, kept, [&] { NotePower(kept, true); }, [&] { WriteTextfile(kept); });
    return failed;
}

bool ForgetPowerLoss() {
    bool forgotten = false;
    KeptState kept;
    std::string failed;
    UnderLockWithKept(
        failed, kept,
        [&] {
            Sys::RemoveStateFile(PowerPath());
            forgotten = true;
            kept.power.reset();
            kept.powerNote.clear();
            PlacePowerLoss(kept);
        },
        [&] { WriteTextfile(kept); });
    return forgotten;
}

std::string TrimSettingPath() { return StateDirectory() + "/trim"; }

bool TrimmingOff(std::string& why) {
    constexpr std::size_t kSettingLimit = 64;
    try {
        const auto text = Sys::ReadStateFile(TrimSettingPath(), kSettingLimit);
        if (!text || *text == "on\n") return false;
        if (*text == "off\n") return true;
        why = TrimSettingPath() + " holds neither off nor on, so trimming counts as off";
    } catch (const Sys::Error& error) {
        why = Sys::WithoutFullStop(error) + ", so trimming counts as off";
    }
    return true;
}

void KeepTrimming(bool on) {
    if (on) {
        Sys::RemoveStateFile(TrimSettingPath());
    } else {
        Sys::ReplaceStateFile(TrimSettingPath(), "off\n");
    }
}

std::string RuntimeDirectory() {
    const auto dir = Sys::Environment("RUNTIME_DIRECTORY");
    return dir && dir->starts_with('/') ? *dir : "/run/rtcsync";
}

std::optional<FollowRecord> LoadFollow(std::string& note) {
    return LoadRecord(RuntimeDirectory() + "/follow", ParseFollow, note);
}

std::string KeepFollow(const FollowRecord& record, bool textfile) {
    std::string failed;
    const std::string dir = RuntimeDirectory();
    // Run by hand, with nowhere to keep it: nothing kept, and nothing to say.
    if (!Sys::IsDirectory(dir)) return failed;
    try {
        Sys::ReplaceStateFile(dir + "/follow", FormatFollow(record));
    } catch (const std::exception& error) {
        Said(failed, error);
    }
    if (!textfile || !Sys::IsDirectory(StateDirectory())) return failed;
    KeptState kept;
    UnderLockWithKept(failed, kept, [&] {
        kept.follow = record;
        kept.followNote.clear();
        WriteTextfile(kept);
    });
    return failed;
}

std::optional<Sys::FileDescriptor> LockFollower(std::string& why) {
    const std::string dir = RuntimeDirectory();
    if (!Sys::IsDirectory(dir)) return Sys::FileDescriptor(-1);
    try {
        return Sys::LockStateDirectory(dir, milliseconds::zero(), "follow.lock");
    } catch (const Sys::Error& error) {
        if (error.Code() != EWOULDBLOCK) throw;
        why = "another rtcsync-follow runs (it holds " + dir + "/follow.lock), so this one hands the clock nothing";
        return std::nullopt;
    }
}

std::string TextfileDirectory() {
    const auto dir = Sys::Environment("RTCSYNC_TEXTFILE_DIR");
    return dir && dir->starts_with('/') ? *dir : "/var/lib/prometheus/node-exporter";
}

} // namespace Timekeeping
