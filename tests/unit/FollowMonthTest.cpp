// A few days offline, in the model of the kernel's loop: the follower keeps
// the system clock on the corrected chip and near true time, for chips and
// crystals fast and slow, where without it the crystal's error adds up.
#include "month/OfflineMonth.h"

#include <gtest/gtest.h>

namespace {

TEST(FollowMonth, KeepsTheClockOnTheCorrectedChip) {
    for (const double chip : {37.3, 2.0, -80.0}) {
        for (const double crystal : {40.0, -25.0}) {
            SCOPED_TRACE(testing::Message() << "chip " << chip << " ppm, crystal " << crystal << " ppm");
            const Month::Result followed = Month::Simulate({chip, crystal, 2, std::chrono::hours(72), true, 7});
            EXPECT_LT(followed.worstFromChipMs, 5);
            EXPECT_LT(followed.worstFromTrue, 0.1);
            EXPECT_GT(followed.slowestSecond, 0.999);
            EXPECT_EQ(followed.refused, 0);
            // The loop has learned the crystal: its correction undoes the crystal's error.
            EXPECT_NEAR(followed.frequencyPpm, -crystal, 3);
            const Month::Result alone = Month::Simulate({chip, crystal, 2, std::chrono::hours(72), false, 7});
            EXPECT_GT(alone.worstFromTrue, 0.9 * std::abs(crystal) * 1e-6 * 72 * 3600);
        }
    }
}

} // namespace
