#include "e2e/SimChip.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

const std::string kTrace = "3 - 3\n5 - 5\n9 - 9\n6 - 6\n1 - 1\n1 - 1\n0 - 0\n";
const std::string kAt090503 = "I2CSIM_TIME=946717503.999";
// "@" stands for the node that failed.
const std::string kGroupHint = "run as root, or join the group that owns @ (ls -l @ shows it)";

std::string WithNode(std::string hint, const std::string& node) {
    for (std::size_t at = hint.find('@'); at != std::string::npos; at = hint.find('@', at)) hint.replace(at, 1, node);
    return hint;
}

// One bus step and how the tool reports a failure there.
struct Step {
    const char* name;
    const char* inject; // simulator config key
    bool set;           // run set-time
    bool transfer;      // failure inside the read or write (stdout, 255) rather than before it (stderr, 1)
    std::string what;   // the sentence's start
    std::string node;   // what the hint names
};

// One failure kind: the errno, its text, and the hint before and at the chip.
struct Kind {
    const char* name;
    const char* text;
    std::string controllerHint;
    std::string transferHint;
};

const Step kSteps[] = {
    {"enumeration", "fail-list", false, false, "Cannot list the I2C controllers in /dev", "/dev"},
    {"open", "fail-open", true, false, "Cannot open /dev/i2c-0", "/dev/i2c-0"},
    {"functionality query", "fail-funcs", false, false, "Cannot read the functions of the I2C controller /dev/i2c-0",
     "/dev/i2c-0"},
    {"write-then-read", "fail-read", false, true, "The I2C read from address 0x68 on /dev/i2c-0 failed", "/dev/i2c-0"},
    {"write", "fail-write", true, true, "The I2C write to address 0x68 on /dev/i2c-0 failed", "/dev/i2c-0"},
};

const Kind kKinds[] = {
    {"ENOENT", "No such file or directory",
     "the controller has gone, so check that the i2c-dev module is loaded (modprobe i2c-dev)",
     "the controller has gone, so check that the i2c-dev module is loaded (modprobe i2c-dev)"},
    {"EACCES", "Permission denied", kGroupHint, kGroupHint},
    {"EBUSY", "Device or resource busy", "another program holds it, so try again later",
     "the bus or the address is in use, perhaps by the kernel's RTC driver, so try again or unbind that driver"},
    {"ENXIO", "No such device or address",
     "the controller has gone, so check that the i2c-dev module is loaded (modprobe i2c-dev)",
     "no chip acknowledged, so check the clock chip's wiring, power and address"},
    {"EIO", "Input/output error", "check the wiring and that the chip is powered",
     "check the wiring and that the chip is powered"},
    {"ETIMEDOUT", "Connection timed out", "the bus timed out, so check the clock chip's wiring, power and address and the pull-up resistors",
     "the bus timed out, so check the clock chip's wiring, power and address and the pull-up resistors"},
    {"EAGAIN", "Resource temporarily unavailable", "another bus master won arbitration, so try again",
     "another bus master won arbitration, so try again"},
};

struct Expected {
    std::string config;
    bool set;
    int status;
    std::string out;
    std::string err;
};

std::vector<std::pair<std::string, Expected>> Matrix() {
    std::vector<std::pair<std::string, Expected>> rows;
    for (const Step& step : kSteps) {
        for (const Kind& kind : kKinds) {
            const std::string message = step.what + ": " + kind.text + " (" + kind.name + "); " +
                                        WithNode(step.transfer ? kind.transferHint : kind.controllerHint, step.node) +
                                        ".\n";
            const std::string trace = step.set && step.transfer ? kTrace : "";
            Expected e{std::string(step.inject) + " " + kind.name + "\n", step.set, 0, "", ""};
            if (step.transfer) {
                e.status = 255;
                e.out = trace + message;
            } else {
                e.status = 1;
                e.err = "rtcsync: " + message;
            }
            rows.emplace_back(std::string(step.name) + " / " + kind.name, e);
        }
    }
    const std::string cut = ": only 1 of 2 messages were transferred, so check the wiring and try again.\n";
    rows.push_back({"write-then-read / short", {"short-read\n", false, 255, kSteps[3].what + cut, ""}});
    rows.push_back({"write / short",
                    {"short-write\n", true, 255,
                     kTrace + kSteps[4].what + ": only 0 of 1 messages were transferred, so check the wiring and try again.\n",
                     ""}});
    rows.push_back({"write-then-read / unsupported adapter",
                    {"funcs none\n", false, 255,
                     "The I2C controller /dev/i2c-0 can do neither plain I2C transfers nor SMBus I2C-block reads, so it "
                     "cannot read address 0x68; connect the chip to another controller.\n",
                     ""}});
    rows.push_back({"write / unsupported adapter",
                    {"funcs none\n", true, 255,
                     kTrace + "The I2C controller /dev/i2c-0 can do neither plain I2C transfers nor SMBus I2C-block "
                              "writes, so it cannot write address 0x68; connect the chip to another controller.\n",
                     ""}});
    rows.push_back({"SMBus write-then-read / short",
                    {"funcs smbus\nshort-read\n", false, 255,
                     kSteps[3].what + ": only 6 of 7 bytes were read, so check the wiring and try again.\n", ""}});
    return rows;
}

// One sentence, ending its line.
void ExpectOneSentence(const std::string& message) {
    ASSERT_GE(message.size(), 2u);
    EXPECT_EQ(message.substr(message.size() - 2), ".\n");
    EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1);
    EXPECT_EQ(message.find(". "), std::string::npos) << message;
}

TEST(FaultMatrix, EveryStepAndFailureIsReportedAsDocumented) {
    for (const auto& [name, e] : Matrix()) {
        SCOPED_TRACE(name);
        SimChip sim;
        sim.Configure(e.config);
        sim.SetRegisters({0x30, 0x05, 0x09, 0x06, 0x01, 0x01, 0x00});
        const SimChip::Result result = sim.Run(e.set ? std::vector<std::string>{"set-time"} : std::vector<std::string>{},
                                               {kAt090503});
        EXPECT_EQ(result.out, e.out);
        EXPECT_EQ(result.err, e.err);
        EXPECT_EQ(result.status, e.status);
        const std::string& message = e.err.empty() ? e.out.substr(e.set ? kTrace.size() : 0) : e.err;
        ExpectOneSentence(message);
        // A failed run leaves the chip as it was.
        EXPECT_EQ(sim.Registers()[0], 0x30);
    }
}

} // namespace
