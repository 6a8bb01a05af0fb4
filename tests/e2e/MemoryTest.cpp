// What the programs remember is what happened: no other user can block it,
// no failure erases it, our own set does not wipe a power loss, and a
// restore corrects only from a set the chip itself shows was its last.
#include "e2e/SimChip.h"
#include "e2e/TimedSets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono;

constexpr uid_t kNobody = 65534;

std::string FileText(const std::string& path) {
    std::ifstream file(path);
    return {std::istreambuf_iterator<char>(file), {}};
}

// The state lock, held by the test as another root run would hold it.
class StateLock {
public:
    explicit StateLock(const std::string& dir) : fd_(::open((dir + "/state.lock").c_str(), O_RDWR | O_CREAT, 0600)) {
        if (fd_ >= 0) ::flock(fd_, LOCK_EX);
    }
    ~StateLock() { Release(); }
    StateLock(const StateLock&) = delete;
    StateLock& operator=(const StateLock&) = delete;
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// An unprivileged process holding every lock it can get on the state: the
// directory itself and the history, as a local user could.
class UnprivilegedHolder {
public:
    explicit UnprivilegedHolder(const std::string& dir) {
        ::chmod(dir.c_str(), 0755); // as systemd's StateDirectory= makes it
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            char held = 'n';
            if (::setgid(kNobody) == 0 && ::setuid(kNobody) == 0) {
                const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
                const int h = ::open((dir + "/drift").c_str(), O_RDONLY);
                const bool lockOpen = ::open((dir + "/state.lock").c_str(), O_RDWR | O_CREAT, 0666) >= 0;
                held =
                    d >= 0 && ::flock(d, LOCK_EX) == 0 && h >= 0 && ::flock(h, LOCK_EX) == 0 && !lockOpen ? 'y' : 'n';
                // A lock made readable by others: reading is enough to hold it.
                const int l = ::open((dir + "/state.lock").c_str(), O_RDONLY | O_NONBLOCK);
                if (held == 'y' && l >= 0 && ::flock(l, LOCK_EX) == 0) held = 'L';
            }
            (void)!::write(ready[1], &held, 1);
            ::pause();
            ::_exit(0);
        }
        ::close(ready[1]);
        char held = 'n';
        if (pid_ > 0 && ::read(ready[0], &held, 1) == 1) {
            holds_ = held == 'y' || held == 'L';
            holdsLock_ = held == 'L';
        }
        ::close(ready[0]);
    }
    ~UnprivilegedHolder() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    UnprivilegedHolder(const UnprivilegedHolder&) = delete;
    UnprivilegedHolder& operator=(const UnprivilegedHolder&) = delete;

    // Whether it holds the directory's and the history's locks, and could not open the state lock.
    bool Holds() const { return holds_; }
    // Whether it holds the state lock too: one there before it, that others may read.
    bool HoldsLock() const { return holdsLock_; }

private:
    pid_t pid_ = -1;
    bool holds_ = false;
    bool holdsLock_ = false;
};

