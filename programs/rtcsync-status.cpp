// rtcsync-status: how the clock module is, at a glance, for a person or a
// monitoring check.
//   rtcsync-status            the chip read on its tick, its battery, its
//                             offset, its drift, the last set and restore,
//                             and a verdict: "healthy" or the one thing to do
//   rtcsync-status --metrics  the metrics the units write for node_exporter
// It changes nothing. Exit status: 0 healthy, 1 something to do (the verdict
// says what), 2 the chip could not be read, 3 usage, 4 the report could not
// be written (standard output full or closed).
#include "chip/Access.h"
#include "chip/Reading.h"
#include "chip/Tick.h"
#include "chip/Validity.h"
#include "programs/Program.h"
#include "system/Clock.h"
#include "system/Process.h"
#include "system/StateFile.h"
#include "system/Text.h"
#include "timekeeping/Chrony.h"
#include "timekeeping/Drift.h"
#include "timekeeping/History.h"
#include "timekeeping/Metrics.h"
#include "timekeeping/Records.h"
#include "timekeeping/TimeText.h"
#include "timekeeping/Trim.h"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;

// Report chooses between kHealthy and kSomethingToDo. kUnreadable covers both a missing controller
// in Status and any exception that reaches main. Written puts kOutputLost in place of whatever
// status it was handed when the output did not get through.
constexpr int kHealthy = 0;
constexpr int kSomethingToDo = 1;
constexpr int kUnreadable = 2;
constexpr int kUsage = 3;
constexpr int kOutputLost = 4;
// The timer sets hourly; two hours without a set means it does not.
constexpr hours kSetOverdueAfter{2};
// A synchronised chip further off than this is not being set.
constexpr double kFarOffMs = 1'000;

// The sign is dropped here, so callers that need a direction must add the word themselves:
// OffsetLine turns -3 into a span followed by "behind".
std::string Ms(double ms) { return Timekeeping::SpanText(std::abs(ms)); }

using Timekeeping::UtcText;

// The one way the report tells to set the chip.
constexpr const char* kSetIt = "set it: sudo rtcsync set-time";
// What a failed set leaves.
constexpr const char* kNotWhole = "its frame did not reach the chip whole";

// What the chip told, read once on its tick.
using Chip::Reading;

// The two families tested first return fixed text, and what is left is the DS3231 wording. At
// 25.25 degrees that text is 85 characters, so it fits the 96-byte buffer with its terminator.
// Longer wording needs a larger buffer, since snprintf cuts the text short without a word.
std::string ModelLine(const Reading& r) {
    if (r.family == Chip::Family::Ds1307) return "DS1307 family: its register pointer runs on past 0x12";
    if (r.family == Chip::Family::Unknown) {
        return "not told: the chip did not tick between two looks at its registers, or they disagreed";
    }
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(),
                  "DS3231 family: its register pointer wraps after 0x12; its temperature %.2f degrees C",
                  r.celsius.value_or(0));
    return text.data();
}

// Callers test this before they dereference r.tick, as ChipLeadMs does.
bool IsRunning(const Reading& r) { return r.tick.has_value(); }

// Labels are padded to 14 columns. The longest in use, "last restore:", has 13 characters, so one
// space still parts it from its text. The text goes in as an argument and not as the format, so a
// percent sign in a kept note prints as it stands.
void Line(const char* label, const std::string& text) { std::printf("%-14s%s\n", label, text.c_str()); }

// Validity is tested first because instant.at is a time only when the registers decode to one.
// Otherwise the raw registers are shown in its place.
std::string ChipLine(const Reading& r) {
    if (r.chip.instant.validity != Chip::Validity::Valid) {
        return "holds no time a set wrote (registers 0x00 to 0x06 read" + Chip::RegisterText(r.chip.registers) +
               ", in hex)";
    }
    const std::string when = UtcText(r.chip.instant.at) + " (" + Timekeeping::LocalText(r.chip.instant.at) + ")";
    return when + (IsRunning(r) ? ", running"
                                : ", not running: its seconds did not change within " +
                                      Timekeeping::SecondsText(Chip::kTickLimit));
}

