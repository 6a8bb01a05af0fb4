/*
 * Runs rtcsync against a simulated chip and checks its whole output, error text and exit status
 * when something goes wrong. Two tables, the steps of a run and the errnos that can strike there,
 * are crossed into rows that pair a simulator config with the exact expected report, and a few
 * hand-written rows cover failures that carry no errno. One test plays each row on a fresh
 * simulator; the other puts something that is no controller at the node's path. The hint texts are
 * templates, filled in with the step's node just before the comparison.
 */
#include "e2e/Fixtures.h"
#include "e2e/SimChip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// "@" stands for the node that failed.
const std::string kGroupHint = "run as root, or join the group that owns @ (ls -l @ shows it)";

// The node must not contain "@" itself: the search resumes where the node was inserted, so it
// would be found and replaced again without end. A hint without "@" comes back unchanged.
std::string WithNode(std::string hint, const std::string& node) {
    for (std::size_t at = hint.find('@'); at != std::string::npos; at = hint.find('@', at)) hint.replace(at, 1, node);
    return hint;
}

const std::string kLsHint = "check what it is (ls -ld @)";
const std::string kDmesg = "the kernel log (dmesg) may tell more";
const std::string kGone = "the controller has gone, so check that the i2c-dev module is loaded (modprobe i2c-dev)";
// Starts with a space and has no full stop, because it is appended to a transfer hint and Matrix
// ends the sentence after it.
const std::string kOnlyThisBus =
    " (rtcsync uses only the lowest-numbered controller, @; for a chip on another bus, see "
    "/usr/share/doc/rtcsync/examples/bus.conf)";

// Which hint a step gives: listing /dev, opening the node, asking the node
// (functions, claiming the address) or a transfer to the chip.
enum class Stage { List, Open, Node, Transfer };

// One step of a run and how the tool reports a failure there.
struct Step {
    const char* name;
    // Joined with the errno's name to make one config line, such as "fail-open EBUSY".
    const char* inject; // simulator config key
    bool set;           // run set-time
    Stage stage;
    std::string what; // the sentence's start
    // Replaces "@" in the hint; the sentence's start spells out its own path.
    std::string node; // what the hint names
};

// One failure kind: the errno, its text, and the hint at each stage.
struct Kind {
    // Used three ways: as the simulator's argument, in parentheses in the message, and in the
    // row's label.
    const char* name;
    // Must match the C library's strerror text to the letter, here as glibc words it.
    const char* text;
    // Like the other hints, this has no final full stop, since Matrix adds it.
    std::string list;
    std::string open;
    std::string node;
    std::string transfer;
};

// Matrix takes the sentence starts of the short-transfer rows from entries 4 and 5, so a step
// added or moved before them means changing those indexes too.
const Step kSteps[] = {
    {"enumeration", "fail-list", false, Stage::List, "Cannot list the I2C controllers in /dev", "/dev"},
    {"open", "fail-open", true, Stage::Open, "Cannot open /dev/i2c-0", "/dev/i2c-0"},
    {"functionality query", "fail-funcs", false, Stage::Node,
     "Cannot read the functions of the I2C controller /dev/i2c-0", "/dev/i2c-0"},
    {"address claim", "fail-slave", true, Stage::Node, "Cannot claim address 0x68 on /dev/i2c-0", "/dev/i2c-0"},
    {"write-then-read", "fail-read", false, Stage::Transfer, "The I2C read from address 0x68 on /dev/i2c-0 failed",
     "/dev/i2c-0"},
    {"write", "fail-write", true, Stage::Transfer, "The I2C write to address 0x68 on /dev/i2c-0 failed", "/dev/i2c-0"},
};

// Strings at namespace scope are built in the order they are defined, so this has to stay below
// kLsHint and above kKinds, which copies it.
const std::string kNotI2cDev = "it is not an i2c-dev controller, so " + kLsHint;

