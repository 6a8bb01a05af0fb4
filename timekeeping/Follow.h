#pragma once

// Keeping an unsynchronised system clock on the chip's drift-corrected time
// between boots: what a reading of the chip allows, the record the follower
// keeps of where it stands, and the sample it offers chronyd instead where
// chronyd runs.

#include "chip/Validity.h"
#include "timekeeping/Drift.h"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Timekeeping {

// How often the chip is read: a power of two from 16 s to 1024 s.
constexpr std::chrono::seconds kFollowEvery{256};
bool IsFollowInterval(std::chrono::seconds every);
// The readings start 16 s apart and double, as NTP clients' polls do, up to
// every: the loop learns the clock's frequency before a long interval lets
// a frequency error add up. A reading that is not followed starts over; so
// does one with none before it to be held against (a start, the end of a
// spell when another program kept the clock).
constexpr std::chrono::seconds kFollowFirst{16};
std::chrono::seconds NextInterval(std::chrono::seconds now, std::chrono::seconds every, bool followed);
// Offered to chronyd, the readings come no further apart than its refclock
// line polls (poll 6): a sample in every poll, so it selects the chip within
// a few polls of its start and keeps it reachable.
constexpr std::chrono::seconds kChronyEvery{64};
// The kernel loop's time constant for readings that far apart, as NTP
// clients choose it (log2 of the interval, less 4): the loop takes out an
// offset over about 2^(2 + constant) s and settles its frequency over a few
// readings.
int TimeConstantFor(std::chrono::seconds every);
// Farther apart than this, the clocks are left as they are: the kernel slews
// half a second a reading at most, and a gap this wide is no drift.
constexpr std::chrono::seconds kFollowLimit{3};
// A reading whose tick is known no better than this is left out.
constexpr std::chrono::milliseconds kFollowBracket{10};
// How far a board's own crystal may run from true, over its temperatures,
// and how far the kernel may correct a clock's frequency.
constexpr double kCrystalPpm = 100;
constexpr double kKernelMaxPpm = 500;

enum class FollowMode { Following, Chrony, Paused, Refused };
// "following", "chrony", "paused", "refused".
const char* FollowModeName(FollowMode mode);

// How far apart two clocks are, whichever leads: "0.4 ms", "2500.0 ms",
// "1 min 40 s".
std::string MagnitudeText(std::chrono::nanoseconds span);

// Why a reading was refused; None when it was not.
enum class FollowRefusal {
    None,
    PowerLost,
    NotATime,
    NoTick,
    Unsure,
    Jumped,
    SetByHand,
    TooFar,
    Unreadable,
    Stepped,
    ChronySocket
};

// What one reading of the chip found.
struct FollowReading {
    bool stopped = false; // the oscillator-stop flag
    Chip::Validity validity = Chip::Validity::NoDate;
    bool ticked = false;
    std::chrono::nanoseconds bracket{0};       // how well the tick is known
    std::chrono::nanoseconds chipLead{0};      // the chip minus the system clock, at the tick
    std::chrono::nanoseconds chipMinusBoot{0}; // the chip minus the boot-time clock: drift and the loop move it
    std::chrono::nanoseconds bootAt{0};        // the boot-time clock at the tick
    std::chrono::nanoseconds realMinusBoot{0}; // the system clock minus the boot-time clock: a step moves it
    std::uint32_t mark = 0;                    // registers 0x08 to 0x0A
    bool markOfLastSet = false;                // the mark of the history's last set
    std::chrono::nanoseconds expectedLead{0};  // the drift a restore would take off
    std::string uncorrected;                   // why there is none, where a history could give one
    bool toChrony = false;                     // chronyd keeps the clock, and gets the reading
};

