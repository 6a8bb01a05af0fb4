#include "timekeeping/Number.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace Timekeeping {

std::optional<double> ParseFraction(std::string_view text) {
    // Only what a decimal fraction is spelt with, so that strtod takes no blank, hex, "inf" or "nan".
    constexpr std::string_view kSpelling = "0123456789+-.eE";
    if (text.empty() || text.find_first_not_of(kSpelling) != std::string_view::npos) return std::nullopt;
    const std::string whole(text);
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(whole.c_str(), &end);
    if (end != whole.c_str() + whole.size() || errno == ERANGE) return std::nullopt;
    return value;
}

std::string NumberText(double value) {
    std::array<char, 40> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value == 0 ? 0.0 : value).ptr;
    return {text.data(), end};
}

std::string Formatted(const char* format, double value) {
    std::array<char, 48> text{};
    std::snprintf(text.data(), text.size(), format, value);
    return text.data();
}

} // namespace Timekeeping
