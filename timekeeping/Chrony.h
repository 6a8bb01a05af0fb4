#pragma once

// What chronyd's configuration says of the kernel's sync state: on Linux,
// chronyd clears the kernel's unsynchronised flag only with its rtcsync
// directive, and the hourly set runs only on a clock the kernel calls
// synchronised.

#include <string>
#include <string_view>
#include <vector>

namespace Timekeeping {

// Where Debian's chronyd reads its configuration first.
inline constexpr const char* kChronyConf = "/etc/chrony/chrony.conf";

// The directories a configuration's confdir lines name (each file *.conf in them is read too).
std::vector<std::string> ChronyConfDirs(std::string_view config);

// Whether a configuration turns on the rtcsync directive.
bool ChronyMarksKernel(std::string_view config);

// The words for a chronyd that runs without it, the kernel unsynchronised.
std::string ChronyUnmarkedText();

} // namespace Timekeeping
