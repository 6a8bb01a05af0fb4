/*
 * Turns the small records kept between runs into text and back, and renders what is known as
 * metrics. A record's text is a version header, fields separated by spaces and a closing newline;
 * a restore adds its journal line. The Format and Parse functions of a record must change
 * together. Parsing is strict: a wrong header, a missing or extra field or a value out of range
 * yields none, not a half-filled record.
 */
#include "rtc/Status.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace Rtc {

namespace {

using namespace std::chrono;

// The newline is part of the header, so starts_with compares the whole first line and "version 10"
// does not match.
constexpr std::string_view kRestoreHeader = "# rtcsync restore, version 1\n";
constexpr std::string_view kSetHeader = "# rtcsync set, version 1\n";
// Both ParseRestore and Metrics go through this list: a result missing here could be written but
// not read back, and would get no sample.
constexpr std::array kResults{RestoreResult::Set, RestoreResult::Left, RestoreResult::Refused, RestoreResult::Failed};

constexpr std::string_view kPowerHeader = "# rtcsync power loss, version 1\n";


// Three states: "-" means the flag was not read, which is not the same as a clear flag, "0".
std::string FlagText(const std::optional<bool>& flag) { return !flag ? "-" : *flag ? "1" : "0"; }

// The flag as FlagText spells it; false for any other spelling.
bool ParseFlag(const std::string& text, std::optional<bool>& flag) {
    // Cleared first, so that "-" returns true with no value and "2" returns false with none.
    flag.reset();
    if (text == "0" || text == "1") flag = text == "1";
    return text == "-" || flag.has_value();
}

std::optional<double> ParseNumber(const std::string& text) {
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // A step or a correction beyond a century is nothing a restore did.
    constexpr double kMaxSeconds = 4e9;
    // strtod turns an empty string into 0 with end at the terminator, hence the separate test. The
    // comparison is negated so that NaN, for which it is false, is refused too.
    if (text.empty() || *end != '\0' || errno != 0 || !(std::abs(value) <= kMaxSeconds)) return std::nullopt;
    return value;
}

// One metric: its HELP and TYPE lines, then its samples.
void Add(std::string& text, const char* name, const char* help, const std::string& samples) {
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + samples;
}

std::string Sample(const char* name, double value) { return std::string(name) + " " + NumberText(value) + "\n"; }

double Seconds(sys_seconds at) { return static_cast<double>(at.time_since_epoch().count()); }

} // namespace

const char* ResultName(RestoreResult result) {
    switch (result) {
    case RestoreResult::Set: return "set";
    case RestoreResult::Left: return "left";
    case RestoreResult::Refused: return "refused";
    case RestoreResult::Failed: return "failed";
    }
    return "failed";
}

// r.line goes in as it is and must be a single line: a line break in it would make a third line,
// which ParseRestore refuses.
std::string FormatRestore(const RestoreRecord& r) {
    return std::string(kRestoreHeader) + TimeText(r.at) + " " + ResultName(r.result) + " " + NumberText(r.stepSeconds) + " " +
           NumberText(r.correctionSeconds) + " " + FlagText(r.oscillatorStopped) + "\n" + r.line + "\n";
}

std::optional<RestoreRecord> ParseRestore(std::string_view text) {
    // A text cut off inside its last line has no closing newline. The header alone passes this
    // test, as it ends in one, and fails at the first getline instead.
    if (!text.starts_with(kRestoreHeader) || !text.ends_with('\n')) return std::nullopt;
    std::istringstream lines{std::string(text.substr(kRestoreHeader.size()))};
    std::string fields, line, extra;
    if (!std::getline(lines, fields) || !std::getline(lines, line) || std::getline(lines, extra)) return std::nullopt;
    std::istringstream words(fields);
    std::string at, result, step, correction, flag;
    if (!(words >> at >> result >> step >> correction >> flag) || (words >> extra)) return std::nullopt;
    RestoreRecord record;
    const auto when = ParseTime(at);
    const auto stepped = ParseNumber(step);
    const auto corrected = ParseNumber(correction);
    const bool flagged = ParseFlag(flag, record.oscillatorStopped);
    bool named = false;
    for (const RestoreResult r : kResults) {
        if (result == ResultName(r)) {
            record.result = r;
            named = true;
        }
    }
    // These checks come before the first dereference, so no field is taken from an empty optional.
    if (!when || !stepped || !corrected || !flagged || !named) return std::nullopt;
    record.at = *when;
    record.stepSeconds = *stepped;
    record.correctionSeconds = *corrected;
    record.line = line;
    return record;
}