const Kind kKinds[] = {
    {"ENOENT", "No such file or directory", kDmesg, kGone, kNotI2cDev, kGone},
    {"EACCES", "Permission denied", "this user may not read @, so run as root or check its permissions (ls -ld @)",
     kGroupHint, kGroupHint, kGroupHint},
    {"EBUSY", "Device or resource busy", kDmesg, "another program holds it, so try again later", kNotI2cDev,
     "the bus is busy, so try again"},
    {"ENXIO", "No such device or address", kDmesg,
     "no driver stands behind it or it is no device node (a socket, say), so " + kLsHint +
         " and that the i2c-dev module is loaded (modprobe i2c-dev)",
     kNotI2cDev, "no chip acknowledged, so check the clock chip's wiring, power and address" + kOnlyThisBus},
    {"EIO", "Input/output error", kDmesg, kDmesg, kNotI2cDev, "check the wiring and that the chip is powered"},
    {"ETIMEDOUT", "Connection timed out", kDmesg, kDmesg, kNotI2cDev,
     "the bus timed out, so check the clock chip's wiring, power and address and the pull-up resistors" + kOnlyThisBus},
    {"EAGAIN", "Resource temporarily unavailable", kDmesg, kDmesg, kNotI2cDev,
     "another bus master won arbitration, so try again"},
    {"EINVAL", "Invalid argument", kDmesg, kDmesg, kNotI2cDev, "the controller's driver cannot do this transfer"},
    {"EMFILE", "Too many open files", "too many files are open, so raise the limit (ulimit -n) and try again",
     "too many files are open, so raise the limit (ulimit -n) and try again", kNotI2cDev, kDmesg},
};

// The reference points into the kind passed in. There is no default case, so compilers that check
// enum switches can report a Stage added later; until it gets a case it would receive the transfer
// hint.
const std::string& HintAt(const Kind& kind, Stage stage) {
    switch (stage) {
        case Stage::List: return kind.list;
        case Stage::Open: return kind.open;
        case Stage::Node: return kind.node;
        case Stage::Transfer: break;
    }
    return kind.transfer;
}

struct Expected {
    std::string config;
    bool set;
    int status;
    std::string out;
    std::string err;
};

// Six steps by nine kinds give 54 rows, and five more follow. For example, open with EBUSY gives
// the config "fail-open EBUSY", a set-time run, status 1 and "rtcsync: Cannot open /dev/i2c-0:
// Device or resource busy (EBUSY); another program holds it, so try again later."
std::vector<std::pair<std::string, Expected>> Matrix() {
    std::vector<std::pair<std::string, Expected>> rows;
    for (const Step& step : kSteps) {
        for (const Kind& kind : kKinds) {
            // A claim refused with EBUSY names the driver that holds the address.
            const bool held = step.inject == std::string("fail-slave") && kind.name == std::string("EBUSY");
            const std::string hint = held ? "a kernel driver holds the address, so see which (ls -l "
                                            "/sys/bus/i2c/devices/0-0068) and unbind it, or leave the chip to it"
                                          : HintAt(kind, step.stage);
            const std::string message =
                step.what + ": " + kind.text + " (" + kind.name + "); " + WithNode(hint, step.node) + ".\n";
            const bool transfer = step.stage == Stage::Transfer;
            // The trace is expected only where a set got as far as its write; one that fails at
            // the open or the address claim prints none.
            const std::string trace = step.set && transfer ? kTrace : "";
            Expected e{std::string(step.inject) + " " + kind.name + "\n", step.set, 0, "", ""};
            // A failed transfer is reported on standard output, without the program's name and
            // with status 255. The earlier steps report on standard error with the prefix and
            // status 1.
            if (transfer) {
                e.status = 255;
                e.out = trace + message;
            } else {
                e.status = 1;
                e.err = "rtcsync: " + message;
            }
            rows.emplace_back(std::string(step.name) + " / " + kind.name, e);
        }
    }
    // A short transfer has no errno to name, so the counts stand in its place. A read takes two
    // messages and a write one, hence 1 of 2 here and 0 of 1 below.
    const std::string cut = ": only 1 of 2 messages were transferred, so check the wiring and try again.\n";
    rows.push_back({"write-then-read / short", {"short-read\n", false, 255, kSteps[4].what + cut, ""}});
    rows.push_back(
        {"write / short",
         {"short-write\n", true, 255,
          kTrace + kSteps[5].what + ": only 0 of 1 messages were transferred, so check the wiring and try again.\n",
          ""}});
    // An adapter without a usable function is reported like a failed transfer, on standard output
    // with 255, and for a set after the trace.
    rows.push_back(
        {"write-then-read / unsupported adapter",
         {"funcs none\n", false, 255,
          "The I2C controller /dev/i2c-0 can do neither plain I2C transfers nor SMBus I2C-block reads, so it "
          "cannot read address 0x68; connect the chip to another controller.\n",
          ""}});
    rows.push_back({"write / unsupported adapter",
                    {"funcs none\n", true, 255,
                     kTrace + "The I2C controller /dev/i2c-0 can do neither plain I2C transfers nor SMBus I2C-block "
                              "writes, so it cannot write address 0x68; connect the chip to another controller.\n",
                     ""}});
    // Over SMBus the count is in bytes, not messages: seven for registers 0x00 to 0x06.
    rows.push_back({"SMBus write-then-read / short",
                    {"funcs smbus\nshort-read\n", false, 255,
                     kSteps[4].what + ": only 6 of 7 bytes were read, so check the wiring and try again.\n", ""}});
    return rows;
}

