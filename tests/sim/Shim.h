#pragma once

// What the preloaded shim's files share.

namespace I2cSim {

// The bus of a descriptor the program holds on a simulated controller, or -1.
int ShimBusOf(int fd);

} // namespace I2cSim
