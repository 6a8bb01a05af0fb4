#pragma once

// The one error the Linux layer raises: an errno value and a whole sentence
// for the user, built where the failing call is known.

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace Sys {

class Error : public std::exception {
public:
    Error(int code, std::string sentence) : code_(code), sentence_(std::move(sentence)) {}

    [[nodiscard]] int Code() const noexcept { return code_; }
    // One sentence ending in ".\n".
    [[nodiscard]] const std::string& Sentence() const noexcept { return sentence_; }
    [[nodiscard]] const char* what() const noexcept override { return sentence_.c_str(); }

private:
    int code_;
    std::string sentence_;
};

// The hint for a failure nothing more is known of.
inline constexpr std::string_view kSeeKernelLog = "the kernel log (dmesg) may tell more";

// "<what>: <strerror> (<ERRNAME>); <hint>.\n"; the hint may be empty.
Error CallFailed(int err, std::string_view what, std::string_view hint = {});

// A refusal that no system call reported: err and the sentence without its full stop.
Error Refused(int err, std::string_view sentence);

// An error's sentence to go inside another: without its full stop and line break.
std::string WithoutFullStop(const std::exception& error);

} // namespace Sys
