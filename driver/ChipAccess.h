#pragma once

// What the restore and the drift measurement share: the chip on the
// lowest-numbered controller, and the drift history the timed sets keep.

#include "bus/I2cBus.h"
#include "rtc/Drift.h"

#include <exception>
#include <memory>
#include <string>

namespace Driver {

// The chip at 0x68 on the lowest-numbered controller, looking polls times,
// 100 ms apart, for one to appear; null if none did.
std::shared_ptr<Bus::I2cDevice> OpenChip(int polls);

// An error's sentence without its full stop, to go on with "; ...".
std::string Clause(const std::exception& error);

// $STATE_DIRECTORY/drift (systemd's StateDirectory=rtcsync), else
// /var/lib/rtcsync/drift.
std::string DriftHistoryPath();

// The history there; empty if there is none, and also, with why in note,
// if it cannot be read or is not one rtcsync wrote.
Rtc::DriftHistory LoadDriftHistory(std::string& note);

} // namespace Driver
