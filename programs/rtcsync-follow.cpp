// The follower: while nothing else keeps the system clock synchronised, it
// keeps it on the chip's drift-corrected time (what a restore would set),
// reading the chip on its tick every few minutes and handing the kernel's
// loop the offset, which slews the clock and corrects its frequency. The
// kernel's unsynchronised flag stays set, so the timed set never writes the
// chip from a clock that came from it. Where chronyd listens on rtcsync's
// SOCK refclock, chronyd gets the reading instead and does the rest.
// Runs until stopped, its readings 16 s apart at first and doubling up to
// 256 s or SECONDS (--every, a power of two from 16 to 1024); with --once it
// reads once, as if SECONDS after the last, and exits 0 when it followed or
// rightly left the clock alone, 1 when it refused.
#include "chip/Access.h"
#include "chip/Reading.h"
#include "programs/Program.h"
#include "system/Clock.h"
#include "system/Datagram.h"
#include "system/Error.h"
#include "system/Process.h"
#include "timekeeping/Drift.h"
#include "timekeeping/Follow.h"
#include "timekeeping/History.h"
#include "timekeeping/Number.h"
#include "timekeeping/TimeText.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

using namespace std::chrono;
using namespace Timekeeping;
using Programs::Priority;

constexpr const char* kProgram = "rtcsync-follow";
// Where chronyd's "refclock SOCK" line for rtcsync puts its socket: in /run
// itself, where the follower (root without CAP_DAC_OVERRIDE) can reach it;
// chronyd's own /run/chrony is closed to all but its user.
constexpr const char* kChronySocket = "/run/chrony.rtcsync.sock";
constexpr const char* kSynchronised =
    "the system clock is synchronised by another program; it follows the clock chip again when that ends";

std::string ChronySocket() {
    const auto path = Sys::Environment("RTCSYNC_CHRONY_SOCKET");
    return path && path->starts_with('/') ? *path : kChronySocket;
}

// A reading, and the system clock at its tick.
struct ReadingAtTick {
    FollowReading reading;
    Sys::RealTime systemAt;
};

// What the drift history says of the reading: the correction, or why there is none, and whether the
// chip carries the mark of the history's last set.
void ApplyDriftHistory(FollowReading& reading, sys_seconds chipTime) {
    std::string note;
    const DriftHistory history = LoadDriftHistory(note);
    const DriftCorrection correction = CorrectionAt(history, chipTime, reading.mark);
    reading.expectedLead = correction.expectedLead;
    reading.uncorrected = note.empty() ? correction.none : note;
    const auto estimate = EstimateDrift(history);
    if (reading.uncorrected.empty() && (!estimate || !MayCorrect(*estimate))) {
        reading.uncorrected = "no drift estimate yet (the chip is corrected once " + CorrectNeeds() + " count)";
    }
    const DriftRecord* last = LastSet(history);
    reading.markOfLastSet = last != nullptr && !last->setFailed && SetMarkOf(*last) == reading.mark;
}

// Sleeps until shortly before the chip's next tick as the last reading places
// it, so that the reads that find the tick take a fraction of a second, not
// most of one. Early by the offset handed since, and by more than the crystals
// drift while the loop is locked; where that is wrong, the reads only take
// one tick longer.
void SleepToTick(const FollowAnchor& last) {
    constexpr milliseconds kEarly{20};
    constexpr double kLockedPpm = 100;
    const nanoseconds lead = last.chipMinusBoot - last.realMinusBoot; // the chip minus the system clock then
    const Sys::RealTime now = Sys::RealtimeNow();
    const nanoseconds since = now.time_since_epoch() - Sys::RealMinusBoot() - last.bootAt;
    const nanoseconds chipNow = now.time_since_epoch() + lead;
    const nanoseconds untilTick = ceil<seconds>(chipNow) - chipNow;
    const nanoseconds early =
        kEarly + abs(last.handed) + duration_cast<nanoseconds>(duration<double>(since) * (kLockedPpm / 1e6));
    if (untilTick > early) Sys::SleepFor(untilTick - early);
}

ReadingAtTick ReadOnItsTick(const Chip::Device& device, const std::optional<FollowAnchor>& anchor) {
    const Chip::ReadPlan plan{.family = false, .tickWanted = {}, .beforeTick = [&] {
                                  if (anchor) SleepToTick(*anchor);
                              }};
    const Chip::Reading read = Chip::ReadChip(device, plan);
    ReadingAtTick atTick;
    FollowReading& r = atTick.reading;
    r.stopped = read.stopped;
    r.validity = read.chip.instant.validity;
    if (!read.tick) return atTick;
    r.ticked = true;
    r.bracket = read.chip.tick->bracket;
    r.chipLead = read.tick->chipLead;
    atTick.systemAt = Sys::RealTime(read.tick->systemAt);
    r.realMinusBoot = read.tick->realMinusBoot;
    r.bootAt = read.tick->systemAt - r.realMinusBoot;
    r.chipMinusBoot = read.chip.instant.at.time_since_epoch() - r.bootAt;
    r.mark = read.mark;
    ApplyDriftHistory(r, read.chip.instant.at);
    return atTick;
}

