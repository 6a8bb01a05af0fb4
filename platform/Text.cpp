/*
 * Converts between UTF-8 and UTF-16 one code point at a time. DecodeOne and AppendUtf8 handle the
 * UTF-8 side, and the two public functions split and join surrogate pairs. Malformed input never
 * fails a conversion: it yields U+FFFD and decoding goes on.
 */
#include "platform/Text.h"

#include <algorithm>

namespace Platform {

namespace {

constexpr char16_t kReplacement = u'\uFFFD';

// Length of the UTF-8 sequence that starts with lead, 0 if lead cannot start one.
int SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    // Bytes 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only start overlong
    // forms, so two-byte leads begin at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// Decodes one code point at text[pos], advancing pos; malformed input gives U+FFFD.
char32_t DecodeOne(std::string_view text, std::size_t& pos) {
    // pos must be below text.size(). The lead is consumed whatever follows, so the caller's loop
    // always advances.
    const auto lead = static_cast<unsigned char>(text[pos++]);
    const int length = SequenceLength(lead);
    if (length == 1) return lead;
    if (length == 0 || pos + static_cast<std::size_t>(length - 1) > text.size()) return kReplacement;
    // Keeps the lead's payload bits: for length 3 the mask is 0x7F >> 3 = 0x0F.
    char32_t cp = lead & (0x7Fu >> length);
    for (int i = 1; i < length; ++i) {
        const auto next = static_cast<unsigned char>(text[pos]);
        // pos stays on the offending byte, which is decoded afresh: E2 41 42 gives U+FFFD, then
        // "AB".
        if ((next & 0xC0u) != 0x80u) return kReplacement;
        cp = (cp << 6) | (next & 0x3Fu);
        ++pos;
    }
    // Two-byte overlong forms need no test, as SequenceLength refuses their leads.
    const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
    const bool invalid = cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF);
    return overlong || invalid ? kReplacement : cp;
}

void AppendUtf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

bool IsHighSurrogate(char32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(char32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

} // namespace

std::u16string ToUtf16(std::string_view utf8) {
    // ASCII, nearly all the text here, maps byte for code unit.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return {utf8.begin(), utf8.end()};
    }
    std::u16string out;
    // Enough for any input, since no sequence yields more code units than it has bytes.
    out.reserve(utf8.size());
    for (std::size_t pos = 0; pos < utf8.size();) {
        const char32_t cp = DecodeOne(utf8, pos);
        if (cp < 0x10000) {
            out += static_cast<char16_t>(cp);
        } else {
            // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200, giving D83D DE00.
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out;
}

std::string ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (std::size_t i = 0; i < utf16.size(); ++i) {
        char32_t unit = utf16[i];
        if (IsHighSurrogate(unit) && i + 1 < utf16.size() && IsLowSurrogate(utf16[i + 1])) {
            // ++i also consumes the low half, so the loop does not meet it again as a lone
            // surrogate.
            unit = 0x10000 + ((unit - 0xD800) << 10) + (utf16[++i] - 0xDC00u);
        } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
            unit = kReplacement;
        }
        AppendUtf8(out, unit);
    }
    return out;
}

} // namespace Platform
