#include "platform/Error.h"

#include <cstring>
#include <string>

namespace Platform {

COMException::COMException(std::int32_t hresult, std::u16string message)
    : hresult_(hresult), message_(std::move(message)), utf8_(ToUtf8(message_)) {}

COMException ErrnoError(int err, std::string_view what, std::string_view hint) {
    const char* name = strerrorname_np(err);
    std::string text(what);
    text += ": ";
    text += std::strerror(err);
    text += " (";
    text += name != nullptr ? std::string(name) : "errno " + std::to_string(err);
    text += ')';
    if (!hint.empty()) {
        text += "; ";
        text += hint;
    }
    text += ".\n";
    return {ResultFromErrno(err), ToUtf16(text)};
}

COMException PlainError(int err, std::string_view sentence) {
    std::string text(sentence);
    text += ".\n";
    return {ResultFromErrno(err), ToUtf16(text)};
}

} // namespace Platform