std::string ApartText(nanoseconds offset) {
    return MagnitudeText(offset) + (offset < nanoseconds::zero() ? " ahead of" : " behind");
}

// Hands the reading on: to chronyd where it listens, else to the kernel.
FollowOutcome HandOn(FollowRecord& r, const ReadingAtTick& atTick, const FollowStep& step, const std::string& socket) {
    const nanoseconds offset = step.verdict.offset;
    r.offsetSeconds = duration<double>(offset).count();
    const std::string& why = atTick.reading.uncorrected;
    const std::string apart =
        "the system clock was " + ApartText(offset) +
        (why.empty() ? " the chip's drift-corrected time" : " the chip's time, uncorrected: " + why);
    // How far the offset itself can be trusted: a reader of the journal weighs it by this.
    const std::string within = "; the chip's tick was read to within " + MagnitudeText(atTick.reading.bracket);
    if (atTick.reading.toChrony) {
        Sys::SendDatagram(socket, ChronySample(atTick.systemAt, offset));
        r.mode = FollowMode::Chrony;
        r.line = "offered chronyd the clock chip's time through " + socket + ": " + apart + within;
        return FollowOutcome::Offered;
    }
    if (!Sys::SlewRealtime(step.handed, step.timeConstant, step.holdFrequency)) {
        r.mode = FollowMode::Paused;
        r.line = kSynchronised;
        return FollowOutcome::LeftToAnother;
    }
    r.mode = FollowMode::Following;
    r.frequencyPpm = Sys::KernelFrequencyPpm();
    std::array<char, 32> ppm{};
    std::snprintf(ppm.data(), ppm.size(), "%+.3f", r.frequencyPpm);
    r.line = "the system clock follows the clock chip: " + apart + "; the kernel corrects its frequency by " +
             ppm.data() + " ppm" +
             (step.holdFrequency ? ", held while an offset no error of it explains is slewed out" : "") + within;
    return FollowOutcome::Handed;
}

// Why chronyd cannot be handed the reading, where it runs: none if it can, or runs not.
std::optional<std::string> ChronyUnready(const std::string& socket, Sys::SocketState state) {
    if (state == Sys::SocketState::Other) {
        return socket +
               " is not a socket chronyd made (one owned by root); the system clock is left as it is: remove it, or "
               "name the socket chronyd's refclock line makes";
    }
    // chronyd's run directory, which it makes at its start, beside the socket.
    const std::string chronyDir = socket.substr(0, socket.rfind('/') + 1) + "chrony";
    if (state == Sys::SocketState::Missing && Sys::IsDirectoryHere(chronyDir)) {
        return "chronyd runs, or ran in this boot (" + chronyDir + "), but nothing listens at " + socket +
               ", so the system clock is left to it: add rtcsync's refclock line to chrony.conf (see "
               "rtcsync-follow.service(8)) "
               "and restart chronyd";
    }
    return std::nullopt;
}

// A reading refused as unreadable until it says otherwise, held to anchor still.
FollowRecord Unreadable(const std::optional<FollowAnchor>& anchor) {
    FollowRecord r;
    r.at = floor<seconds>(Sys::RealtimeNow());
    r.mode = FollowMode::Refused;
    r.refusal = FollowRefusal::Unreadable;
    r.anchor = anchor;
    return r;
}

// One reading through the loop, loop advanced by it.
FollowRecord Follow(FollowLoop& loop, seconds every) {
    FollowRecord r = Unreadable(loop.anchor);
    const std::string socket = ChronySocket();
    const Sys::SocketState state = Sys::SocketAt(socket);
    FollowReading none;
    if (const auto unready = ChronyUnready(socket, state)) {
        r.refusal = FollowRefusal::ChronySocket;
        r.line = *unready;
        AdvanceFollow(loop, none, {}, FollowOutcome::Refused, every);
        return r;
    }
    const bool chrony = state == Sys::SocketState::Listening;
    if (!chrony && Sys::ClockSynchronised()) {
        r.mode = FollowMode::Paused;
        r.refusal = FollowRefusal::None;
        r.anchor.reset();
        r.line = kSynchronised;
        AdvanceFollow(loop, none, {}, FollowOutcome::LeftToAnother, every);
        return r;
    }
    const auto device = Chip::OpenChip(milliseconds::zero());
    if (!device) {
        r.line = std::string(Chip::kNoController) + "; the system clock is left to run on its own";
        AdvanceFollow(loop, none, {}, FollowOutcome::Refused, every);
        return r;
    }
    ReadingAtTick atTick = ReadOnItsTick(*device, loop.anchor);
    atTick.reading.toChrony = chrony;
    const FollowStep step = StepFollow(atTick.reading, loop);
    r.refusal = step.verdict.refusal;
    // Met here first, the loss is kept as the restore keeps it.
    const std::string unkept =
        step.verdict.refusal == FollowRefusal::PowerLost ? Timekeeping::KeepPowerLost() : std::string();
    if (step.verdict.refusal != FollowRefusal::None) {
        r.line = step.verdict.why + (unkept.empty() ? "" : "; the power loss could not be kept: " + unkept);
        AdvanceFollow(loop, atTick.reading, step, FollowOutcome::Refused, every);
        return r;
    }
    const FollowOutcome outcome = HandOn(r, atTick, step, socket);
    AdvanceFollow(loop, atTick.reading, step, outcome, every);
    // Kept, so that a restart is held against the anchor the next reading would be.
    r.anchor = loop.anchor;
    return r;
}

