#pragma once

// What the programs beside the tool share: the chip on the lowest-numbered
// controller, their exit statuses and their journal lines.

#include "bus/I2cBus.h"

#include <chrono>
#include <memory>
#include <string>

namespace Programs {

// The statuses every program exits with: done (or rightly nothing to do),
// and failed (or refused).
constexpr int kDone = 0;
constexpr int kFailed = 1;

// The chip at 0x68 on the lowest-numbered controller, looking for one to
// appear until wait has passed; null if none did. Raises
// Platform::COMException.
std::shared_ptr<Bus::I2cDevice> OpenChip(std::chrono::milliseconds wait);

// How a line counts in the journal (sd-daemon(3)'s levels).
enum class Priority { Error = 3, Warning = 4, Info = 6 };

// One journal line, "program: text", at priority where standard error is
// the journal; gives status back.
int WriteJournalLine(const char* program, Priority priority, int status, const std::string& text);

} // namespace Programs
