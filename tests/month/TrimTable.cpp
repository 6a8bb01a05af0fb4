// A month of hourly timed sets trimming a DS3231, for six native rates and
// both parts' steps: Markdown tables, for bench/trim.sh.
#include "month/TrimMonth.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

std::string Days(double days) {
    if (days < 0) return "never";
    char text[24];
    std::snprintf(text, sizeof text, "%.1f", days);
    return text;
}

} // namespace

int main() {
    std::printf(
        "| part | native rate | days to within 0.1 ppm | to within a step | rate after 7 days | after 30 days | "
        "offset | 30 days offline, chip alone: trimmed | untrimmed | restore's worst error an hour after a "
        "set: trimmed | from day 3 | untrimmed |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    const struct {
        const char* part;
        double step;
    } parts[] = {{"DS3231SN", 0.1}, {"DS3231M", 0.12}};
    for (const auto& part : parts) {
        for (const double native : {-15.0, -5.0, -1.0, 1.0, 5.0, 15.0}) {
            Month::TrimSetup setup{native, part.step, 25, 2, 0.5, 30, true, 1};
            const Month::TrimResult trimmed = Month::SimulateTrim(setup);
            setup.trim = false;
            const Month::TrimResult untrimmed = Month::SimulateTrim(setup);
            std::printf("| %s | %+.0f ppm | %s | %s | %+.2f ppm | %+.2f ppm | %+d | %.2f s | %.1f s | %.2f ms | %.2f "
                        "ms | %.2f ms |\n",
                        part.part, native, Days(trimmed.daysToWithinTenth).c_str(),
                        Days(trimmed.daysToWithinStep).c_str(), trimmed.residualDay7, trimmed.residualDay30,
                        trimmed.finalAging, std::abs(trimmed.offlineSeconds), std::abs(untrimmed.offlineSeconds),
                        trimmed.worstCorrectionMs, trimmed.settledCorrectionMs, untrimmed.worstCorrectionMs);
        }
    }
    return 0;
}