// Positive means the chip is ahead of the system clock. The value is empty unless the chip ticked
// and the system clock is synchronised at the moment of asking, for without that the lead measures
// nothing about the chip.
std::optional<double> ChipLeadMs(const Reading& r) {
    if (!IsRunning(r) || !Sys::ClockSynchronised()) return std::nullopt;
    return duration<double, std::milli>(r.tick->chipLead).count();
}

// The running test must stay first: ChipLeadMs is empty for two reasons, and once a stopped chip
// is ruled out an empty value can only mean an unsynchronised clock. A lead of exactly zero reads
// "ahead of".
std::string OffsetLine(const std::optional<double>& ms, const Reading& r) {
    if (!IsRunning(r)) return "cannot be judged: the chip is not running";
    if (!ms)
        return "cannot be judged: the system clock is not synchronised (timedatectl shows it), so it is no reference";
    return "the chip is " + Ms(*ms) + (*ms < 0 ? " behind" : " ahead of") + " the synchronised system clock";
}

// Whether the synchronised clock shows the chip set by another hand since its last set.
bool SetByAnotherHand(const Timekeeping::DriftHistory& history, const Reading& r,
                      const std::optional<double>& chipLeadMs) {
    // With no lead there is nothing to judge by, so the answer is false and the history is not
    // consulted.
    return chipLeadMs && Timekeeping::JudgeChip(history, floor<seconds>(Sys::RealtimeNow()), *chipLeadMs, r.mark) ==
                             Timekeeping::ChipSeen::Hand;
}

// Shared by the drift line and the verdict, so that both give the same reason.
constexpr const char* kAnotherHand =
    "the chip is nearer the synchronised clock than its drift since its last set allows: it was set "
    "since by another hand, or its drift changed";
constexpr const char* kNewBase = "sudo systemctl start rtcsync-set-time.service";

// Works from the least known to the most: no estimate, an estimate not yet good enough to correct
// by, a chip that is not running, and at last the correction a restore would make now. Each stage
// returns early, since the next one needs what it lacks. Report calls this only when the history
// was loaded without a note.
std::string DriftText(const Timekeeping::DriftHistory& history, const Reading& r, bool setByAnotherHand) {
    const auto estimate = Timekeeping::EstimateDrift(history);
    if (!estimate) {
        return "no estimate yet: " + std::to_string(history.size()) + (history.size() == 1 ? " record" : " records") +
               ", no interval that counts; a restore corrects "
               "the drift once " +
               Timekeeping::CorrectNeeds() + " count";
    }
    // An estimate of +1.5 ppm shows as "+1.5 ppm (0.13 s a day)", since 1.5 millionths of 86,400
    // seconds is 0.1296 s. The sign stays on the ppm figure only.
    std::array<char, 96> text{};
    std::snprintf(text.data(), text.size(), "%+.1f ppm (%.2f s a day) over %d intervals spanning %.1f h; ",
                  estimate->ppm, std::abs(Timekeeping::SecondsADay(estimate->ppm)), estimate->intervals,
                  duration<double, std::ratio<3600>>(estimate->span).count());
    // No correction has been worked out at this point, so an empty one is passed.
    if (!Timekeeping::MayCorrect(*estimate)) return text.data() + Timekeeping::RestoreWould(*estimate, {});
    // The correction is reckoned at the chip's own time, so it needs a reading taken on a tick.
    if (!IsRunning(r))
        return text.data() + std::string("a restore would not set the clock from it now: the chip is not running");
    const Timekeeping::DriftCorrection correction = Timekeeping::CorrectionAt(history, r.chip.instant.at, r.mark);
    std::string would = text.data() + Timekeeping::RestoreWould(*estimate, correction);
    if (!correction.none.empty()) return would;
    // This replaces the sentence in would instead of adding to it: the amount is reckoned from the
    // recorded set, and that is not the set the chip now runs from.
    if (setByAnotherHand) {
        return text.data() + std::string("a restore would correct it from a set it no longer holds: ") + kAnotherHand;
    }
    // A chip expected to be 250 ms ahead has its time taken back by 250 ms. An expected lead below
    // zero moves it forward.
    return would + ", now by " + Ms(-duration<double, std::milli>(correction.expectedLead).count()) +
           (correction.expectedLead > nanoseconds::zero() ? " back" : " forward");
}

