#include "platform/Error.h"
#include "platform/Startup.h"
#include "platform/Text.h"

#include <cstdio>
#include <exception>

namespace {

// An error the entry function did not handle; distinct from its own -1 (255).
constexpr int kUnhandledErrorStatus = 1;

int ReportUnhandled(const std::string& message) {
    std::fflush(stdout);
    std::fprintf(stderr, "rtcsync: %s%s", message.c_str(), message.ends_with('\n') ? "" : "\n");
    return kUnhandledErrorStatus;
}

// A run whose output was lost must not pass for a success.
int CheckedExit(int status) {
    if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return status;
    std::fputs("rtcsync: cannot write to standard output; check where it goes (a full disk, a closed pipe).\n", stderr);
    return status == 0 ? kUnhandledErrorStatus : status;
}

} // namespace

int main(int argc, char* argv[]) {
    try {
        std::vector<std::u16string> args;
        args.reserve(static_cast<std::size_t>(argc));
        for (int i = 0; i < argc; ++i) args.push_back(Platform::ToUtf16(argv[i]));
        return CheckedExit(Main(args));
    } catch (const Platform::COMException& exc) {
        return ReportUnhandled(Platform::ToUtf8(exc.Message()));
    } catch (const std::exception& exc) {
        return ReportUnhandled(exc.what());
    } catch (...) {
        return ReportUnhandled("unexpected error");
    }
}
