#pragma once

// The platform's error type.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace Platform {

// The error every failing platform call raises: a negative result code and a
// message that is one full sentence ending in a line break, held in UTF-8.
// Copies share the text, so copying never throws.
class COMException : public std::exception {
public:
    COMException(std::int32_t hresult, std::string sentence)
        : hresult_(hresult), sentence_(std::make_shared<const std::string>(std::move(sentence))) {}

    [[nodiscard]] std::int32_t HResult() const noexcept { return hresult_; }
    // The sentence in UTF-16, as the vocabulary spells it.
    [[nodiscard]] std::u16string Message() const;
    [[nodiscard]] const char* what() const noexcept override { return sentence_->c_str(); }

private:
    std::int32_t hresult_;
    std::shared_ptr<const std::string> sentence_;
};

// Result code for an errno value: the negated errno, as the kernel reports it.
constexpr std::int32_t ResultFromErrno(int err) noexcept { return -static_cast<std::int32_t>(err); }

// An error that did not come from the system: the code of err, and the
// sentence given without its full stop.
COMException PlainError(int err, std::string_view sentence);

} // namespace Platform
