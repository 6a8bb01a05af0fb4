// The one spelling of a controller's node, both ways: ids that the tool makes
// go back to their bus, and anything else is refused without reading past it.
#include "system/I2cDev.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

TEST(I2cNode, EveryBusSpeltGoesBackToItsBus) {
    for (const unsigned bus : {0u, 1u, 9u, 10u, 255u, 1023u, 999999999u}) {
        EXPECT_EQ(Sys::BusOfNode(Sys::I2cNode(bus)), bus) << Sys::I2cNode(bus);
    }
}

TEST(I2cNode, OtherSpellingsAreRefused) {
    const std::string refused[] = {
        "", "/dev/", "/dev/i", "/dev/i2", "/dev/i2c", "/dev/i2c-", "/dev/i2c-01", "/dev/i2c-00",
        "/dev/i2c-+1", "/dev/i2c--1", "/dev/i2c-1a", "/dev/i2c- 1", "/dev/i2c-1000000000",
        "/dev//i2c-1", "/devi2c-1", "dev/i2c-1", "/dev/i2c/1", "/dev/I2C-1", "/sys/i2c-1",
        "/dev/i2c-1\0"s, "/dev/i2c-1\0" "2"s, "/dev/i2c-\0" "1"s,
    };
    for (const std::string& node : refused) {
        EXPECT_EQ(Sys::BusOfNode(node), std::nullopt) << '"' << node << "\" (" << node.size() << " bytes)";
    }
}

} // namespace
