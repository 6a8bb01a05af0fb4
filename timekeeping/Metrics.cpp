#include "timekeeping/Metrics.h"

#include "timekeeping/Number.h"
#include "timekeeping/Trim.h"

#include <algorithm>
#include <string>

namespace Timekeeping {

namespace {

using namespace std::chrono;

// One metric: its HELP and TYPE lines, then its samples.
void Add(std::string& text, const char* name, const char* help, const std::string& samples) {
    text += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " gauge\n" + samples;
}

std::string Sample(const char* name, double value) { return std::string(name) + " " + NumberText(value) + "\n"; }

double Seconds(sys_seconds at) { return static_cast<double>(at.time_since_epoch().count()); }

void AddFollow(std::string& text, const FollowRecord& follow) {
    const bool active = follow.mode == FollowMode::Following || follow.mode == FollowMode::Chrony;
    Add(text, "rtcsync_follow_active",
        "Whether the system clock follows the drift-corrected chip (1), or following is paused or refused (0).",
        Sample("rtcsync_follow_active", active ? 1 : 0));
    Add(text, "rtcsync_follow_refused",
        "Whether the follower refused the chip at its last reading, leaving the clock to run on its own.",
        Sample("rtcsync_follow_refused", follow.mode == FollowMode::Refused ? 1 : 0));
    Add(text, "rtcsync_follow_timestamp_seconds",
        "When the follower last read the chip or found the clock synchronised.",
        Sample("rtcsync_follow_timestamp_seconds", Seconds(follow.at)));
    if (!active) return;
    Add(text, "rtcsync_follow_offset_seconds",
        "The drift-corrected chip minus the system clock at the follower's last reading.",
        Sample("rtcsync_follow_offset_seconds", follow.offsetSeconds));
    if (follow.mode == FollowMode::Following) {
        Add(text, "rtcsync_follow_frequency_ratio",
            "The frequency correction the kernel applies to the system clock while it follows.",
            Sample("rtcsync_follow_frequency_ratio", follow.frequencyPpm / 1e6));
    }
}

// A DS3231's aging offset and what it does; nothing for a chip never measured as one.
void AddTrim(std::string& text, const KeptState& kept) {
    const DriftHistory& history = kept.history;
    if (history.empty()) return;
    const bool ds3231 = MeasuredADs3231(history);
    Add(text, "rtcsync_chip_aging_register",
        "Whether the last measurement found a DS3231, whose aging register rtcsync trims (1), or a chip without one "
        "(0).",
        Sample("rtcsync_chip_aging_register", ds3231 ? 1 : 0));
    if (!ds3231) return;
    const DriftRecord* last = LastSet(history);
    Add(text, "rtcsync_aging_offset_steps", "The DS3231's aging offset in force since its last set, in steps.",
        Sample("rtcsync_aging_offset_steps", last != nullptr ? last->trim.value_or(0) : 0));
    const auto measured =
        std::find_if(history.rbegin(), history.rend(), [](const DriftRecord& r) { return r.celsius.has_value(); });
    if (measured != history.rend()) {
        Add(text, "rtcsync_chip_temperature_celsius", "The DS3231's temperature at its last measurement.",
            Sample("rtcsync_chip_temperature_celsius", *measured->celsius));
    }
    if (const auto estimate = EstimateDrift(history)) {
        Add(text, "rtcsync_drift_native_ratio",
            "The chip's rate with no aging offset: seconds it would gain per second untrimmed.",
            Sample("rtcsync_drift_native_ratio", estimate->nativePpm / 1e6));
        Add(text, "rtcsync_aging_step_ratio", "What one step of the aging offset takes off the chip's rate.",
            Sample("rtcsync_aging_step_ratio", estimate->stepPpm / 1e6));
    }
    Add(text, "rtcsync_trim_enabled",
        "Whether the timed sets trim the chip's aging offset (1) or the operator turned it off (0).",
        Sample("rtcsync_trim_enabled", kept.trimOff ? 0 : 1));
    const TrimChoice next = ChooseTrim(WithReading(history), GroundOf(kept, true, history.back().at));
    Add(text, "rtcsync_trim_refused",
        "Whether the next timed set would refuse to trim the chip (1): a clone, or a register that does not act as a "
        "DS3231's.",
        Sample("rtcsync_trim_refused", next.refused ? 1 : 0));
    if (const auto since = TrimmedSince(history)) {
        Add(text, "rtcsync_trim_since_timestamp_seconds",
            "Since when the timed sets have kept a trim in force without a break.",
            Sample("rtcsync_trim_since_timestamp_seconds", Seconds(*since)));
    }
}

// The chip's offset at its last measurement, and the drift estimate.
void AddDrift(std::string& text, const DriftHistory& history) {
    const auto measured =
        std::find_if(history.rbegin(), history.rend(), [](const DriftRecord& r) { return r.chipLeadMs.has_value(); });
    if (measured != history.rend()) {
        Add(text, "rtcsync_chip_offset_seconds",
            "The clock chip minus the synchronised system clock at its last measurement.",
            Sample("rtcsync_chip_offset_seconds", *measured->chipLeadMs / 1000));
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
}

// The chip's last set, and the set service's last run.
void AddSets(std::string& text, const DriftHistory& history, const std::optional<SetRun>& set) {
    if (const DriftRecord* last = LastGoodSet(history)) {
        Add(text, "rtcsync_last_set_timestamp_seconds", "When the chip was last set, by the timer or by hand.",
            Sample("rtcsync_last_set_timestamp_seconds", Seconds(last->at)));
    }
    if (!set) return;
    Add(text, "rtcsync_last_set_success", "Whether the set service's last run set the chip (1) or failed (0).",
        Sample("rtcsync_last_set_success", set->succeeded ? 1 : 0));
    Add(text, "rtcsync_last_set_run_timestamp_seconds", "When the set service last ran.",
        Sample("rtcsync_last_set_run_timestamp_seconds", Seconds(set->at)));
    Add(text, "rtcsync_last_set_recorded",
        "Whether the set service's last run left its set in the drift history (1) or could not (0).",
        Sample("rtcsync_last_set_recorded", set->recorded ? 1 : 0));
}

void AddPower(std::string& text, const KeptState& kept) {
    const auto& restore = kept.restore;
    const auto& set = kept.set;
    // Kept until the cell is replaced: our own sets clear the flag, not the cause.
    const bool read = kept.power || (restore && restore->oscillatorStopped) || (set && set->oscillatorStopped);
    if (read) {
        // Only a kept loss: a flag on a chip rtcsync never set is the factory's, and keeps none.
        const bool lost = kept.power.has_value();
        Add(text, "rtcsync_oscillator_stopped",
            "Whether the chip lost power (its oscillator-stop flag found set) since its coin cell was last said "
            "replaced.",
            Sample("rtcsync_oscillator_stopped", lost ? 1 : 0));
    }
    // A loss found on a wrong clock has no time until that boot's clock is right.
    if (kept.power && kept.powerAt) {
        Add(text, "rtcsync_power_lost_timestamp_seconds", "When the chip's oscillator-stop flag was found set.",
            Sample("rtcsync_power_lost_timestamp_seconds", Seconds(*kept.powerAt)));
    }
}

void AddRestore(std::string& text, const RestoreRecord& restore) {
    std::string samples;
    for (const RestoreResult r : kRestoreResults) {
        samples += std::string("rtcsync_restore_result{result=\"") + ResultName(r) + "\"} " +
                   (r == restore.result ? "1" : "0") + "\n";
    }
    Add(text, "rtcsync_restore_result", "The boot-time restore's last result: 1 for the one it had.", samples);
    Add(text, "rtcsync_restore_timestamp_seconds", "When the boot-time restore last ran.",
        Sample("rtcsync_restore_timestamp_seconds", Seconds(restore.at)));
    Add(text, "rtcsync_restore_step_seconds", "How far the last restore stepped the system clock forward.",
        Sample("rtcsync_restore_step_seconds", restore.stepSeconds));
    Add(text, "rtcsync_restore_correction_seconds", "The drift the last restore took off the chip's time.",
        Sample("rtcsync_restore_correction_seconds", restore.correctionSeconds));
}

} // namespace

std::string Metrics(const KeptState& kept) {
    std::string text;
    AddDrift(text, kept.history);
    AddTrim(text, kept);
    AddSets(text, kept.history, kept.set);
    AddPower(text, kept);
    if (kept.restore) AddRestore(text, *kept.restore);
    if (kept.follow) AddFollow(text, *kept.follow);
    return text;
}

} // namespace Timekeeping
