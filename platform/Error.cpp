#include "platform/Error.h"

#include "platform/Text.h"

namespace Platform {

std::u16string COMException::Message() const { return ToUtf16(*sentence_); }

COMException PlainError(int err, std::string_view sentence) {
    std::string text(sentence);
    text += ".\n";
    return {ResultFromErrno(err), std::move(text)};
}

} // namespace Platform
