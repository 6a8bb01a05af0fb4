/*
 * Runs the clock tool against a simulated I2C chip and compares its output, error text and exit
 * status, and in several tests also the log of device calls or the final registers. A test builds
 * a SimChip, gives it controllers, config text and register contents, then calls Run. Registers
 * persist between runs of one SimChip, so a test can set the time and read it back, while a new
 * SimChip per case keeps cases apart. Messages are compared whole, so rewording one in the tool
 * means changing it here too.
 */
#include "e2e/Fixtures.h"
#include "e2e/SimChip.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// Kept apart from kNoAck because the failed write in the table below ends with the same hint after
// a different beginning. It names /dev/i2c-0, so it fits only cases where controller 0 is the
// lowest.
const std::string kNoAckHint =
    "no chip acknowledged, so check the clock chip's wiring, power and address (rtcsync uses only the "
    "lowest-numbered controller, /dev/i2c-0; for a chip on another bus, see "
    "/usr/share/doc/rtcsync/examples/bus.conf).\n";
// Must stay below kNoAckHint: namespace-scope strings with dynamic initialization are built in
// order of definition within a file, and this one copies the other's text.
const std::string kNoAck =
    "The I2C read from address 0x68 on /dev/i2c-0 failed: No such device or address (ENXIO); " + kNoAckHint;

// One row of the failure table, filled by position, so reordering these fields would silently swap
// values of the same type, such as out and err.
struct Case {
    const char* name;
    // Numbers of the /dev/i2c-N nodes to simulate; an empty list means the tool finds no
    // controller.
    std::vector<int> controllers;
    std::string config;
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string out;
    std::string err;
};

// Runs one row on its own simulator. The chip always holds a valid time, so a failure comes from
// the row's controllers or config and not from bad register contents.
void Check(const Case& c) {
    // Adds the row's name to any failure below, which would otherwise point at the same lines for
    // every row.
    SCOPED_TRACE(c.name);
    SimChip sim;
    sim.SetControllers(c.controllers);
    sim.Configure(c.config);
    sim.SetRegisters(kNineFiveThirty);
    const SimChip::Result result = sim.Run(c.args, c.env);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(result.status, c.status);
}

TEST(EndToEnd, ReadsThroughI2cRdwrAndPrintsLocalTime) {
    SimChip sim;
    sim.SetRegisters(kNineFiveThirty);
    const SimChip::Result result = sim.Run({});
    EXPECT_EQ(result.out, "1/1/2000 09:5:30");
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // The whole log is compared, so an extra, missing or reordered call fails. The slave address
    // is logged in decimal (104 is 0x68). One rdwr call carries both messages: a write of register
    // number 00, then a read of 7 bytes.
    EXPECT_EQ(sim.Log(), "list /dev\nopen /dev/i2c-0 rdwr cloexec\nfuncs /dev/i2c-0\nslave /dev/i2c-0 104\nrdwr "
                         "/dev/i2c-0 w@68:00 r@68:7\n"
                         "close /dev/i2c-0\n");
}

TEST(EndToEnd, SetWritesEighteenBytesAndTouchesNothingPastRegister10) {
    SimChip sim;
    // 0xEE differs from every byte the set writes, so an untouched register can be told from a
    // written one.
    std::vector<std::uint8_t> image(256, 0xEE);
    sim.SetRegisters(image);
    const SimChip::Result result = sim.Run({"set-time"}, {kAt090503});
    EXPECT_EQ(result.out, kTrace);
    EXPECT_EQ(result.err, "");
    EXPECT_EQ(result.status, 0);
    // Eighteen bytes are the starting register number 00 plus 17 data bytes, which land in
    // registers 0x00 to 0x10.
    EXPECT_EQ(sim.Log(),
              "list /dev\nopen /dev/i2c-0 rdwr cloexec\nfuncs /dev/i2c-0\nslave /dev/i2c-0 104\n"
              "rdwr /dev/i2c-0 w@68:00 03 05 09 06 01 01 00 00 00 00 00 00 00 00 00 00 00\nclose /dev/i2c-0\n");
    const auto regs = sim.Registers();
    const std::uint8_t expected[] = {0x03, 0x05, 0x09, 0x06, 0x01, 0x01, 0x00};
    // The first seven registers hold the time, one decimal digit per hex digit; the other ten must
    // be zero. The test on i also keeps the index inside the seven-element array.
    for (std::size_t i = 0; i < 0x11; ++i) EXPECT_EQ(regs[i], i < 7 ? expected[i] : 0x00) << i;
    for (std::size_t i = 0x11; i < regs.size(); ++i) EXPECT_EQ(regs[i], 0xEE) << i;
}