// The reading a later one is held against: the chip's time and the system
// clock's against the boot-time clock, the set the chip carried, and the
// offset then handed to the kernel (which moves the system clock by as much).
struct FollowAnchor {
    std::chrono::nanoseconds chipMinusBoot{0};
    std::chrono::nanoseconds bootAt{0};
    std::uint32_t mark = 0;
    std::chrono::nanoseconds realMinusBoot{0};
    std::chrono::nanoseconds handed{0};
};

struct FollowVerdict {
    FollowRefusal refusal = FollowRefusal::None;
    std::chrono::nanoseconds offset{0}; // the corrected chip minus the system clock
    std::string why;                    // a refusal's words
};

// What reading allows against anchor (none at the first reading, or after
// the clock was synchronised by another): an offset to hand the kernel, or a
// refusal for a chip that lost power, halted, holds no time, did not tick,
// was read too unsurely, jumped or was set by another hand since anchor, a
// system clock stepped by another since anchor, or a chip more than
// kFollowLimit from the system clock. Where chronyd keeps the clock, it may
// slew it (and the boot-time clock with it) faster than the kernel's loop,
// and weighs the chip against its other sources itself: the chip is held to
// its mark alone.
FollowVerdict JudgeReading(const FollowReading& reading, const std::optional<FollowAnchor>& anchor);

// Where the follower's loop stands between readings.
struct FollowLoop {
    std::optional<FollowAnchor> anchor;           // the reading the next is held against
    std::chrono::seconds interval = kFollowFirst; // from the reading before to the next
    bool continues =
        false; // the reading before went to the kernel's loop, within the interval: the next goes on from it
};

// What one reading makes the follower do: its verdict and, where it is
// followed, the offset to hand the kernel's loop at the time constant of the
// interval it ends. The first reading after a spell the loop did not follow
// (a start, another program keeping the clock, a refusal) holds the
// frequency the loop learned before: the offset built up meanwhile is no
// error of it, and handed at once it would swing the frequency to the
// kernel's limit and the clock far past the chip. So does any other reading
// whose offset is phase rather than frequency (see StepFollow).
struct FollowStep {
    FollowVerdict verdict;
    std::chrono::nanoseconds handed{0}; // at most the kernel's MAXPHASE
    int timeConstant = 0;
    bool holdFrequency = false;
};
FollowStep StepFollow(const FollowReading& reading, const FollowLoop& loop);

// The loop after a reading: followed (handed to the kernel, or offered to
// chronyd), refused (the anchor kept), or left to another program that
// keeps the clock (the anchor dropped). Readings that are followed come
// further apart, up to every, but for one handed with the frequency held
// after another: the loop learned nothing of the frequency from it. Any
// other starts them over.
enum class FollowOutcome { Handed, Offered, Refused, LeftToAnother };
void AdvanceFollow(FollowLoop& loop, const FollowReading& reading, const FollowStep& step, FollowOutcome outcome,
                   std::chrono::seconds every);

// What the follower last did, kept for the status command and the metrics.
struct FollowRecord {
    std::chrono::sys_seconds at;
    FollowMode mode = FollowMode::Paused;
    FollowRefusal refusal = FollowRefusal::None;
    double offsetSeconds = 0; // the corrected chip minus the system clock at the reading
    double frequencyPpm = 0;  // the kernel's frequency correction then
    std::optional<FollowAnchor> anchor;
    std::string line; // the journal line for it
};
std::string FormatFollow(const FollowRecord& record);
std::optional<FollowRecord> ParseFollow(std::string_view text);

// chronyd's SOCK refclock sample, in the bytes its build reads: a timeval of
// 32-bit fields on a 32-bit system until 2038 (what chronyd built with
// 32-bit time reads, and one built with 64-bit time converts), of 64-bit
// fields otherwise. at: the system clock at the reading; offset: the true
// time minus it.
std::vector<std::byte> ChronySample(std::chrono::sys_time<std::chrono::nanoseconds> at, std::chrono::nanoseconds offset,
                                    std::size_t wordBytes = sizeof(long));

} // namespace Timekeeping
