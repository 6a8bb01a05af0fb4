#include "platform/Async.h"
#include "platform/Error.h"
#include "platform/Text.h"
#include "system/Error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using Platform::COMException;
using Platform::ToUtf16;
using Platform::ToUtf8;

TEST(SystemError, IsOneSentenceWithCodeNameAndHintAndBecomesThePlatformsError) {
    const Sys::Error failed = Sys::CallFailed(EACCES, "Cannot open /dev/i2c-1", "run as root");
    EXPECT_EQ(failed.Code(), EACCES);
    EXPECT_EQ(failed.Sentence(), "Cannot open /dev/i2c-1: Permission denied (EACCES); run as root.\n");
    EXPECT_EQ(Sys::CallFailed(ENXIO, "No").Sentence(), "No: No such device or address (ENXIO).\n");
    EXPECT_EQ(Sys::Refused(EIO, "Only 1 of 2").Sentence(), "Only 1 of 2.\n");

    const COMException e = Platform::FromSystemError(failed);
    EXPECT_EQ(e.HResult(), -EACCES);
    EXPECT_EQ(e.Message(), u"Cannot open /dev/i2c-1: Permission denied (EACCES); run as root.\n");
    EXPECT_STREQ(e.what(), "Cannot open /dev/i2c-1: Permission denied (EACCES); run as root.\n");
}

TEST(PlainError, EndsTheSentence) {
    const COMException e = Platform::PlainError(EINVAL, "Bad address");
    EXPECT_EQ(e.HResult(), -EINVAL);
    EXPECT_EQ(e.Message(), u"Bad address.\n");
}

TEST(Utf, RoundTripsEveryPlane) {
    const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x95\x90"; // a é € 🕐
    EXPECT_EQ(ToUtf16(text), u"a\u00E9\u20AC\U0001F550");
    EXPECT_EQ(ToUtf8(ToUtf16(text)), text);
}

TEST(Utf, ReplacesMalformedInput) {
    const struct {
        std::string utf8;
        std::u16string utf16;
    } cases[] = {
        {"\xFF", u"\uFFFD"},               // no lead byte
        {"\xC3", u"\uFFFD"},               // cut short
        {"\xC3(", u"\uFFFD("},             // bad continuation
        {"\xC0\xAF", u"\uFFFD\uFFFD"},     // overlong two-byte form
        {"\xED\xA0\x80", u"\uFFFD"},       // encoded surrogate
        {"\xF4\x90\x80\x80", u"\uFFFD"},   // past U+10FFFF
    };
    for (const auto& c : cases) EXPECT_EQ(ToUtf16(c.utf8), c.utf16) << c.utf8.size();
    EXPECT_EQ(ToUtf8(std::u16string(1, char16_t{0xD800})), "\xEF\xBF\xBD"); // lone surrogate
}

using Operation = Platform::AsyncOperation<int>;

TEST(AsyncOperation, DeliversEachOutcomeAtTheWait) {
    EXPECT_EQ(Platform::Wait(Operation::Completed(7)), 7);
    try {
        Platform::Wait(Operation::Failed(Platform::PlainError(EIO, "Gone")));
        FAIL() << "no error raised";
    } catch (const COMException& e) {
        EXPECT_EQ(e.HResult(), -EIO);
        EXPECT_EQ(e.Message(), u"Gone.\n");
    }
    EXPECT_THROW(Platform::Wait(Operation::Canceled()), Platform::task_canceled);
}

} // namespace
