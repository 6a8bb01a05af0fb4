#include "timekeeping/Number.h"

#include <array>

namespace Timekeeping {

std::string NumberText(double value) {
    std::array<char, 40> text{};
    const auto end = std::to_chars(text.data(), text.data() + text.size(), value == 0 ? 0.0 : value).ptr;
    return {text.data(), end};
}

} // namespace Timekeeping
