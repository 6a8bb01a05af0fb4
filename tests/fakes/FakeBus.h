#pragma once

// In-memory stand-in for the chip, linked in place of the bus operations and
// of i2c-dev: one set of registers behind both, every call recorded, the
// enumeration, the open or the transfers failed on request.

#include "bus/I2cBus.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace FakeBus {

struct State {
    std::vector<unsigned> controllers{0}; // bus numbers; index 0 is the first
    bool enumerationFails = false;        // at the wait
    bool openFails = false;               // at the wait
    std::optional<Platform::COMException> transferError;
    std::array<std::uint8_t, 256> registers{};
    // Where not empty, each read from register 0x00 first loads the next of
    // these into registers 0x00 to 0x06 (the last one stays): a chip that ticks.
    std::vector<std::array<std::uint8_t, 7>> ticking;

    // What the tool did, in order: "selector", "find", "settings 104",
    // "open <id> address 104 speed 0", "writeread <hex> <n>", "write <hex>".
    std::vector<std::string> calls;
};

State& Get();
void Reset();

// The error each injected failure raises.
Platform::COMException InjectedError(const char* where);

} // namespace FakeBus
