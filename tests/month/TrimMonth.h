#pragma once

// A DS3231 over simulated days of hourly timed sets against a synchronised
// clock: each set measured with a Pi's reading noise, the trim chosen from
// the history and written after it, and the chip's own rate (no software
// correction) followed hour by hour. One step an hour, so a month takes
// well under a second.

namespace Month {

struct TrimSetup {
    double nativePpm = 5; // the chip's rate with no aging offset
    double stepPpm = 0.1; // what a step takes off at +25 degrees (a DS3231M: 0.12)
    double celsius = 25;  // the room
    double swing = 0;     // a daily swing of this many degrees
    double noiseMs = 0.5; // each reading within this of true, uniformly
    int days = 30;
    bool trim = true; // without it, the chip runs at its native rate throughout
    unsigned seed = 1;
};

struct TrimResult {
    double daysToWithinTenth = -1; // from the first set until the chip's own rate stays within 0.1 ppm; -1: never
    double daysToWithinStep = -1;  // the same within one step
    double residualDay7 = 0;       // the chip's own rate after 7 days, ppm
    double residualDay30 = 0;      // and at the end
    int finalAging = 0;
    double offlineSeconds = 0;      // what the chip alone gains in 30 days from the end, at the trim it was left
    double worstCorrectionMs = 0;   // the restore's largest error an hour after a set, through every change of trim
    double settledCorrectionMs = 0; // the same from the third day on
};

TrimResult SimulateTrim(const TrimSetup& setup);

} // namespace Month