// The set run gets no TZ and the read run does, which shows that the chip holds UTC and the zone
// is applied on reading. For example, 4102444799 is 23:59:59 UTC on 12/31/2099, and Kolkata's
// +5:30 moves it to 05:29:59 on 1/1/2100. The value 2147483648 is one past the largest signed
// 32-bit time. Minutes and seconds are printed without a leading zero, hence 22:14:8.
TEST(EndToEnd, SetThenReadAgreeAcrossZonesAndCenturies) {
    const struct {
        const char* time;
        const char* tz;
        const char* line;
    } cases[] = {
        {"I2CSIM_TIME=4102444799.002", "TZ=UTC", "12/31/2099 23:59:59"},
        {"I2CSIM_TIME=4102444799", "TZ=Asia/Kolkata", "1/1/2100 05:29:59"},
        {"I2CSIM_TIME=2147483648", "TZ=America/New_York", "1/18/2038 22:14:8"},
        {"I2CSIM_TIME=951782400", "TZ=Europe/Berlin", "2/29/2000 01:0:0"},
    };
    for (const auto& c : cases) {
        SimChip sim;
        // ASSERT leaves the whole test at once, since reading back after a failed set would prove
        // nothing.
        ASSERT_EQ(sim.Run({"set-time"}, {c.time}).status, 0);
        const SimChip::Result result = sim.Run({}, {c.tz});
        EXPECT_EQ(result.out, c.line) << c.time;
        EXPECT_EQ(result.status, 0);
    }
}

TEST(EndToEnd, OnlyNodesNamedAsTheKernelNamesThemAreControllers) {
    SimChip sim;
    sim.SetControllers({3});
    // Several of these would win over controller 3 if the number were parsed loosely: i2c-01 and
    // i2c-1a could pass for 1, and i2c-+2 for 2. The chip answers on bus 3 alone, so choosing any
    // other node fails the read.
    for (const char* name : {"i2c-007", "i2c-01", "i2c-", "i2c-1a", "i2c--1", "i2c-+2", "xi2c-0", "i2c"})
        sim.AddDevEntry(name);
    sim.Configure("chip-bus 3\n");
    sim.SetRegisters(kNineFiveThirty);
    const SimChip::Result result = sim.Run({});
    EXPECT_EQ(result.out, "1/1/2000 09:5:30");
    EXPECT_EQ(result.status, 0);
    // The space after the 3 stops a longer number such as 30 from matching.
    EXPECT_NE(sim.Log().find("open /dev/i2c-3 "), std::string::npos) << sim.Log();
}

// Without plain I2C transfers the register number travels in the cmd field instead of as a first
// data byte, so the set logs len=17 rather than 18 bytes. Size 8 is Linux's code for an I2C block
// transfer.
TEST(EndToEnd, SmbusOnlyAdapterFallsBackToI2cBlockTransfers) {
    SimChip sim;
    sim.Configure("funcs smbus\n");
    sim.SetRegisters(kNineFiveThirty);
    SimChip::Result result = sim.Run({});
    EXPECT_EQ(result.out, "1/1/2000 09:5:30");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(sim.Log(), "list /dev\nopen /dev/i2c-0 rdwr cloexec\nfuncs /dev/i2c-0\nslave /dev/i2c-0 104\n"
                         "smbus-read /dev/i2c-0 @68 cmd=00 size=8 len=7\nclose /dev/i2c-0\n");
    sim.ClearLog();
    result = sim.Run({"set-time"}, {kAt090503});
    EXPECT_EQ(result.out, kTrace);
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(sim.Log().find("smbus-write /dev/i2c-0 @68 cmd=00 size=8 len=17 data=03 05 09 06 01 01 00 00 00 00 00 00 "
                             "00 00 00 00 00\n"),
              std::string::npos)
        << sim.Log();
    // Reading back 09:5:3 instead of the initial 09:5:30 proves that the fallback write reached
    // the registers.
    EXPECT_EQ(sim.Run({}).out, "1/1/2000 09:5:3");
}