std::string FormatSetRun(const SetRun& run) {
    return std::string(kSetHeader) + TimeText(run.at) + " " + (run.succeeded ? "success" : "failed") + " " +
           std::to_string(run.status) + " " + FlagText(run.oscillatorStopped) + "\n";
}

std::optional<SetRun> ParseSetRun(std::string_view text) {
    if (!text.starts_with(kSetHeader) || !text.ends_with('\n')) return std::nullopt;
    std::istringstream words{std::string(text.substr(kSetHeader.size()))};
    std::string at, outcome, status, flag, extra;
    if (!(words >> at >> outcome >> status >> flag) || (words >> extra)) return std::nullopt;
    const auto when = ParseTime(at);
    std::optional<bool> stopped;
    const bool flagged = ParseFlag(flag, stopped);
    constexpr std::string_view kStatusDigits = "0123456789";
    // One to three digits and no sign: enough for an exit status, and the sum in the loop below
    // cannot pass 999.
    const bool statusOk = !status.empty() && status.size() <= 3 && status.find_first_not_of(kStatusDigits) == std::string::npos;
    if (!when || !flagged || !statusOk || (outcome != "success" && outcome != "failed")) return std::nullopt;
    int code = 0;
    for (const char digit : status) code = code * 10 + (digit - '0');
    return SetRun{*when, outcome == "success", code, stopped};
}

std::string NumberText(double value) {
    std::array<char, 40> text{};
    // Writes the shortest digits that read back as the same double, at most 24 characters, so 40
    // suffice and the error code is not needed. Negative zero compares equal to 0 and comes out as
    // "0", not "-0".
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value == 0 ? 0.0 : value).ptr;
    return {text.data(), end};
}

// An empty boot ID is written as "-", because a blank field would vanish between the spaces and
// leave the parser one word short.
std::string FormatPowerLoss(const PowerLoss& loss) {
    return std::string(kPowerHeader) + TimeText(loss.at) + " " + (loss.bootId.empty() ? "-" : loss.bootId) + " " +
           std::to_string(loss.bootNs) + "\n";
}

std::optional<PowerLoss> ParsePowerLoss(std::string_view text) {
    if (!text.starts_with(kPowerHeader) || !text.ends_with('\n')) return std::nullopt;
    std::istringstream words{std::string(text.substr(kPowerHeader.size()))};
    std::string at, boot, ns, extra;
    if (!(words >> at >> boot >> ns) || (words >> extra)) return std::nullopt;
    const auto when = ParseTime(at);
    long long bootNs = -1;
    // from_chars stops at the first character that does not fit: "12x" gives 12 without an error,
    // so the test below also asks that end is the end of the word.
    const auto [end, error] = std::from_chars(ns.data(), ns.data() + ns.size(), bootNs);
    // No boot lasts 70 years; within that, placing it by the boot-time clock cannot overflow.
    constexpr long long kMaxBootNs = 1LL << 61;
    if (!when || error != std::errc{} || end != ns.data() + ns.size() || bootNs < 0 || bootNs > kMaxBootNs) return std::nullopt;
    return PowerLoss{*when, boot == "-" ? "" : boot, bootNs};
}

// Within the same boot the time is worked out anew from the boot-time clock, so a system clock set
// since then is taken into account: 5 s after boot, with a distance of 1,700,000,000 s, gives
// 1,700,000,005. For another boot, or with no boot ID or distance, the recorded time stands.
sys_seconds PowerLossAt(const PowerLoss& loss, const std::string& bootId, std::optional<nanoseconds> realtimeMinusBoot) {
    if (loss.bootId.empty() || loss.bootId != bootId || !realtimeMinusBoot) return loss.at;
    return floor<seconds>(sys_time<nanoseconds>(*realtimeMinusBoot + nanoseconds(loss.bootNs)));
}