TEST(Memory, AnUnprivilegedLockHolderChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the holder as another user";
    const Drift drift(20, true);
    drift.TimedSet();
    const UnprivilegedHolder holder(drift.Sim().Dir());
    ASSERT_TRUE(holder.Holds());
    drift.Sim().AdvanceTime(kHour);
    const std::string line = drift.TimedSet();
    EXPECT_EQ(line.find("Cannot lock"), std::string::npos) << line;
    EXPECT_NE(line.find(" after 1.0 h: "), std::string::npos) << "the interval was measured: " << line;
    const std::string history = drift.History();
    // The header, and every set both timed sets ran (a late one's retry too).
    EXPECT_EQ(static_cast<std::size_t>(std::count(history.begin(), history.end(), '\n')), 2 + drift.SetsRun())
        << history;
    EXPECT_NE(FileText(drift.TextfileDir() + "/rtcsync.prom").find("rtcsync_last_set_success 1\n"), std::string::npos);
    // The restore as a board would run it: not held either.
    drift.Sim().Configure("ticks\nrate-ppm 20\n");
    drift.Sim().SetClockOffset(-duration_cast<nanoseconds>(years(40)).count());
    const SimChip::Result restored = drift.Sim().RunProgram(RESTORE_BINARY, {}, {"I2CSIM_LOG=off"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    // Each run takes the state lock; one the holder kept would have failed after 10 s and recorded nothing.
    EXPECT_NE(FileText(drift.Sim().Dir() + "/restore").find(" set "), std::string::npos);
}

// A state lock or directory that others could hold or change: the set goes
// ahead, nothing is recorded through it, and what cannot be recorded is said
// by the set service's end, its metric and the status, with what to do.
TEST(Memory, ASetThatCannotBeRecordedIsSaid) {
    const bool root = ::geteuid() == 0;
    const struct {
        const char* name;
        bool needsRoot;
        void (*make)(const std::string& dir);
        const char* cause; // in what the set service's end says
        bool seenByStatus; // the status sees it without taking the lock
    } cases[] = {
        {"a lock others may read", false,
         [](const std::string& dir) {
             ::close(::open((dir + "/state.lock").c_str(), O_CREAT | O_WRONLY, 0644));
             ::chmod((dir + "/state.lock").c_str(), 0644);
         },
         "state.lock is not a file only its owner may open, so remove it", true},
        {"a link to a lock", false,
         [](const std::string& dir) {
             ::close(::open((dir + "/mine").c_str(), O_CREAT | O_WRONLY, 0600));
             std::filesystem::create_symlink(dir + "/mine", dir + "/state.lock");
         },
         "Cannot open ", true},
        {"a FIFO", false, [](const std::string& dir) { ::mkfifo((dir + "/state.lock").c_str(), 0600); },
         "state.lock is not a file only its owner may open, so remove it", true},
        {"a directory", false, [](const std::string& dir) { std::filesystem::create_directory(dir + "/state.lock"); },
         "Cannot open ", true},
        {"a state directory others may change", false, [](const std::string& dir) { ::chmod(dir.c_str(), 0777); },
         "is not a directory only its owner may change", true},
        {"a lock another user owns", true,
         [](const std::string& dir) {
             ::close(::open((dir + "/state.lock").c_str(), O_CREAT | O_WRONLY, 0600));
             (void)!::chown((dir + "/state.lock").c_str(), kNobody, kNobody);
         },
         "state.lock is not a file only its owner may open, so remove it", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && !root) continue;
        const Drift drift(20, true);
        drift.TimedSet();
        drift.Sim().AdvanceTime(kHour);
        const std::string before = drift.History();
        std::filesystem::remove(drift.Sim().Dir() + "/state.lock");
        c.make(drift.Sim().Dir());
        drift.Run("measure");
        EXPECT_TRUE(Drift::SetTheChip(drift.Set()));
        drift.Run("settled");
        const SimChip::Result finished = drift.Run("finished", {"SERVICE_RESULT=success", "EXIT_STATUS=0"});
        EXPECT_EQ(finished.status, 1);
        EXPECT_NE(finished.err.find("the set was not recorded: "), std::string::npos) << finished.err;
        EXPECT_NE(finished.err.find(c.cause), std::string::npos) << finished.err;
        EXPECT_EQ(drift.History(), before) << "nothing recorded through it";
        EXPECT_NE(FileText(drift.TextfileDir() + "/rtcsync.prom").find("\nrtcsync_last_set_recorded 0\n"),
                  std::string::npos)
            << FileText(drift.TextfileDir() + "/rtcsync.prom");
        const SimChip::Result status = drift.Sim().RunProgram(STATUS_BINARY, {}, {"I2CSIM_LOG=off"});
        EXPECT_EQ(status.status, 1) << status.out;
        EXPECT_NE(status.out.find("verdict:      no set can be recorded: "), std::string::npos) << status.out;
        ::chmod(drift.Sim().Dir().c_str(), 0700);
    }
}

// A lock held by another run past the wait: the set is not recorded, and
// its end says so in the metric even though it cannot take the lock either.
TEST(Memory, ASetWhoseRecordWaitedTooLongIsSaid) {
    const Drift drift(20, true);
    drift.TimedSet();
    drift.Sim().AdvanceTime(kHour);
    const std::string before = drift.History();
    {
        StateLock lock(drift.Sim().Dir());
        EXPECT_TRUE(Drift::SetTheChip(drift.Set()));
        const SimChip::Result finished = drift.Run("finished", {"SERVICE_RESULT=success", "EXIT_STATUS=0"});
        EXPECT_NE(finished.err.find("the set was not recorded: Cannot lock "), std::string::npos) << finished.err;
        EXPECT_NE(finished.err.find("another run has held it for 10 s"), std::string::npos) << finished.err;
    }
    EXPECT_EQ(drift.History(), before);
    EXPECT_NE(FileText(drift.TextfileDir() + "/rtcsync.prom").find("\nrtcsync_last_set_recorded 0\n"),
              std::string::npos)
        << FileText(drift.TextfileDir() + "/rtcsync.prom");
}

// A lock made readable by others before: an unprivileged user can hold it,
// so root's runs refuse it at once, and say why, rather than wait on it.
TEST(Memory, AReadableLockAnUnprivilegedUserHoldsIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the holder as another user";
    const Drift drift(20, true);
    drift.TimedSet();
    const std::string lock = drift.Sim().Dir() + "/state.lock";
    ::chmod(lock.c_str(), 0644);
    const UnprivilegedHolder holder(drift.Sim().Dir());
    ASSERT_TRUE(holder.HoldsLock());
    drift.Sim().AdvanceTime(kHour);
    EXPECT_TRUE(Drift::SetTheChip(drift.Set()));
    const SimChip::Result finished = drift.Run("finished", {"SERVICE_RESULT=success", "EXIT_STATUS=0"});
    EXPECT_NE(finished.err.find("state.lock is not a file only its owner may open, so remove it"), std::string::npos)
        << finished.err;
}

// A set run killed (systemd's stop, a timeout) is judged by what it left in
// the chip and the history, not by an exit status it never had.
TEST(Memory, AKilledSetRunSaysWhatItLeft) {
    const struct {
        const char* name;
        bool set;     // the frame went out, and was recorded
        bool settled; // and the chip was marked and measured after
        const char* left;
    } cases[] = {
        {"before the frame", false, false,
         "was killed (SIGTERM) before the chip was set: it holds its last recorded set"},
        {"before the mark", true, false,
         "was killed (SIGTERM) after the chip was set and recorded, before it was marked: no restore corrects from it"},
        {"after it all", true, true,
         "was killed (SIGTERM) after the chip was set and recorded and marked: the set is whole"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drift drift(0, true);
        drift.TimedSet();
        drift.Sim().AdvanceTime(kHour);
        drift.Run("measure");
        if (c.set) {
            EXPECT_TRUE(Drift::SetTheChip(drift.Set()));
        }
        if (c.settled) drift.Run("settled");
        const SimChip::Result finished = drift.Run("finished", {"SERVICE_RESULT=signal", "EXIT_STATUS=TERM"});
        EXPECT_EQ(finished.status, 0) << finished.err;
        EXPECT_NE(finished.err.find(c.left), std::string::npos) << finished.err;
        const SimChip::Result status = drift.Sim().RunProgram(STATUS_BINARY, {}, {"I2CSIM_LOG=off"});
        EXPECT_EQ(status.status, 1) << status.out;
        EXPECT_NE(status.out.find(std::string("verdict:      the last timed set ") + c.left +
                                  ": journalctl -u rtcsync-set-time says why"),
                  std::string::npos)
            << status.out;
        EXPECT_EQ(status.out.find("(status 0)"), std::string::npos) << status.out;
    }
}

// The textfile directory's owner (prometheus, on Debian) may put a link in its
// place: root writes nothing through it.
TEST(Memory, TheTextfileIsNotWrittenThroughALink) {
    const Drift drift(0, true);
    const std::string elsewhere = drift.Sim().Dir() + "/elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::filesystem::remove(drift.TextfileDir());
    std::filesystem::create_directory_symlink(elsewhere, drift.TextfileDir());
    std::ofstream(elsewhere + "/rtcsync.prom.new") << "someone else's\n";
    drift.TimedSet();
    EXPECT_FALSE(std::filesystem::exists(elsewhere + "/rtcsync.prom"));
    EXPECT_EQ(FileText(elsewhere + "/rtcsync.prom.new"), "someone else's\n") << "nothing removed there either";
    // The newest record is the set's (its last try's, where a late one was run again), measured after.
    const auto history = Timekeeping::ParseHistory(drift.History());
    ASSERT_TRUE(history && history->size() == drift.SetsRun()) << "every try recorded: " << drift.History();
    EXPECT_TRUE(history->back().afterMs.has_value()) << "the set is recorded, and measured after: " << drift.History();
}

// Ten days after its last recorded set the chip, 130 s off by now, is set
// again, but the set is never recorded; three days later a restore runs. From
// the old base it would take 13 days of drift off 3 days': 130 s too much.
TEST(Memory, AnUnrecordedSetLeavesNoOldBaseInForce) {
    const struct {
        const char* name;
        bool interrupted; // else it finds no room for its record
    } cases[] = {{"interrupted while it waits to record", true}, {"no room for its record", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Drift drift(150, true);
        drift.TimedSet();
        for (int set = 0; set < 8; ++set) {
            drift.Sim().AdvanceTime(kHour);
            drift.TimedSet();
        }
        const std::string before = drift.History();
        drift.Sim().AdvanceTime(240 * kHour);
        if (c.interrupted) {
            StateLock lock(drift.Sim().Dir());
            // Unwrapped: killed in its wait, it leaves the lock's descriptor open, as any killed process does.
            SimChip::Launch bare;
            bare.unwrapped = true;
            const SimChip::Started set = drift.Sim().Start({"set-time"}, {"I2CSIM_LOG=off"}, bare, "set");
            // The frame is out once all three of the mark's registers read zero (the mark is never 0, though a
            // byte of it may be); a loaded machine may take seconds to send it.
            const auto unmarked = [&] {
                const auto regs = drift.Sim().Registers();
                return regs[0x08] == 0 && regs[0x09] == 0 && regs[0x0A] == 0;
            };
            for (int wait = 0; wait < 6000 && !unmarked(); ++wait) std::this_thread::sleep_for(milliseconds(10));
            ASSERT_TRUE(unmarked()) << "the set's frame never reached the chip";
            std::this_thread::sleep_for(milliseconds(100));
            ::kill(set.pid, SIGINT);
            EXPECT_EQ(drift.Sim().Finish(set).status, 128 + SIGINT);
        } else {
            SimChip::Launch full;
            full.maxFileSize = 200;
            EXPECT_TRUE(Drift::SetTheChip(drift.Set(full)));
        }
        EXPECT_EQ(drift.History(), before) << "nothing measured before is lost";
        drift.Sim().Configure("ticks\nrate-ppm 150\n");
        drift.Sim().AdvanceTime(72 * kHour);
        drift.Sim().SetClockOffset(-duration_cast<nanoseconds>(years(40)).count());
        const SimChip::Result restored = drift.Sim().RunProgram(RESTORE_BINARY, {}, {"I2CSIM_LOG=off"});
        EXPECT_EQ(restored.status, 0) << restored.err;
        EXPECT_NE(restored.err.find("; no drift correction: the chip does not carry the mark of its last recorded set"),
                  std::string::npos)
            << restored.err;
        const double off = static_cast<double>(drift.Sim().ClockOffset()) / kNs;
        const double uncorrected = 150e-6 * 72 * 3600;
        EXPECT_LT(std::abs(off), uncorrected + 0.1) << "never worse than no correction: " << off << " s off";
    }
}

// A metric's value in a textfile, or NaN.
double Sample(const std::string& text, const std::string& name) {
    const auto at = text.find("\n" + name + " ");
    return at == std::string::npos ? NAN : std::stod(text.substr(at + name.size() + 2));
}

void SetStatus(const SimChip& sim, std::uint8_t status) {
    sim.ChangeRegisters([&](auto& regs) { regs[0x0F] = status; });
}

// A boot of the board: a boot id, the clock unsynchronised and 40 years behind, the restore.
SimChip::Result Boot(const Drift& drift, const std::string& bootId) {
    std::ofstream(drift.Sim().Dir() + "/boot_id") << bootId << "\n";
    drift.Sim().Configure("ticks\n");
    drift.Sim().SetClockOffset(-duration_cast<nanoseconds>(years(40)).count());
    return drift.Sim().RunProgram(RESTORE_BINARY, {}, {"I2CSIM_LOG=off"});
}

// Back online in the same boot: the clock right and synchronised.
void Synchronised(const Drift& drift) {
    drift.Sim().SetClockOffset(0);
    drift.Sim().Configure("ticks\nclock-synced\n");
}

SimChip::Result Status(const Drift& drift) { return drift.Sim().RunProgram(STATUS_BINARY, {}, {"I2CSIM_LOG=off"}); }

// The flag our own set clears, and a warm reboot finds clear (the board's
// supply kept the chip running): the loss it showed stays known until the
// operator says the cell is replaced. Its time is a right clock's, or none.
TEST(Memory, APowerLossIsKeptUntilTheCellIsSaidReplaced) {
    const Drift drift(0, true);
    drift.TimedSet();
    const std::string textfile = drift.TextfileDir() + "/rtcsync.prom";
    SetStatus(drift.Sim(), 0x80);
    const SimChip::Result refused = Boot(drift, "boot-a");
    EXPECT_EQ(refused.status, 1) << refused.err;
    EXPECT_NE(FileText(textfile).find("rtcsync_oscillator_stopped 1\n"), std::string::npos) << FileText(textfile);
    EXPECT_EQ(FileText(textfile).find("rtcsync_power_lost_timestamp_seconds"), std::string::npos)
        << "found on a clock 40 years behind, it has no time yet: " << FileText(textfile);
    // Another boot still offline cannot place it either.
    std::ofstream(drift.Sim().Dir() + "/boot_id") << "boot-z\n";
    EXPECT_NE(
        Status(drift).out.find("the chip lost power before the boot boot-a (journalctl --list-boots), time unknown"),
        std::string::npos)
        << Status(drift).out;
    std::ofstream(drift.Sim().Dir() + "/boot_id") << "boot-a\n";

    Synchronised(drift);
    drift.Sim().AdvanceTime(kHour);
    drift.TimedSet();
    EXPECT_EQ(drift.Sim().Registers()[0x0F], 0) << "the set cleared the flag";
    const std::string after = FileText(textfile);
    EXPECT_NE(after.find("rtcsync_oscillator_stopped 1\n"), std::string::npos) << after;
    // Placed by the boot-time clock once the clock is right, an hour before the set that followed it:
    // the timed set's measurement meets the flag again in the same boot, and that is the same loss.
    EXPECT_NEAR(Sample(after, "rtcsync_power_lost_timestamp_seconds"),
                Sample(after, "rtcsync_last_set_timestamp_seconds") - 3600, 60)
        << after;
    const SimChip::Result status = Status(drift);
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(status.out.find("set since, so the time is good again; kept until the coin cell is replaced"),
              std::string::npos)
        << status.out;
    EXPECT_NE(status.out.find("once it is replaced: sudo /usr/libexec/rtcsync/drift cell-replaced"), std::string::npos)
        << status.out;

    // Warm reboots find the flag clear, and prove nothing.
    for (const char* boot : {"boot-a", "boot-b"}) {
        Boot(drift, boot);
        EXPECT_NE(FileText(textfile).find("rtcsync_oscillator_stopped 1\n"), std::string::npos)
            << boot << FileText(textfile);
        // Placed in the record once the clock was right: another boot, on a wrong clock, still knows when.
        EXPECT_NE(FileText(textfile).find("rtcsync_power_lost_timestamp_seconds"), std::string::npos)
            << boot << FileText(textfile);
    }
    const SimChip::Result replaced = drift.Run("cell-replaced");
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_NE(FileText(textfile).find("rtcsync_oscillator_stopped 0\n"), std::string::npos) << FileText(textfile);
    EXPECT_EQ(FileText(textfile).find("rtcsync_power_lost_timestamp_seconds"), std::string::npos) << FileText(textfile);
}

// A loss the timed set meets first, with no restore before it (not enabled,
// or the clock synchronised already), is kept as the restore keeps one.
TEST(Memory, APowerLossTheTimedSetMeetsFirstIsKept) {
    const Drift drift(0, true);
    drift.TimedSet();
    SetStatus(drift.Sim(), 0x80);
    drift.Sim().AdvanceTime(kHour);
    drift.TimedSet();
    EXPECT_EQ(drift.Sim().Registers()[0x0F], 0) << "the set cleared the flag";
    const std::string textfile = FileText(drift.TextfileDir() + "/rtcsync.prom");
    EXPECT_NE(textfile.find("rtcsync_oscillator_stopped 1\n"), std::string::npos) << textfile;
    // Found on a synchronised clock: its time is known at once.
    EXPECT_NEAR(Sample(textfile, "rtcsync_power_lost_timestamp_seconds"),
                Sample(textfile, "rtcsync_last_set_timestamp_seconds"), 60)
        << textfile;
    const SimChip::Result status = Status(drift);
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(status.out.find("verdict:      replace the coin cell: the chip lost power before 20"), std::string::npos)
        << status.out;
}

// A new module has its oscillator-stop flag set from its first power-up:
// met first by the timer's run or by the restore at boot, on a chip rtcsync
// never set, it asks for a set, keeps no power loss and fires no alert; once
// rtcsync has set the chip, the flag found again is a loss.
TEST(Memory, ANewModulesFlagIsNoPowerLoss) {
    for (const bool byRestore : {false, true}) {
        SCOPED_TRACE(byRestore ? "met by the restore" : "met by the timer");
        const Drift drift(0, true);
        SetStatus(drift.Sim(), 0x80);
        const SimChip::Result before = Status(drift);
        EXPECT_NE(before.out.find("verdict:      the chip was never set, or it lost power: set it"), std::string::npos)
            << before.out;
        if (byRestore) {
            const SimChip::Result restored = Boot(drift, "b1");
            EXPECT_NE(restored.err.find("it was never set, or it lost power"), std::string::npos) << restored.err;
            Synchronised(drift);
        }
        drift.TimedSet();
        EXPECT_FALSE(std::filesystem::exists(drift.Sim().Dir() + "/power"));
        const std::string textfile = FileText(drift.TextfileDir() + "/rtcsync.prom");
        EXPECT_NE(textfile.find("rtcsync_oscillator_stopped 0\n"), std::string::npos) << textfile;
        const SimChip::Result status = Status(drift);
        EXPECT_EQ(status.out.find("coin cell"), std::string::npos) << status.out;
        EXPECT_NE(status.out.find("battery:      good"), std::string::npos) << status.out;
        // Set by rtcsync now: the flag found again is the cell's.
        drift.Sim().AdvanceTime(kHour);
        SetStatus(drift.Sim(), 0x80);
        drift.TimedSet();
        EXPECT_TRUE(std::filesystem::exists(drift.Sim().Dir() + "/power"));
        EXPECT_NE(FileText(drift.TextfileDir() + "/rtcsync.prom").find("rtcsync_oscillator_stopped 1\n"),
                  std::string::npos);
    }
}

// What the programs keep is read only from the files they wrote: a link in
// the place of one (another user's doing, or a restored backup) counts as no
// record, as it would for the writes.
TEST(Memory, TheRecordsAreNotReadThroughALink) {
    const Drift drift(0, true);
    drift.TimedSet();
    Boot(drift, "b1");
    Synchronised(drift);
    SetStatus(drift.Sim(), 0x80);
    drift.TimedSet();
    const std::string dir = drift.Sim().Dir();
    const struct {
        const char* file;
        const char* followed; // in the report or the metrics, read through the link
    } records[] = {
        {"drift", "last set:     20"},
        {"restore", "last restore: 20"},
        {"set", "rtcsync_last_set_success"},
        {"power", "rtcsync_oscillator_stopped 1"},
    };
    for (const auto& r : records) {
        SCOPED_TRACE(r.file);
        const std::string path = dir + "/" + r.file;
        ASSERT_TRUE(std::filesystem::exists(path));
        const SimChip::Result read = Status(drift);
        const std::string metrics = drift.Sim().RunProgram(STATUS_BINARY, {"--metrics"}, {"I2CSIM_LOG=off"}).out;
        EXPECT_NE((read.out + metrics).find(r.followed), std::string::npos) << read.out << metrics;
        std::filesystem::rename(path, path + ".real");
        std::filesystem::create_symlink(path + ".real", path);
        const SimChip::Result linked = Status(drift);
        const std::string linkedMetrics = drift.Sim().RunProgram(STATUS_BINARY, {"--metrics"}, {"I2CSIM_LOG=off"}).out;
        EXPECT_EQ((linked.out + linkedMetrics).find(r.followed), std::string::npos) << linked.out << linkedMetrics;
        std::filesystem::remove(path);
        std::filesystem::rename(path + ".real", path);
    }
}

// A run whose record cannot be kept (its path is a directory here) says so
// after its own line, with its status as it was, and the metrics still say
// the run: they are made from the state in hand, not read back.
TEST(Memory, ARunWhoseRecordCannotBeKeptIsSaid) {
    const Drift drift(0, true);
    drift.TimedSet();
    const std::string dir = drift.Sim().Dir();
    const std::string metrics = drift.TextfileDir() + "/rtcsync.prom";
    for (const char* record : {"restore", "set", "follow"}) {
        std::filesystem::remove(dir + "/" + record);
        std::filesystem::create_directory(dir + "/" + record);
    }

    const SimChip::Result restored = Boot(drift, "b1");
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_NE(restored.err.find("rtcsync-restore: its run could not be kept: "), std::string::npos) << restored.err;
    EXPECT_NE(FileText(metrics).find("rtcsync_restore_timestamp_seconds "), std::string::npos) << FileText(metrics);

    Synchronised(drift);
    const SimChip::Result finished = drift.Run("finished", {"SERVICE_RESULT=success", "EXIT_STATUS=0"});
    EXPECT_EQ(finished.status, 0) << finished.err;
    EXPECT_NE(finished.err.find("the set service's run could not be kept: "), std::string::npos) << finished.err;
    EXPECT_NE(FileText(metrics).find("rtcsync_last_set_run_timestamp_seconds "), std::string::npos)
        << FileText(metrics);

    drift.Sim().Configure("ticks\n");
    const SimChip::Result followed = drift.Sim().RunProgram(FOLLOW_BINARY, {"--once"}, {"I2CSIM_LOG=off"});
    EXPECT_NE(followed.err.find("rtcsync-follow: its reading could not be kept: "), std::string::npos) << followed.err;
    EXPECT_NE(FileText(metrics).find("rtcsync_follow_timestamp_seconds "), std::string::npos) << FileText(metrics);
    // Nor is any of them read back as none.
    const SimChip::Result status = Status(drift);
    EXPECT_NE(status.out.find("last restore: unreadable: "), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("following:    unreadable: "), std::string::npos) << status.out;
}

// A correction from a suspect estimate, or of more than 10 s, reaches the
// journal as a warning with its numbers.
TEST(Memory, AnUnusualCorrectionIsAWarning) {
    const sys_seconds chip = sys_days{year{2040} / 2 / 28} + hours(12);
    const struct {
        const char* name;
        double ppm;
        hours since; // the last set before the chip's time
        const char* prefix;
    } cases[] = {
        {"37 ppm for a day", 37, hours(24), "rtcsync-restore: "},
        {"499 ppm for 86 days", 499, hours(86 * 24), "<4>rtcsync-restore: "},
        {"150 ppm for a day", 150, hours(24), "<4>rtcsync-restore: "},
        {"8 ppm for 30 days", 8, hours(30 * 24), "<4>rtcsync-restore: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimChip sim;
        sim.Configure("ticks\n");
        sim.SetRegisters(k2040);
        const std::string history = HistoryText(chip - c.since - hours(7), 8, c.ppm, 0.5);
        std::ofstream(sim.Dir() + "/drift") << history;
        CarryMarkOf(sim, history);
        sim.SetClockOffset(-duration_cast<nanoseconds>(years(40)).count());
        const SimChip::Result restored = sim.RunProgram(RESTORE_BINARY, {}, {"I2CSIM_LOG=off", JournalStream(sim)});
        EXPECT_EQ(restored.status, 0) << restored.err;
        EXPECT_TRUE(restored.err.starts_with(std::string(c.prefix) + "system clock set to ")) << restored.err;
        EXPECT_NE(restored.err.find(", corrected by -"), std::string::npos) << restored.err;
        EXPECT_EQ(restored.err.find("an unusual correction") != std::string::npos,
                  std::string(c.prefix).starts_with("<4>"))
            << restored.err;
    }
}

} // namespace
