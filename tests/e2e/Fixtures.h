#pragma once

// What the end-to-end tests share: one register image, one fixed time and
// the trace lines a set at that time prints.

#include <cstdint>
#include <string>
#include <vector>

// 2000-01-01 09:05:30 UTC in registers 0x00 to 0x06.
inline const std::vector<std::uint8_t> kNineFiveThirty{0x30, 0x05, 0x09, 0x06, 0x01, 0x01, 0x00};
// Saturday 2000-01-01 09:05:03.001 UTC, for the simulator: just past the edge, where the wait for it leaves a set.
inline const std::string kAt090503 = "I2CSIM_TIME=946717503.001";
// What a set at kAt090503 prints.
inline const std::string kTrace = "3 - 3\n5 - 5\n9 - 9\n6 - 6\n1 - 1\n1 - 1\n0 - 0\n";
