// An asynchronous operation delivers its outcome at the wait, never earlier.
#include "platform/Async.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

using Operation = Platform::AsyncOperation<int>;

TEST(AsyncOperation, DeliversEachOutcomeAtTheWait) {
    EXPECT_EQ(Platform::Wait(Operation::Completed(7)), 7);
    Operation failed = Operation::Failed(Platform::PlainError(EIO, "Gone"));
    try {
        Platform::Wait(std::move(failed));
        FAIL() << "no error raised";
    } catch (const Platform::COMException& e) {
        EXPECT_EQ(e.HResult(), -EIO);
        EXPECT_STREQ(e.what(), "Gone.\n");
    }
}

} // namespace
