#pragma once

// What the restore and the drift measurement share: the chip on the
// lowest-numbered controller, and their journal lines.

#include "bus/I2cBus.h"

#include <chrono>
#include <exception>
#include <memory>
#include <string>

namespace Driver {

// The chip at 0x68 on the lowest-numbered controller, looking for one to
// appear until wait has passed; null if none did.
std::shared_ptr<Bus::I2cDevice> OpenChip(std::chrono::milliseconds wait);

// An error's sentence without its full stop, to go on with "; ...".
std::string Clause(const std::exception& error);

// How a line counts in the journal (sd-daemon(3)'s levels).
enum class Priority { Error = 3, Warning = 4, Info = 6 };

// One journal line, "program: text", at priority where standard error is
// the journal; gives status back.
int Say(const char* program, Priority priority, int status, const std::string& text);

} // namespace Driver
