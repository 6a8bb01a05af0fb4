// The program's clocks under the simulator, preloaded with I2cSim.cpp: its
// system clock is the simulator's plus the offset in the file "clock", which
// its own sets and steps move (never the host's), and I2CSIM_TIME freezes it.
// Built with 64-bit time: on 32-bit glibc the headers then name these
// definitions __clock_gettime64 and the like, the calls such a program makes.

#include "sim/SimCore.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include <dlfcn.h>
#include <sys/timex.h>

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

// The C library's own function of the same time width, for calls that pass through.
#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
#define SIM_NEXT(name, name64) name64
#else
#define SIM_NEXT(name, name64) name
#endif

namespace {

template <typename Fn>
Fn Real(const char* name) {
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

constexpr long long kNsPerSecond = 1'000'000'000;

timespec SpecOf(long long ns) { return {static_cast<time_t>(ns / kNsPerSecond), static_cast<long>(ns % kNsPerSecond)}; }
long long NsOf(const timespec& t) { return static_cast<long long>(t.tv_sec) * kNsPerSecond + t.tv_nsec; }

bool Frozen() { return std::getenv("I2CSIM_TIME") != nullptr; }

// A frozen clock stops the monotonic one too, unless I2CSIM_MONOTONIC=real:
// otherwise the program would see its system clock stepped back all along.
bool MonotonicFrozen() {
    const char* monotonic = std::getenv("I2CSIM_MONOTONIC");
    return Frozen() && (monotonic == nullptr || std::strcmp(monotonic, "real") != 0);
}

int Refuse(int err) {
    errno = err;
    return -1;
}

// The program's system clock at the simulator's time sim: as its own steps and the simulated kernel moved it.
long long ProgramRealtimeNs(long long sim) { return sim + I2cSim::SystemClockOffsetNs() + I2cSim::KernelMovedNs(sim); }

// The step ADJ_SETOFFSET asks for, in ns.
long long StepOf(const timex& state) {
    const long long fraction = static_cast<long long>(state.time.tv_usec);
    return static_cast<long long>(state.time.tv_sec) * kNsPerSecond +
           ((state.modes & ADJ_NANO) != 0 ? fraction : fraction * 1000);
}

// A read reports the clock as the config has it, a step moves the
// program's clock, an offset handed to the kernel's loop is logged as
// "slew NS status S|- constant C" and moves nothing (the loop would take it
// out over minutes); any other change is refused (EPERM) and logged.
int Adjust(timex& state) {
    if ((state.modes & ~ADJ_NANO) == ADJ_SETOFFSET) {
        I2cSim::StepSystemClock(StepOf(state));
        return TIME_OK;
    }
    constexpr unsigned kLoop = ADJ_OFFSET | ADJ_TIMECONST;
    if ((state.modes & ~(ADJ_NANO | ADJ_STATUS)) == kLoop) {
        const long long ns = (state.modes & ADJ_NANO) != 0 ? state.offset : state.offset * 1000LL;
        const std::string status = (state.modes & ADJ_STATUS) != 0 ? std::to_string(state.status) : "-";
        I2cSim::Note("slew " + std::to_string(ns) + " status " + status + " constant " +
                     std::to_string(state.constant));
        if (I2cSim::KernelLoopOn()) {
            const long long now = I2cSim::NowNs();
            const int* set = (state.modes & ADJ_STATUS) != 0 ? &state.status : nullptr;
            return (I2cSim::SlewKernel(ns, static_cast<int>(state.constant), set, now, ProgramRealtimeNs(now)) &
                    STA_UNSYNC) != 0
                       ? TIME_ERROR
                       : TIME_OK;
        }
        return I2cSim::ClockSynced() || I2cSim::ClockSyncedLoosely() ? TIME_OK : TIME_ERROR;
    }
    if (state.modes != 0) {
        I2cSim::Note("adjtimex modes " + std::to_string(state.modes));
        return Refuse(EPERM);
    }
    const bool synced = I2cSim::ClockSynced() || I2cSim::SyncedAtRead();
    const bool loose = !synced && I2cSim::ClockSyncedLoosely();
    if (!synced && !loose && I2cSim::KernelLoopOn()) {
        constexpr double kFrequencyScale = 65536e6; // the kernel's ppm with 16 fractional bits
        const I2cSim::KernelView kernel = I2cSim::ReadKernel(I2cSim::NowNs());
        state.status = kernel.status;
        state.maxerror = kernel.maxErrorUs;
        state.freq = std::lround(kernel.frequency * kFrequencyScale);
        return (kernel.status & STA_UNSYNC) != 0 ? TIME_ERROR : TIME_OK;
    }
    constexpr long kSyncedMaxErrorUs = 100'000;
    constexpr long kLooseMaxErrorUs = 2'000'000;
    constexpr long kUnsyncedMaxErrorUs = 16'000'000;
    state.status = synced || loose ? STA_PLL : STA_UNSYNC;
    state.maxerror = synced ? kSyncedMaxErrorUs : loose ? kLooseMaxErrorUs : kUnsyncedMaxErrorUs;
    return synced || loose ? TIME_OK : TIME_ERROR;
}

// The program's boot-time and (unless frozen) monotonic clocks: the host's, ahead by the simulator's
// advance and by what the simulated kernel moved them.
bool Running(clockid_t clock) { return clock == CLOCK_BOOTTIME || (clock == CLOCK_MONOTONIC && !MonotonicFrozen()); }
long long AheadOfHost() {
    const long long advance = I2cSim::AdvanceNs();
    return I2cSim::KernelLoopOn() ? advance + I2cSim::KernelMovedNs(I2cSim::NowNs()) : advance;
}

// Whether the program has waited on its system clock, and been held up after the read that followed.
bool wokeOnRealtime = false;
bool heldAfterEdge = false;

// hold-after-edge-read: the program held up once, just after the read, as a preemption would.
void HoldAfterEdgeRead() {
    const long ms = I2cSim::HoldAfterEdgeReadMs();
    if (!wokeOnRealtime || heldAfterEdge || ms <= 0) return;
    heldAfterEdge = true;
    constexpr long long kNsPerMs = 1'000'000;
    if (I2cSim::VirtualTime()) {
        I2cSim::AdvanceBy(ms * kNsPerMs);
    } else {
        const timespec span{ms / 1000, (ms % 1000) * kNsPerMs};
        ::nanosleep(&span, nullptr);
    }
}

// Looked up at the first call: a library's constructor may read a clock before this one's run.
int realClock(clockid_t clock, struct timespec* now) {
    static const auto real = Real<int (*)(clockid_t, struct timespec*)>(SIM_NEXT("clock_gettime", "__clock_gettime64"));
    return real(clock, now);
}

// The host's clock, or where it stood when a simulation in virtual time began.
long long HostNs(clockid_t clock) {
    if (I2cSim::VirtualTime()) return I2cSim::VirtualBaseNs(clock);
    timespec now{};
    realClock(clock, &now);
    return NsOf(now);
}

} // namespace

SIM_EXPORT int clock_gettime(clockid_t clock, struct timespec* now) {
    if (I2cSim::Dir() == nullptr) return realClock(clock, now);
    if (clock == CLOCK_REALTIME) {
        *now = SpecOf(ProgramRealtimeNs(I2cSim::NowNs()));
        HoldAfterEdgeRead();
        return 0;
    }
    if (Running(clock)) {
        *now = SpecOf(HostNs(clock) + AheadOfHost());
        return 0;
    }
    if (clock != CLOCK_MONOTONIC) return realClock(clock, now);
    static timespec frozen{};
    if (frozen.tv_sec == 0 && frozen.tv_nsec == 0) realClock(clock, &frozen);
    *now = frozen;
    return 0;
}

// A wait for the system clock ends at once on a frozen clock, and at the
// simulator's time that the program's clock names otherwise.
SIM_EXPORT int clock_nanosleep(clockid_t clock, int flags, const struct timespec* until, struct timespec* left) {
    static const auto realSleep = Real<int (*)(clockid_t, int, const struct timespec*, struct timespec*)>(
        SIM_NEXT("clock_nanosleep", "__clock_nanosleep_time64"));
    if (I2cSim::Dir() == nullptr || (flags & TIMER_ABSTIME) == 0) return realSleep(clock, flags, until, left);
    if (Running(clock)) {
        const long long ahead = AheadOfHost();
        if (I2cSim::VirtualTime()) {
            const long long span = NsOf(*until) - (HostNs(clock) + ahead);
            if (span > 0) I2cSim::AdvanceBy(span);
            return 0;
        }
        const timespec host = SpecOf(NsOf(*until) - ahead);
        return realSleep(clock, flags, &host, left);
    }
    if (clock != CLOCK_REALTIME) return realSleep(clock, flags, until, left);
    wokeOnRealtime = true;
    if (Frozen()) return 0;
    const long long sim = I2cSim::NowNs();
    const long long span = NsOf(*until) - ProgramRealtimeNs(sim);
    if (I2cSim::VirtualTime()) {
        if (span > 0) I2cSim::AdvanceBy(span);
        return 0;
    }
    // The host's clock when the program's reaches until.
    const timespec host = SpecOf(sim - I2cSim::AdvanceNs() + span);
    return realSleep(clock, flags, &host, left);
}

SIM_EXPORT int clock_settime(clockid_t clock, const struct timespec* to) {
    static const auto realSet =
        Real<int (*)(clockid_t, const struct timespec*)>(SIM_NEXT("clock_settime", "__clock_settime64"));
    if (I2cSim::Dir() == nullptr) return realSet(clock, to);
    if (clock != CLOCK_REALTIME) return Refuse(EINVAL);
    I2cSim::SetSystemClock(NsOf(*to));
    return 0;
}

SIM_EXPORT int adjtimex(struct timex* state) {
    static const auto realAdjtimex = Real<int (*)(struct timex*)>(SIM_NEXT("adjtimex", "___adjtimex64"));
    if (I2cSim::Dir() == nullptr) return realAdjtimex(state);
    return Adjust(*state);
}

SIM_EXPORT int clock_adjtime(clockid_t clock, struct timex* state) {
    static const auto realAdjtime =
        Real<int (*)(clockid_t, struct timex*)>(SIM_NEXT("clock_adjtime", "__clock_adjtime64"));
    if (I2cSim::Dir() == nullptr) return realAdjtime(clock, state);
    if (clock != CLOCK_REALTIME) return Refuse(EINVAL);
    return Adjust(*state);
}
