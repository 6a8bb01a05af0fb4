#include "platform/Error.h"

#include "platform/Text.h"
#include "system/Error.h"

#include <string>

namespace Platform {

COMException::COMException(std::int32_t hresult, std::u16string message) {
    std::string utf8 = ToUtf8(message);
    details_ = std::make_shared<const Details>(Details{hresult, std::move(message), std::move(utf8)});
}

COMException FromSystemError(const Sys::Error& error) {
    return {ResultFromErrno(error.Code()), ToUtf16(error.Sentence())};
}

COMException PlainError(int err, std::string_view sentence) { return FromSystemError(Sys::Refused(err, sentence)); }

} // namespace Platform
