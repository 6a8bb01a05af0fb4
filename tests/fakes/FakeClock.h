#pragma once

#include "platform/Time.h"

// The time GetSystemTime reports in tests that link the fake clock.
namespace FakeClock {
Platform::SYSTEMTIME& Now();
}