std::string Metrics(const Kept& kept) {
    const DriftHistory& history = kept.history;
    const std::optional<RestoreRecord>& restore = kept.restore;
    const std::optional<SetRun>& set = kept.set;
    std::string text;
    // Searched from the newest back, because a set that was not measured leaves a record without
    // an offset.
    const auto measured = std::find_if(history.rbegin(), history.rend(), [](const DriftRecord& r) { return r.offsetMs.has_value(); });
    if (measured != history.rend()) {
        Add(text, "rtcsync_chip_offset_seconds", "The clock chip minus the synchronised system clock at its last measurement.",
            Sample("rtcsync_chip_offset_seconds", *measured->offsetMs / 1000));
        Add(text, "rtcsync_chip_offset_measured_timestamp_seconds", "When the chip's offset was last measured.",
            Sample("rtcsync_chip_offset_measured_timestamp_seconds", Seconds(measured->at)));
    }
    if (const auto estimate = EstimateDrift(history)) {
        Add(text, "rtcsync_drift_ratio", "The chip's drift estimate: seconds it gains per second (negative: it loses).",
            Sample("rtcsync_drift_ratio", estimate->ppm / 1e6));
        Add(text, "rtcsync_drift_intervals", "How many intervals between sets the drift estimate rests on.",
            Sample("rtcsync_drift_intervals", estimate->intervals));
        Add(text, "rtcsync_drift_span_seconds", "How long those intervals last together.",
            Sample("rtcsync_drift_span_seconds", static_cast<double>(estimate->span.count())));
    }
    if (const DriftRecord* last = LastGoodSet(history)) {
        Add(text, "rtcsync_last_set_timestamp_seconds", "When the chip was last set, by the timer or by hand.",
            Sample("rtcsync_last_set_timestamp_seconds", Seconds(last->at)));
    }
    if (set) {
        Add(text, "rtcsync_last_set_success", "Whether the set service's last run set the chip (1) or failed (0).",
            Sample("rtcsync_last_set_success", set->succeeded ? 1 : 0));
        Add(text, "rtcsync_last_set_run_timestamp_seconds", "When the set service last ran.",
            Sample("rtcsync_last_set_run_timestamp_seconds", Seconds(set->at)));
    }
    // Kept from the boot it was found in: our own sets clear the flag, not the cause.
    const bool read = kept.power || (restore && restore->oscillatorStopped) || (set && set->oscillatorStopped);
    // The two optional flags are tested here for having been read, not for their value: a flag
    // read as clear still gives a sample of 0.
    if (read) {
        const bool lost = kept.power || (restore && restore->oscillatorStopped == true);
        Add(text, "rtcsync_oscillator_stopped",
            "Whether the chip lost power (its oscillator-stop flag found set) since a boot last found the flag clear.",
            Sample("rtcsync_oscillator_stopped", lost ? 1 : 0));
    }
    if (kept.power) {
        Add(text, "rtcsync_power_lost_timestamp_seconds", "When the chip's oscillator-stop flag was found set.",
            Sample("rtcsync_power_lost_timestamp_seconds", Seconds(kept.powerAt)));
    }
    if (restore) {
        std::string samples;
        // Every result gets a sample, so when the result changes from "failed" to "set" the old
        // series drops to 0 instead of disappearing.
        for (const RestoreResult r : kResults) {
            samples += std::string("rtcsync_restore_result{result=\"") + ResultName(r) + "\"} " + (r == restore->result ? "1" : "0") + "\n";
        }
        Add(text, "rtcsync_restore_result", "The boot-time restore's last result: 1 for the one it had.", samples);
        Add(text, "rtcsync_restore_timestamp_seconds", "When the boot-time restore last ran.",
            Sample("rtcsync_restore_timestamp_seconds", Seconds(restore->at)));
        Add(text, "rtcsync_restore_step_seconds", "How far the last restore stepped the system clock forward.",
            Sample("rtcsync_restore_step_seconds", restore->stepSeconds));
        Add(text, "rtcsync_restore_correction_seconds", "The drift the last restore took off the chip's time.",
            Sample("rtcsync_restore_correction_seconds", restore->correctionSeconds));
    }
    return text;
}

} // namespace Rtc
