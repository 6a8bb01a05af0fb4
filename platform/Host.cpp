/*
 * Gives the programs their host services by forwarding to the Sys layer. The start-up and
 * state-file calls run inside Translated, which rethrows a Sys::Error as a COMException, so
 * callers handle one error type. BootId instead turns a failed read into an empty string.
 */
#include "platform/Host.h"

#include "platform/SystemError.h"
#include "system/Error.h"
#include "system/FileDescriptor.h"
#include "system/Process.h"
#include "system/StateFile.h"

#include <cstdlib>

namespace Platform {

void MakeProcessSafe() {
    Translated([] {
        Sys::SecureStandardStreams();
        Sys::BlockOutputSignals();
    });
}

std::optional<std::string> ReadStateFile(const std::string& path, std::size_t limit) {
    return Translated([&] { return Sys::ReadStateFile(path, limit); });
}

void ReplaceStateFile(const std::string& path, const std::string& text) {
    Translated([&] { Sys::ReplaceStateFile(path, text); });
}

std::shared_ptr<void> LockStateDirectory(const std::string& dir, std::chrono::milliseconds wait) {
    // The lock's descriptor moves into a shared_ptr<void>, which still destroys it as a
    // FileDescriptor, so the lock lasts until the last copy of the handle goes.
    return Translated([&] { return std::make_shared<Sys::FileDescriptor>(Sys::LockStateDirectory(dir, wait)); });
}

void RemoveStateFile(const std::string& path) {
    Translated([&] { Sys::RemoveStateFile(path); });
}

bool IsDirectory(const std::string& path) { return Sys::IsDirectory(path); }

std::optional<std::string> Environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing gives an optional holding "", distinct from an unset one.
    return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

std::string BootId() {
    constexpr std::size_t kIdBytes = 64;
    try {
        // A missing file gives "" here, the same as an unreadable one below.
        std::string id = Sys::ReadStateFile("/proc/sys/kernel/random/boot_id", kIdBytes).value_or("");
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        // A word, as the records keep it.
        return id.find_first_of(" \n\t") == std::string::npos ? id : "";
    } catch (const Sys::Error&) {
        return "";
    }
}

bool StandardErrorIsJournal() { return Sys::StandardErrorIsJournal(); }

} // namespace Platform