// How long ago at was, by the system clock.
std::string Since(sys_seconds at) { return Ms(duration<double, std::milli>(Sys::RealtimeNow() - at).count()); }

std::string Ago(sys_seconds at) { return at > Sys::RealtimeNow() ? "later than the system clock" : Since(at) + " ago"; }

// LastSet may return a failed attempt, so the last good set is looked up apart from it, and may be
// missing if no set ever succeeded. A set that worked can still lack afterMs, which is said
// outright and not shown as zero.
std::string SetLine(const Timekeeping::DriftHistory& history) {
    const Timekeeping::DriftRecord* last = Timekeeping::LastSet(history);
    if (last == nullptr) return "none recorded";
    if (last->setFailed) {
        const Timekeeping::DriftRecord* good = Timekeeping::LastGoodSet(history);
        return "failed at " + UtcText(last->at) + ", " + Ago(last->at) + ": " + kNotWhole +
               (good ? "; the last good one " + UtcText(good->at) + ", " + Ago(good->at) : "");
    }
    const std::string when = UtcText(last->at) + ", " + Ago(last->at);
    return when + (last->afterMs
                       ? ", measured after: " + Ms(*last->afterMs) + (*last->afterMs < 0 ? " behind" : " ahead")
                       : ", not measured after");
}

// Everything the report lines and the verdict draw on, gathered once in Status so that they speak
// of the same reading and the same kept records.
struct Observed {
    Reading reading;
    Timekeeping::KeptState kept;
    // Empty when the chip is not running or the system clock is not synchronised.
    std::optional<double> chipLeadMs;
    bool setByAnotherHand = false; // judged once, so that the drift line and the verdict agree
};

// The operator's word that the coin cell is replaced, where the package installs it.
constexpr const char* kCellReplaced = "sudo /usr/libexec/rtcsync/drift cell-replaced";

// What the kept power loss says, and what has been done since.
std::string PowerLossText(const Observed& f) {
    // The caller must have checked that f.kept.power is present, as it is dereferenced just below.
    // powerAt may be empty, and then the loss is placed by its boot instead of by a time.
    const auto& at = f.kept.powerAt;
    const std::string boot = f.kept.power->bootId.empty() ? "" : " " + f.kept.power->bootId;
    std::string when = at ? "the chip lost power before " + UtcText(*at)
                          : "the chip lost power before the boot" + boot + " (journalctl --list-boots), time unknown";
    const Timekeeping::DriftRecord* set = Timekeeping::LastGoodSet(f.kept.history);
    // A set clears the oscillator-stop flag, so a flag still up means no good set since the loss.
    // With a dated loss the set must also be no older: for a loss before 10:00, a set at 12:00
    // counts and one at 09:00 does not. With no date, a clear flag and a good set on record are
    // enough.
    if (!f.reading.stopped && set != nullptr && (!at || set->at >= *at)) {
        return when +
               "; set since, so the time is good again; kept until the coin cell is replaced (a warm reboot proves "
               "nothing of it)";
    }
    return when;
}

// A kept loss is looked at before the live flag, because a set clears the flag without mending the
// cell. Judged by the flag alone, a flat cell would read "good" after the next set.
std::string BatteryLine(const Observed& f) {
    if (!f.kept.powerNote.empty()) {
        return f.kept.powerNote + "; the oscillator-stop flag is " + (f.reading.stopped ? "set" : "clear") + " now";
    }
    if (f.kept.power) return PowerLossText(f) + " (its oscillator-stop flag was set: a flat or missing coin cell)";
    if (f.reading.stopped)
        return "the oscillator-stop flag is set: the chip was never set, or it lost power (a flat or missing coin "
               "cell)";
    return "good: the oscillator-stop flag is clear";
}

