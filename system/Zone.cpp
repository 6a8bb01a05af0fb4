#include "system/Zone.h"

#include <ctime>

namespace Sys {

std::optional<std::chrono::seconds> UtcOffsetAt(std::chrono::sys_seconds instant) {
    const std::time_t when = instant.time_since_epoch().count();
    std::tm fields{};
    ::tzset(); // localtime_r need not look at TZ itself
    if (::localtime_r(&when, &fields) == nullptr) return std::nullopt;
    return std::chrono::seconds(fields.tm_gmtoff);
}

} // namespace Sys