TEST(EndToEnd, TheFirstControllerByNumberIsTheOnlyOneOpened) {
    SimChip sim;
    // Listed out of order, with the chip on bus 2, so the expected result is a failure on bus 1
    // and no attempt on the others.
    sim.SetControllers({10, 2, 1});
    sim.Configure("chip-bus 2\n");
    const SimChip::Result result = sim.Run({});
    EXPECT_EQ(result.out, "The I2C read from address 0x68 on /dev/i2c-1 failed: No such device or address (ENXIO); "
                          "no chip acknowledged, so check the clock chip's wiring, power and address (rtcsync uses "
                          "only the lowest-numbered controller, /dev/i2c-1; for a chip on another bus, see "
                          "/usr/share/doc/rtcsync/examples/bus.conf).\n");
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(sim.Log().find("i2c-2"), std::string::npos) << sim.Log();
    EXPECT_EQ(sim.Log().find("i2c-10"), std::string::npos) << sim.Log();
}

// The rows show two kinds of failure. A missing controller, a failed transfer or an adapter
// without a usable transfer is reported on standard output with status 255. Failing to open the
// node, read its functions or claim the address goes to standard error, prefixed with the tool's
// name, with status 1. In the set rows kTrace comes first only when the tool got as far as the
// write.
TEST(EndToEnd, ReportsEachFailureWhereTheToolDocumentsIt) {
    const Case cases[] = {
        {"no controller", {}, "", {}, {}, 255, "no i2c controller found \n", ""},
        {"no controller, set", {}, "", {"set-time"}, {}, 255, "no i2c controller found \n", ""},
        {"no chip", {0}, "chip-bus none\n", {}, {}, 255, kNoAck, ""},
        {"no chip, set",
         {0},
         "chip-bus none\n",
         {"set-time"},
         {kAt090503},
         255,
         kTrace + "The I2C write to address 0x68 on /dev/i2c-0 failed: No such device or address (ENXIO); " +
             kNoAckHint,
         ""},
        {"chip on the second controller only", {0, 1}, "chip-bus 1\n", {}, {}, 255, kNoAck, ""},
        {"permission denied",
         {0},
         "fail-open EACCES\n",
         {},
         {},
         1,
         "",
         "rtcsync: Cannot open /dev/i2c-0: Permission denied (EACCES); run as root, or join the group that owns "
         "/dev/i2c-0 (ls -l /dev/i2c-0 shows it).\n"},
        {"not an i2c-dev node",
         {0},
         "fail-funcs ENOTTY\n",
         {"set-time"},
         {},
         1,
         "",
         "rtcsync: Cannot read the functions of the I2C controller /dev/i2c-0: Inappropriate ioctl for device "
         "(ENOTTY); it is not an i2c-dev controller, so check what it is (ls -ld /dev/i2c-0).\n"},
        {"timeout",
         {0},
         "fail-read ETIMEDOUT\n",
         {},
         {},
         255,
         "The I2C read from address 0x68 on /dev/i2c-0 failed: Connection timed out (ETIMEDOUT); the bus timed out, "
         "so check the clock chip's wiring, power and address and the pull-up resistors (rtcsync uses only the "
         "lowest-numbered controller, /dev/i2c-0; for a chip on another bus, see "
         "/usr/share/doc/rtcsync/examples/bus.conf).\n",
         ""},
        {"short read",
         {0},
         "short-read\n",
         {},
         {},
         255,
         "The I2C read from address 0x68 on /dev/i2c-0 failed: only 1 of 2 messages were transferred, so check the "
         "wiring and try again.\n",
         ""},
        {"no usable transfer",
         {0},
         "funcs none\n",
         {},
         {},
         255,
         "The I2C controller /dev/i2c-0 can do neither plain I2C transfers nor SMBus I2C-block reads, so it cannot "
         "read address 0x68; connect the chip to another controller.\n",
         ""},
        {"read-only SMBus adapter, set",
         {0},
         "funcs smbus-read\n",
         {"set-time"},
         {kAt090503},
         255,
         kTrace + "The I2C controller /dev/i2c-0 can do neither plain I2C transfers nor SMBus I2C-block writes, so it "
                  "cannot write address 0x68; connect the chip to another controller.\n",
         ""},
        {"address claimed, driver unknown",
         {0},
         "funcs smbus\nfail-slave EBUSY\n",
         {},
         {},
         1,
         "",
         "rtcsync: Cannot claim address 0x68 on /dev/i2c-0: Device or resource busy (EBUSY); a kernel driver holds "
         "the address, so see which (ls -l /sys/bus/i2c/devices/0-0068) and unbind it, or leave the chip to it.\n"},
    };
    for (const Case& c : cases) Check(c);
}