// Takes the cases in the same order as BatteryLine, so the verdict and the battery line agree.
std::optional<std::string> PowerToDo(const Observed& f) {
    // Unreadable, it may hold a loss: said, never taken for none.
    if (!f.kept.powerNote.empty()) {
        return f.kept.powerNote + ", so a power loss kept there is unknown: once the coin cell is known good, " +
               kCellReplaced;
    }
    if (f.kept.power) {
        // The advice to set the chip is added only while the flag is up. Once a set has cleared
        // it, only the cell is left to deal with.
        return "replace the coin cell: " + PowerLossText(f) +
               (f.reading.stopped ? std::string("; then ") + kSetIt : "") + "; once it is replaced: " + kCellReplaced;
    }
    if (!f.reading.stopped) return std::nullopt;
    // The flag alone cannot tell a new chip from one that lost power. With no set on record the
    // advice is just to set it. With one, the flag must have come up after that set, which points
    // to the cell.
    if (!Timekeeping::EverSet(f.kept.history))
        return std::string("the chip was never set, or it lost power: ") + kSetIt;
    return std::string("replace the coin cell: the chip lost power since its last set; then ") + kSetIt;
}

// Whether chronyd's configuration turns on its rtcsync directive; true where
// any of it cannot be read, so that nothing is claimed on a guess.
bool ChronyMarksTheKernel() {
    // Reads of each configuration file are limited to 1 MiB.
    constexpr std::size_t kConfigBytes = std::size_t{1} << 20;
    const auto main = Sys::ReadStateFileIfReadable(Timekeeping::kChronyConf, kConfigBytes);
    if (!main || Timekeeping::ChronyMarksKernel(*main)) return true;
    for (const std::string& dir : Timekeeping::ChronyConfDirs(*main)) {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
            // Only the last extension counts, so "local.conf" is read and "local.conf.bak" is
            // passed over.
            if (entry.path().extension() != ".conf") continue;
            const auto text = Sys::ReadStateFileIfReadable(entry.path().string(), kConfigBytes);
            if (!text || Timekeeping::ChronyMarksKernel(*text)) return true;
        }
    }
    return false;
}

// Why no set runs, where chronyd keeps the clock without telling the kernel.
std::string NoSetBecause() {
    // The configuration is read last, and only if the clock is unsynchronised while chronyd runs.
    // In the other cases the general advice applies.
    if (!Sys::ClockSynchronised() && Sys::ChronydRunning() && !ChronyMarksTheKernel())
        return Timekeeping::ChronyUnmarkedText();
    return "is the timer enabled (systemctl enable --now rtcsync-set-time.timer) and the clock synchronised?";
}

