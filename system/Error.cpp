/*
 * Assembles the sentences that Error carries, each closed with a full stop and line break that
 * WithoutFullStop can take off again for nesting.
 */
#include "system/Error.h"

#include <cstring>
#include <string>

namespace Sys {

Error CallFailed(int err, std::string_view what, std::string_view hint) {
    const char* name = ::strerrorname_np(err);
    std::string text(what);
    text += ": ";
    text += std::strerror(err);
    text += " (";
    // The name is null for a number glibc doesn't know, so 9999 gives "(errno 9999)".
    text += name != nullptr ? std::string(name) : "errno " + std::to_string(err);
    text += ')';
    if (!hint.empty()) {
        text += "; ";
        text += hint;
    }
    text += ".\n";
    return {err, std::move(text)};
}

Error Refused(int err, std::string_view sentence) {
    std::string text(sentence);
    text += ".\n";
    return {err, std::move(text)};
}

// Trailing stops and breaks go in any order and number; an empty text stays empty.
std::string WithoutFullStop(const std::exception& error) {
    std::string text = error.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == '.')) text.pop_back();
    return text;
}

} // namespace Sys
