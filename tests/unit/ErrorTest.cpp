// The two error types: the Linux layer's sentence, and the platform's error
// that carries it upward.
#include "platform/Error.h"
#include "system/Error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(SystemError, IsOneSentenceWithCodeNameAndHint) {
    const Sys::Error failed = Sys::CallFailed(EACCES, "Cannot open /dev/i2c-1", "run as root");
    EXPECT_EQ(failed.Code(), EACCES);
    EXPECT_EQ(failed.Sentence(), "Cannot open /dev/i2c-1: Permission denied (EACCES); run as root.\n");
    EXPECT_EQ(Sys::CallFailed(ENXIO, "No").Sentence(), "No: No such device or address (ENXIO).\n");
    EXPECT_EQ(Sys::CallFailed(4095, "Odd").Sentence(), "Odd: Unknown error 4095 (errno 4095).\n");
    EXPECT_EQ(Sys::Refused(EIO, "Only 1 of 2").Sentence(), "Only 1 of 2.\n");
}

TEST(PlatformError, HoldsOneSentenceAndGivesItInUtf16) {
    const Platform::COMException e = Platform::PlainError(EINVAL, "Bad address \xC3\xA9");
    EXPECT_EQ(e.HResult(), -EINVAL);
    EXPECT_STREQ(e.what(), "Bad address \xC3\xA9.\n");
    EXPECT_EQ(e.Message(), u"Bad address \u00E9.\n");
    const Platform::COMException copy = e; // NOLINT(performance-unnecessary-copy-initialization)
    EXPECT_EQ(copy.what(), e.what()) << "a copy shares the text";
}

} // namespace
