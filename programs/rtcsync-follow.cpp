// The follower: while nothing else keeps the system clock synchronised, it
// keeps it on the chip's drift-corrected time (what a restore would set),
// reading the chip on its tick every few minutes and handing the kernel's
// loop the offset, which slews the clock and corrects its frequency. The
// kernel's unsynchronised flag stays set, so the timed set never writes the
// chip from a clock that came from it. Where chronyd listens on rtcsync's
// SOCK refclock, chronyd gets the reading instead and does the rest.
// Runs until stopped; with --once it reads once, and exits 0 when it
// followed or rightly left the clock alone, 1 when it refused.
#include "chip/Access.h"
#include "chip/Tick.h"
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
// Where chronyd's "refclock SOCK" line for rtcsync puts its socket.
constexpr const char* kChronySocket = "/run/chrony/rtcsync.sock";

std::string ChronySocket() {
    const auto path = Sys::Environment("RTCSYNC_CHRONY_SOCKET");
    return path && path->starts_with('/') ? *path : kChronySocket;
}

// A reading, and the system clock at its tick.
struct Taken {
    FollowReading reading;
    Sys::RealTime systemAt;
};

void Correct(FollowReading& reading, sys_seconds chipTime) {
    std::string note;
    const DriftHistory history = LoadDriftHistory(note);
    reading.correction = CorrectionAt(history, chipTime, reading.mark).lead;
    const DriftRecord* last = LastSet(history);
    reading.markOfLastSet = last != nullptr && !last->setFailed && SetMarkOf(*last) == reading.mark;
}

Taken ReadChip(const Sys::I2cController& chip) {
    Taken taken;
    FollowReading& r = taken.reading;
    const Chip::TimeRegisters first = Chip::ReadTimeRegisters(chip);
    r.stopped = Chip::OscillatorStopped(chip);
    const Chip::TickReading tick = Chip::ReadOnTick(chip, first);
    r.validity = tick.instant.validity;
    if (r.validity != Chip::Validity::Valid || !tick.tick) return taken;
    r.ticked = true;
    r.within = tick.tick->within;
    r.chipLead = Chip::ChipLead(*tick.tick, tick.instant.at);
    taken.systemAt = Sys::RealTime(tick.tick->at + Sys::RealtimeOffset());
    r.bootAt = taken.systemAt.time_since_epoch() - Sys::RealtimeMinusBoottime();
    r.chipMinusBoot = tick.instant.at.time_since_epoch() - r.bootAt;
    r.mark = Chip::ReadSetMark(chip);
    Correct(r, tick.instant.at);
    return taken;
}

std::string Apart(nanoseconds offset) {
    return MagnitudeText(offset) + (offset < nanoseconds::zero() ? " ahead of" : " behind");
}

// Hands the reading on: to chronyd where it listens, else to the kernel.
void Hand(FollowRecord& r, const Taken& taken, nanoseconds offset, const std::string& socket, bool chrony) {
    r.offsetSeconds = duration<double>(offset).count();
    const std::string apart = "the system clock was " + Apart(offset) + " the chip's drift-corrected time";
    if (chrony) {
        Sys::SendDatagram(socket, ChronySample(taken.systemAt, offset));
        r.mode = FollowMode::Chrony;
        r.line = "offered chronyd the clock chip's time through " + socket + ": " + apart;
        return;
    }
    Sys::SlewRealtime(offset, kFollowTimeConstant);
    r.mode = FollowMode::Following;
    r.frequencyPpm = Sys::KernelFrequencyPpm();
    char ppm[32];
    std::snprintf(ppm, sizeof ppm, "%+.3f", r.frequencyPpm);
    r.line = "the system clock follows the clock chip: " + apart + "; the kernel corrects its frequency by " + ppm + " ppm";
}

FollowRecord Follow(const std::optional<FollowAnchor>& anchor) {
    FollowRecord r;
    r.at = floor<seconds>(Sys::RealtimeNow());
    const std::string socket = ChronySocket();
    const bool chrony = Sys::IsTrustedSocket(socket);
    if (!chrony && Sys::ClockSynchronised()) {
        r.mode = FollowMode::Paused;
        r.line = "the system clock is synchronised by another program; it follows the clock chip again when that ends";
        return r;
    }
    r.mode = FollowMode::Refused;
    r.refusal = FollowRefusal::Unreadable;
    r.anchor = anchor;
    const auto device = Chip::OpenChip(milliseconds::zero());
    if (!device) {
        r.line = std::string(Chip::kNoController) + "; the system clock is left to run on its own";
        return r;
    }
    const Taken taken = ReadChip(device->controller);
    const FollowVerdict verdict = JudgeReading(taken.reading, anchor);
    r.refusal = verdict.refusal;
    if (verdict.refusal != FollowRefusal::None) {
        r.line = verdict.why;
        return r;
    }
    r.anchor = FollowAnchor{taken.reading.chipMinusBoot, taken.reading.bootAt, taken.reading.mark};
    Hand(r, taken, verdict.offset, socket, chrony);
    return r;
}

FollowRecord FollowOnce(const std::optional<FollowAnchor>& anchor) {
    try {
        return Follow(anchor);
    } catch (const std::exception& exc) {
        FollowRecord r;
        r.at = floor<seconds>(Sys::RealtimeNow());
        r.mode = FollowMode::Refused;
        r.refusal = FollowRefusal::Unreadable;
        r.anchor = anchor;
        r.line = "the clock chip could not be read or the clock not adjusted: " + Sys::WithoutFullStop(exc) +
                 "; the system clock is left to run on its own";
        return r;
    }
}

} // namespace

int main(int argc, char** argv) {
    const bool once = argc == 2 && std::strcmp(argv[1], "--once") == 0;
    if (argc != 1 && !once) {
        std::fprintf(stderr, "usage: rtcsync-follow [--once]\n");
        return 2;
    }
    try {
        Programs::MakeProcessSafe();
    } catch (const std::exception& exc) {
        return Programs::WriteJournalLine(kProgram, Priority::Error, Programs::kFailed, Sys::WithoutFullStop(exc));
    }
    // A restart within the boot holds the chip to the reading before it.
    std::optional<FollowRecord> last = LoadFollow();
    for (;;) {
        const FollowRecord now = FollowOnce(last ? last->anchor : std::nullopt);
        // A line when what it does changes, not every few minutes.
        if (once || !last || last->mode != now.mode || last->refusal != now.refusal) {
            Programs::WriteJournalLine(kProgram, now.mode == FollowMode::Refused ? Priority::Warning : Priority::Info, 0, now.line);
        }
        KeepFollow(now);
        last = now;
        if (once) return now.mode == FollowMode::Refused ? Programs::kFailed : Programs::kDone;
        Sys::SleepFor(kFollowEvery);
    }
}