// The benchmark's runner must simulate exactly what the preloaded shim does.
TEST(EndToEnd, TheSeccompRunnerSimulatesTheSameChip) {
    // A non-empty string is the reason the runner cannot work here, and becomes the skip message.
    if (const std::string why = RunnerUnavailable(); !why.empty()) GTEST_SKIP() << why;
    const struct {
        const char* config;
        std::vector<std::string> args;
    } cases[] = {{"", {}},
                 {"", {"set-time"}},
                 {"funcs smbus\n", {}},
                 {"funcs smbus\n", {"set-time"}},
                 {"chip-bus none\n", {}},
                 {"fail-open EACCES\n", {}},
                 {"fail-list EIO\n", {}}};
    for (const auto& c : cases) {
        // Two simulators with equal config and registers, so that a set in one cannot change what
        // the other reads.
        SimChip preloaded;
        SimChip outside;
        for (const SimChip* sim : {&preloaded, &outside}) {
            sim->Configure(c.config);
            sim->SetRegisters(kNineFiveThirty);
        }
        const SimChip::Result a = preloaded.Run(c.args, {kAt090503});
        const SimChip::Result b = outside.RunUnderRunner(c.args, {kAt090503});
        // On the real clock a loaded machine may hold the set past its 10 ms, which it says, as a late set does.
        if (c.args.empty() || !SaidLate(b)) {
            EXPECT_EQ(b.status, a.status) << c.config << b.out;
        }
        EXPECT_EQ(b.err, a.err) << c.config;
        // The runner cannot fix the clock, so set-time writes the real time: compare up to the data.
        const auto calls = [&](const std::string& log) {
            // A marker that is absent gives npos, the largest value, so min picks the one that is
            // present; if neither is, substr keeps the whole log. A plain set is cut before
            // "w@68:00 ", an SMBus set before "data=", which still compares its cmd, size and len.
            return c.args.empty() ? log : log.substr(0, std::min(log.find("w@68:00 "), log.find("data=")));
        };
        EXPECT_EQ(calls(outside.Log()), calls(preloaded.Log())) << c.config;
        // Output and registers depend on the clock after a set, so they are compared for reads
        // only.
        if (c.args.empty()) {
            EXPECT_EQ(b.out, a.out) << c.config;
            EXPECT_EQ(outside.Registers(), preloaded.Registers()) << c.config;
        }
    }
}

// A misspelt config line must stop the run, or a failure test could pass or fail without its fault
// being simulated. Status 99 and the i2csim prefix set this apart from the tool's own 1 and 255.
TEST(EndToEnd, TheSimulatorRefusesAConfigItDoesNotUnderstand) {
    const struct {
        const char* config;
        const char* complaint;
    } cases[] = {
        {"fail-opn EACCES\n", "unknown line \"fail-opn EACCES\""},
        {"fail-open EACCESS\n", "unknown errno name \"EACCESS\""},
        {"funcs i2c-only\n", "unknown funcs \"i2c-only\""},
        {"chip-bus one\n", "\"chip-bus\" wants a number, not \"one\""},
        {"short-read 1\n", "unknown line \"short-read 1\""},
    };
    for (const auto& c : cases) {
        SimChip sim;
        sim.Configure(c.config);
        const SimChip::Result result = sim.Run({});
        EXPECT_EQ(result.status, 99) << c.config;
        EXPECT_EQ(result.err, "i2csim: " + std::string(c.complaint) + " in " + sim.Dir() + "/config\n");
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(sim.RunUnderRunner({}).status, 99) << c.config;
    }
}

// Each image fails a different check: 0x60 is made of valid decimal digits but is no minute, and
// day 0x30 is in range until the month 0x02 is considered. The message must show the raw bytes in
// register order.
TEST(EndToEnd, InvalidRegistersAreNeverASuccess) {
    const struct {
        std::vector<std::uint8_t> image;
        const char* read;
    } cases[] = {
        {{0x80, 0x05, 0x09, 0x06, 0x01, 0x01, 0x00}, "80 05 09 06 01 01 00"}, // clock halted: 80 seconds
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, "00 00 00 00 00 00 00"}, // never set: day and month 0
        {{0x00, 0x00, 0x00, 0x00, 0x30, 0x02, 0x24}, "00 00 00 00 30 02 24"}, // 30 February
        {{0x00, 0x60, 0x00, 0x00, 0x01, 0x01, 0x00}, "00 60 00 00 01 01 00"}, // minute 60
    };
    for (const auto& c : cases) {
        SimChip sim;
        sim.SetRegisters(c.image);
        const SimChip::Result result = sim.Run({});
        EXPECT_EQ(result.out, "The clock chip holds no valid date and time (registers 0x00 to 0x06 read " +
                                  std::string(c.read) + ", in hex); set it with \"rtcsync set-time\".\n");
        EXPECT_EQ(result.status, 255);
    }
}

} // namespace
