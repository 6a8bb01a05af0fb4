#pragma once

// What the programs beside the tool share: their start-up, their exit
// statuses and their journal lines.

#include <string>

namespace Programs {

// The statuses every program exits with: done (or rightly nothing to do),
// and failed (or refused).
constexpr int kDone = 0;
constexpr int kFailed = 1;

// Standard streams made valid and output signals held, before anything else
// is opened (the tool's own start-up does this and more). Raises Sys::Error.
void MakeProcessSafe();

// How a line counts in the journal (sd-daemon(3)'s levels).
enum class Priority { Error = 3, Warning = 4, Info = 6 };

// One journal line, "program: text", at priority where standard error is
// the journal; gives status back.
int WriteJournalLine(const char* program, Priority priority, int status, const std::string& text);

} // namespace Programs
