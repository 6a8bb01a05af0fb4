#include "platform/Error.h"

#include "platform/SystemError.h"
#include "platform/Text.h"

namespace Platform {

std::u16string COMException::Message() const { return ToUtf16(*sentence_); }

// One rule for how a sentence ends, the Linux layer's.
COMException PlainError(int err, std::string_view sentence) { return FromSystem(Sys::Refused(err, sentence)); }

} // namespace Platform
