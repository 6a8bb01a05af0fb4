#include "platform/Host.h"

#include "platform/SystemError.h"
#include "system/FileDescriptor.h"
#include "system/Process.h"
#include "system/StateFile.h"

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

bool SetStateFileAside(const std::string& path, const std::string& aside) { return Sys::SetStateFileAside(path, aside); }

std::shared_ptr<void> LockDirectory(const std::string& dir, std::chrono::milliseconds wait) {
    return Translated([&] { return std::make_shared<Sys::FileDescriptor>(Sys::LockDirectory(dir, wait)); });
}

bool IsDirectory(const std::string& path) { return Sys::IsDirectory(path); }

bool StandardErrorIsJournal() { return Sys::StandardErrorIsJournal(); }

} // namespace Platform
