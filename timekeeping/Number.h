#pragma once

// Numbers as the records and the environment spell them: the one parser,
// and the one spelling of a number read back exactly.

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace Timekeeping {

// A decimal fraction, as ParseNumber takes one. Not by std::from_chars:
// GCC 12's floating-point one links libstdc++'s memory resources, whose
// start-up every run of every program would pay.
std::optional<double> ParseFraction(std::string_view text);

// The number text spells in full, if it lies within min to max: decimal
// digits after an optional "-" (or, for a fraction, "+", as "%+.3f" writes
// it), nothing before or after. None for anything else: blanks, hex,
// "inf", "nan", a number out of range.
template <typename T>
std::optional<T> ParseNumber(std::string_view text, T min, T max) {
    T value{};
    if constexpr (std::is_floating_point_v<T>) {
        const auto parsed = ParseFraction(text);
        if (!parsed) return std::nullopt;
        value = static_cast<T>(*parsed);
    } else {
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (text.empty() || error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    }
    // Written so that a NaN fails it too.
    if (!(value >= min && value <= max)) return std::nullopt;
    return value;
}

// The shortest spelling that gives the same double, as Prometheus and a
// person read it back; never "-0".
std::string NumberText(double value);

// value in a printf format of one number ("%+.1f"), for the words the programs write.
std::string Formatted(const char* format, double value);

} // namespace Timekeeping