FollowRecord FollowOnce(FollowLoop& loop, seconds every) {
    try {
        return Follow(loop, every);
    } catch (const std::exception& exc) {
        FollowRecord r = Unreadable(loop.anchor);
        r.line = "the clock chip could not be read or the clock not adjusted: " + Sys::WithoutFullStop(exc) +
                 "; the system clock is left to run on its own";
        AdvanceFollow(loop, {}, {}, FollowOutcome::Refused, every);
        return r;
    }
}

// The options: --once, and --every SECONDS; none if they are not these.
struct Options {
    bool once = false;
    seconds every = kFollowEvery;
};
std::optional<Options> ParseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--once") == 0 && !options.once) {
            options.once = true;
        } else if (std::strcmp(argv[i], "--every") == 0 && i + 1 < argc) {
            const auto every = ParseNumber(argv[++i], 1LL, 1024LL);
            if (!every || !IsFollowInterval(seconds(*every))) return std::nullopt;
            options.every = seconds(*every);
        } else {
            return std::nullopt;
        }
    }
    return options;
}

} // namespace

int main(int argc, char** argv) {
    const auto options = ParseOptions(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: rtcsync-follow [--once] [--every SECONDS], SECONDS a power of two from 16 to 1024\n");
        return 2;
    }
    try {
        Programs::MakeProcessSafe();
    } catch (const std::exception& exc) {
        return Programs::WriteJournalLine(kProgram, Priority::Error, Programs::kFailed, Sys::WithoutFullStop(exc));
    }
    std::string why;
    const std::optional<Sys::FileDescriptor> running = [&]() -> std::optional<Sys::FileDescriptor> {
        try {
            return LockFollower(why);
        } catch (const std::exception& exc) {
            why = Sys::WithoutFullStop(exc);
            return std::nullopt;
        }
    }();
    if (!running) return Programs::WriteJournalLine(kProgram, Priority::Error, Programs::kFailed, why);
    // A restart within the boot holds the chip to the reading before it.
    std::string unread;
    std::optional<FollowRecord> last = LoadFollow(unread);
    if (!unread.empty()) {
        Programs::WriteJournalLine(kProgram, Priority::Warning, 0, unread + "; the follower starts afresh");
    }
    FollowLoop loop;
    loop.anchor = last ? last->anchor : std::nullopt;
    // Since the reading before: the loop's time constant fits it.
    loop.interval = options->once ? options->every : std::min(kFollowFirst, options->every);
    // A reading handed to the kernel no longer ago than the interval allows leaves a frequency the loop goes on from.
    loop.continues = last && last->mode == FollowMode::Following &&
                     floor<seconds>(Sys::RealtimeNow()) - last->at <= 2 * loop.interval;
    // The metrics when what they say changes, and every few minutes besides (the stale-textfile alert waits 3 h).
    constexpr minutes kTextfileEvery{5};
    std::optional<nanoseconds> written;
    std::string unkept;
    for (bool first = true;; first = false) {
        const FollowRecord now = FollowOnce(loop, options->every);
        // A line when what it does changes, not every few minutes; and what it does from its start.
        const bool changed = first || last->mode != now.mode || last->refusal != now.refusal;
        if (options->once || changed) {
            Programs::WriteJournalLine(kProgram, now.mode == FollowMode::Refused ? Priority::Warning : Priority::Info,
                                       0, now.line);
        }
        const nanoseconds at = Sys::MonotonicNow();
        const bool textfile = options->once || changed || !written || at - *written >= kTextfileEvery;
        if (textfile) written = at;
        // Said once, not at every reading, and again when it changes.
        if (const std::string failed = KeepFollow(now, textfile); failed != unkept) {
            if (!failed.empty()) {
                Programs::WriteJournalLine(kProgram, Priority::Warning, 0, "its reading could not be kept: " + failed);
            }
            unkept = failed;
        }
        last = now;
        if (options->once) return now.mode == FollowMode::Refused ? Programs::kFailed : Programs::kDone;
        Sys::SleepFor(loop.interval);
    }
}