// What the last set, and the set service's last run, leave to do.
std::optional<std::string> SetToDo(const Observed& f) {
    // The first match wins, so the order is the order of blame: a failed set, then a state
    // directory that cannot take records, then what the set service left behind, then records
    // dated in the future. Mere age comes last, since the earlier causes can also be why no recent
    // set is on record.
    const Timekeeping::DriftRecord* last = Timekeeping::LastGoodSet(f.kept.history);
    const auto now = Sys::RealtimeNow();
    if (const Timekeeping::DriftRecord* tried = Timekeeping::LastSet(f.kept.history);
        tried != nullptr && tried->setFailed) {
        return "the last set failed (" + UtcText(tried->at) + "): " + kNotWhole +
               "; journalctl -u rtcsync-set-time says why";
    }
    if (const auto problem = Sys::StateDirectoryProblem(Timekeeping::StateDirectory())) {
        return "no set can be recorded: " + *problem + "; then sudo systemctl start rtcsync-set-time.service";
    }
    if (f.kept.set && !f.kept.set->recorded) {
        return f.kept.set->left +
               "; journalctl -u rtcsync-set-time says more; once mended: sudo systemctl start rtcsync-set-time.service";
    }
    if (f.kept.set && !f.kept.set->succeeded) {
        // The service's own words are preferred. The bare status number is used only when it left
        // none.
        const std::string& left = f.kept.set->left;
        return "the last timed set " +
               (left.empty() ? "failed (status " + std::to_string(f.kept.set->status) + ")" : left) +
               ": journalctl -u rtcsync-set-time says why";
    }
    if (!f.kept.ahead.empty()) {
        // ahead is not empty here, so back() is valid. It may hold no set at all, and then its
        // newest record supplies the date.
        const Timekeeping::DriftRecord* set = Timekeeping::LastSet(f.kept.ahead);
        return std::string(set ? "the last set" : "the newest record of the drift history") + " is dated " +
               UtcText((set ? *set : f.kept.ahead.back()).at) +
               ", later than the synchronised clock: it was made from a wrong clock; "
               "set the chip again: sudo rtcsync set-time";
    }
    // The null test must come first, as the age is read through last. The limit is strict: a set
    // at 10:00 still passes at 12:00 exactly and is overdue just after.
    if (last == nullptr || now - last->at > kSetOverdueAfter) {
        const std::string since = last == nullptr ? "no set recorded" : "no set for " + Since(last->at);
        return since + ": " + NoSetBecause();
    }
    return std::nullopt;
}

// The one thing to do, or none.
std::optional<std::string> ToDo(const Observed& f) {
    // Only the first finding is reported, so the checks run from the hardware outwards: power,
    // oscillator, drift, sets, then the restore, the follower and the offset. Advice to set the
    // chip would be of little use while its cell or crystal is at fault.
    if (auto power = PowerToDo(f)) return power;
    if (!IsRunning(f.reading))
        return std::string("the chip does not keep time: check its crystal and coin cell, then ") + kSetIt;
    if (const auto estimate = Timekeeping::EstimateDrift(f.kept.history);
        estimate && Timekeeping::IsSuspect(*estimate)) {
        // to_string writes a minus but no plus, so only the plus is added: 12.6 gives "+13" and
        // -12.6 gives "-13".
        return "replace the module: it drifts " + std::string(estimate->ppm > 0 ? "+" : "") +
               std::to_string(std::lround(estimate->ppm)) +
               " ppm, likely faulty or counterfeit (a DS3231 keeps within 2 ppm)";
    }
    if (auto set = SetToDo(f)) return set;
    if (f.setByAnotherHand) return kAnotherHand + std::string("; start a new base: ") + kNewBase;
    const auto& restore = f.kept.restore;
    // A restore that set the clock or left it alone calls for nothing.
    if (restore && (restore->result == Timekeeping::RestoreResult::Refused ||
                    restore->result == Timekeeping::RestoreResult::Failed)) {
        return std::string("the last restore ") +
               (restore->result == Timekeeping::RestoreResult::Refused ? "refused" : "failed") +
               ": journalctl -u rtcsync-restore says why";
    }
    if (f.kept.follow && f.kept.follow->mode == Timekeeping::FollowMode::Refused) {
        return "the follower left the system clock to run on its own: journalctl -u rtcsync-follow says why";
    }
    // Checked last, when no other cause has been found for the chip being off. An offset of
    // exactly 1,000 ms passes, and with no lead to judge by nothing is said.
    if (f.chipLeadMs && std::abs(*f.chipLeadMs) > kFarOffMs)
        return "the chip is " + Ms(*f.chipLeadMs) + " off: " + kSetIt;
    return std::nullopt;
}

