#pragma once

// The platform's UTF-16 text, to and from UTF-8.

#include <string>
#include <string_view>

namespace Platform {

// UTF-8 and UTF-16 both ways; malformed input becomes U+FFFD.
std::u16string ToUtf16(std::string_view utf8);
std::string ToUtf8(std::u16string_view utf16);

} // namespace Platform
