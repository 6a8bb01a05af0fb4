#include "platform/Error.h"

#include "platform/Text.h"

#include <cstring>
#include <string>

namespace Platform {

COMException::COMException(std::int32_t hresult, std::u16string message) {
    std::string utf8 = ToUtf8(message);
    details_ = std::make_shared<const Details>(Details{hresult, std::move(message), std::move(utf8)});
}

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
