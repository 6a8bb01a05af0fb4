#pragma once

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace TestSupport {

// Collects what is written to std::cout while it lives; restores the stream
// and its format afterwards.
class CaptureStdout {
public:
    CaptureStdout() : saved_(std::cout.rdbuf(buffer_.rdbuf())), format_(nullptr) { format_.copyfmt(std::cout); }
    ~CaptureStdout() {
        std::cout.rdbuf(saved_);
        std::cout.copyfmt(format_);
    }
    CaptureStdout(const CaptureStdout&) = delete;
    CaptureStdout& operator=(const CaptureStdout&) = delete;
    std::string Text() const { return buffer_.str(); }

private:
    std::ostringstream buffer_;
    std::streambuf* saved_;
    std::ios format_;
};

// Puts the process in a time zone (a TZ value) while it lives.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const std::string& tz) {
        if (const char* old = std::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz.c_str(), 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (saved_) {
            ::setenv("TZ", saved_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> saved_;
};

} // namespace TestSupport