std::string TrimLine(const Observed& f) {
    if (f.reading.family == Chip::Family::Ds1307) return "none: a DS1307-family chip has no aging register";
    // An Unknown family is passed on as not a DS3231, so only a chip positively identified counts
    // as one here.
    const Timekeeping::TrimGround ground =
        Timekeeping::GroundOf(f.kept, f.reading.family == Chip::Family::Ds3231, floor<seconds>(Sys::RealtimeNow()));
    std::string line = Timekeeping::TrimStatus(f.kept.history, ground);
    if (f.reading.aging) line = "aging offset " + Timekeeping::StepsText(f.reading.aging) + " read now; " + line;
    return f.kept.trimNote.empty() ? line : line + "; " + f.kept.trimNote;
}

int Report(const Observed& f) {
    const std::string& note = f.kept.historyNote;
    Line("chip:", ChipLine(f.reading) + ", on " + f.reading.node + " at " + Sys::AddressText(Chip::kChipAddress));
    Line("model:", ModelLine(f.reading));
    Line("battery:", BatteryLine(f));
    Line("offset:", OffsetLine(f.chipLeadMs, f.reading));
    Line("drift:", note.empty() ? DriftText(f.kept.history, f.reading, f.setByAnotherHand) : note);
    Line("trim:", TrimLine(f));
    Line("last set:", SetLine(f.kept.history));
    const auto& restore = f.kept.restore;
    // An absent record has two meanings, kept apart here: a note says why it could not be had, and
    // without a note there is none.
    Line("last restore:", restore                       ? UtcText(restore->at) + ": " + restore->line
                          : !f.kept.restoreNote.empty() ? f.kept.restoreNote
                                                        : "none recorded");
    const auto& follow = f.kept.follow;
    Line("following:", follow                       ? UtcText(follow->at) + ": " + follow->line
                       : !f.kept.followNote.empty() ? f.kept.followNote
                                                    : "off (rtcsync-follow.service is not running)");
    const auto todo = ToDo(f);
    Line("verdict:", todo ? *todo : "healthy");
    return todo ? kSomethingToDo : kHealthy;
}

// Opens the chip with no wait, unlike the restore, which allows five seconds at boot. The facts
// are filled in order: the lead needs the reading, and the judgement on another hand needs the
// history and the lead.
int Status() {
    const auto device = Chip::OpenChip(milliseconds::zero());
    if (!device) {
        std::fprintf(stderr, "rtcsync-status: %s; enable the bus and load i2c-dev (modprobe i2c-dev).\n",
                     Chip::kNoController);
        return kUnreadable;
    }
    Observed facts;
    facts.reading = Chip::ReadChip(*device);
    facts.kept = Timekeeping::LoadKeptState();
    facts.chipLeadMs = ChipLeadMs(facts.reading);
    facts.setByAnotherHand = SetByAnotherHand(facts.kept.history, facts.reading, facts.chipLeadMs);
    return Report(facts);
}

// A report that did not reach its reader is no verdict.
int Written(int status) {
    // Line does not check its writes, so failures are caught here. The flush forces out what is
    // still buffered, where a full disk may first show, and ferror remembers a write that failed
    // earlier.
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
    std::fprintf(
        stderr, "rtcsync-status: cannot write to standard output; check where it goes (a full disk, a closed pipe).\n");
    return kOutputLost;
}

} // namespace

int main(int argc, char** argv) {
    try {
        Programs::MakeProcessSafe();
        // The metrics come from the kept state alone and the chip is not opened, so the status is
        // 0 whatever state the module is in, unless the output is lost or something throws.
        if (argc == 2 && std::strcmp(argv[1], "--metrics") == 0) {
            std::fputs(Timekeeping::Metrics(Timekeeping::LoadKeptState()).c_str(), stdout);
            return Written(kHealthy);
        }
        if (argc != 1) {
            std::fprintf(stderr, "usage: rtcsync-status [--metrics]\n");
            return kUsage;
        }
        return Written(Status());
    } catch (const std::exception& exc) {
        // Pushes out the lines already printed, so that a partial report comes before the error
        // that cut it short.
        std::fflush(stdout);
        std::fprintf(stderr, "rtcsync-status: %s%s", exc.what(),
                     std::string_view(exc.what()).ends_with('\n') ? "" : "\n");
        return kUnreadable;
    }
}