// One sentence, ending its line.
void ExpectOneSentence(const std::string& message) {
    // Without this check a shorter message would make size() - 2 wrap round and substr throw. The
    // assertion leaves only this function, and the calling test goes on.
    ASSERT_GE(message.size(), 2u);
    EXPECT_EQ(message.substr(message.size() - 2), ".\n");
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1);
    // A full stop before a space would begin a second sentence; the one in "bus.conf)" passes
    // because no space follows it.
    EXPECT_EQ(message.find(". "), std::string::npos) << message;
}

TEST(FaultMatrix, EveryStepAndFailureIsReportedAsDocumented) {
    for (const auto& [name, e] : Matrix()) {
        SCOPED_TRACE(name);
        SimChip sim;
        sim.Configure(e.config);
        // The image holds 30 seconds while the simulated set time has 3, so a write that got
        // through would show in the first register checked below.
        sim.SetRegisters(kNineFiveThirty);
        const SimChip::Result result =
            sim.Run(e.set ? std::vector<std::string>{"set-time"} : std::vector<std::string>{}, {kAt090503});
        EXPECT_EQ(result.out, e.out);
        EXPECT_EQ(result.err, e.err);
        EXPECT_EQ(result.status, e.status);
        // The trace has seven lines of its own, so it is cut off before the one-sentence check.
        // This relies on each set row that expects standard output beginning with kTrace.
        const std::string& message = e.err.empty() ? e.out.substr(e.set ? kTrace.size() : 0) : e.err;
        ExpectOneSentence(message);
        // A failed run leaves the chip as it was.
        EXPECT_EQ(sim.Registers()[0], 0x30);
    }
}

// What the kernel answers when /dev/i2c-0 is not a controller's node at all.
TEST(FaultMatrix, EveryKindOfWrongNodeGetsAHintThatFits) {
    // A named pipe does not share this start: it can be opened, and the run fails only at the
    // first ioctl.
    const std::string notANode = "rtcsync: Cannot open /dev/i2c-0: ";
    const struct {
        const char* name;
        // Creates the wrong entry at path. The loop is a link whose relative target is its own
        // name, so it resolves to itself.
        void (*make)(const std::string& path);
        std::string err;
    } cases[] = {
        {"directory", [](const std::string& path) { std::filesystem::create_directory(path); },
         notANode + "Is a directory (EISDIR); it is a directory, not a device node, so check what it is (ls -ld "
                    "/dev/i2c-0).\n"},
        {"symbolic link loop", [](const std::string& path) { std::filesystem::create_symlink("i2c-0", path); },
         notANode + "Too many levels of symbolic links (ELOOP); it is a loop of symbolic links, not a device node, so "
                    "check what it is (ls -ld /dev/i2c-0).\n"},
        {"socket",
         [](const std::string& path) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // The address was zeroed and one byte is held back, so the path stays
             // null-terminated. The bind creates the socket's file, which remains after the
             // descriptor is closed.
             path.copy(address.sun_path, sizeof address.sun_path - 1);
             ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
             ::close(fd);
         },
         notANode + "No such device or address (ENXIO); no driver stands behind it or it is no device node (a socket, "
                    "say), so check what it is (ls -ld /dev/i2c-0) and that the i2c-dev module is loaded (modprobe "
                    "i2c-dev).\n"},
        {"named pipe", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         "rtcsync: Cannot read the functions of the I2C controller /dev/i2c-0: Inappropriate ioctl for device "
         "(ENOTTY); it is not an i2c-dev controller, so check what it is (ls -ld /dev/i2c-0).\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SimChip sim;
        // With no controllers simulated, the path is free for make to fill.
        sim.SetControllers({});
        c.make(sim.Dir() + "/dev/i2c-0");
        // Both modes must give the same report, as the failure comes before either reaches a
        // transfer. The plain run here passes one empty argument, where the matrix passes none.
        for (const char* mode : {"", "set-time"}) {
            const SimChip::Result result = sim.Run({mode}, {kAt090503});
            EXPECT_EQ(result.out, "");
            EXPECT_EQ(result.err, c.err);
            EXPECT_EQ(result.status, 1);
        }
    }
}

} // namespace
