#pragma once

// The platform's error type, its canceled-wait error, and the way a Linux
// layer failure becomes one.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

namespace Sys {
class Error;
}

namespace Platform {

// The error every failing platform call raises: a negative result code and a
// message that is a full sentence ending in a line break. Copies share the
// text, so copying never throws.
class COMException : public std::exception {
public:
    COMException(std::int32_t hresult, std::u16string message);

    [[nodiscard]] std::int32_t HResult() const noexcept { return details_->hresult; }
    [[nodiscard]] const std::u16string& Message() const noexcept { return details_->message; }
    [[nodiscard]] const char* what() const noexcept override { return details_->utf8.c_str(); }

private:
    struct Details {
        std::int32_t hresult;
        std::u16string message;
        std::string utf8;
    };
    std::shared_ptr<const Details> details_;
};

// Raised by the wait of an asynchronous operation that was canceled; it is
// deliberately not a COMException.
class task_canceled : public std::exception {
public:
    [[nodiscard]] const char* what() const noexcept override { return "the operation was canceled"; }
};

// Result code for an errno value: the negated errno, as the kernel reports it.
constexpr std::int32_t ResultFromErrno(int err) noexcept { return -static_cast<std::int32_t>(err); }

// The Linux layer's error as the platform's: its errno as the code, its sentence.
COMException FromSystemError(const Sys::Error& error);

// An error that did not come from the system: the code of err, the sentence
// given without its full stop.
COMException PlainError(int err, std::string_view sentence);

} // namespace Platform
