// The set service's condition: exits 0 when the kernel holds the system
// clock synchronised, 1 when it does not or cannot say. It asks the kernel
// itself, so it works before D-Bus is up and whatever NTP client runs.
#include "system/Clock.h"

int main() { return Sys::ClockSynchronised() ? 0 : 1; }
