#include "platform/Error.h"
#include "platform/Startup.h"

#include <exception>
#include <iostream>

namespace {

// An error the entry function did not handle; distinct from its own -1 (255).
constexpr int kUnhandledErrorStatus = 1;

int ReportUnhandled(const std::string& message) {
    std::cout.flush();
    std::cerr << "rtcsync: " << message;
    if (message.empty() || message.back() != '\n') std::cerr << '\n';
    return kUnhandledErrorStatus;
}

} // namespace

int main(int argc, char* argv[]) {
    try {
        std::vector<std::u16string> args;
        for (int i = 0; i < argc; ++i) args.push_back(Platform::ToUtf16(argv[i]));
        return Main(args);
    } catch (const Platform::COMException& exc) {
        return ReportUnhandled(Platform::ToUtf8(exc.Message()));
    } catch (const std::exception& exc) {
        return ReportUnhandled(exc.what());
    } catch (...) {
        return ReportUnhandled("unexpected error");
    }
}
