/*
 * Wraps the system layer's start-up calls and prints each program's lines to standard error.
 */
#include "programs/Program.h"

#include "system/Process.h"

#include <cstdio>

namespace Programs {

void MakeProcessSafe() {
    Sys::SecureStandardStreams();
    Sys::BlockOutputSignals();
}

int WriteJournalLine(const char* program, Priority priority, int status, const std::string& text) {
    static const bool journal = Sys::StandardErrorIsJournal();
    // An Error line starts "<3>"; an Info line goes out without a prefix.
    if (journal && priority != Priority::Info) std::fprintf(stderr, "<%d>", static_cast<int>(priority));
    std::fprintf(stderr, "%s: %s\n", program, text.c_str());
    return status;
}

} // namespace Programs
