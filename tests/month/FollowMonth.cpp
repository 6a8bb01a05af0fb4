// The month offline for three chips and two crystals, with the follower and
// without: a Markdown table, for bench/follow.sh.
#include "month/OfflineMonth.h"

#include <cstdio>

int main() {
    std::printf("| chip | crystal | with following: from true | from the corrected chip, at any reading | slowest second | "
                "kernel frequency at the end | without: from true |\n|---|---|---|---|---|---|---|\n");
    for (const double chip : {37.3, 2.0, -80.0}) {
        for (const double crystal : {40.0, -25.0}) {
            const Month::Result with = Month::Simulate({chip, crystal, 2, std::chrono::hours(24 * 30), true, 1});
            const Month::Result without = Month::Simulate({chip, crystal, 2, std::chrono::hours(24 * 30), false, 1});
            std::printf("| %+.1f ppm | %+.0f ppm ±2 | %.3f s | %.2f ms (%d readings, %d refused) | %.9f s | %+.2f ppm | %.1f s |\n", chip,
                        crystal, with.worstFromTrue, with.worstFromChipMs, with.readings, with.refused, with.slowestSecond,
                        with.frequencyPpm, without.worstFromTrue);
        }
    }
    return 0;
}
