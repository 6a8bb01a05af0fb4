#pragma once

#include <string>
#include <vector>

// The program's entry function, called by the start-up with the command-line
// words (element 0 is the program's path). Its result is the exit status.
int Main(const std::vector<std::u16string>& args);
