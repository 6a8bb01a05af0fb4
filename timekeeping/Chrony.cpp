#include "timekeeping/Chrony.h"

#include <sstream>

namespace Timekeeping {

namespace {

// The words of each directive line: comments begin with #, !, ; or %.
std::vector<std::vector<std::string>> Directives(std::string_view config) {
    std::vector<std::vector<std::string>> lines;
    std::istringstream text{std::string(config)};
    for (std::string line; std::getline(text, line);) {
        std::istringstream words(line);
        std::vector<std::string> directive;
        for (std::string word; words >> word;) directive.push_back(word);
        if (!directive.empty() && directive[0].find_first_of("#!;%") != 0) lines.push_back(directive);
    }
    return lines;
}

} // namespace

std::vector<std::string> ChronyConfDirs(std::string_view config) {
    std::vector<std::string> dirs;
    for (const auto& directive : Directives(config)) {
        if (directive[0] == "confdir") dirs.insert(dirs.end(), directive.begin() + 1, directive.end());
    }
    return dirs;
}

bool ChronyMarksKernel(std::string_view config) {
    for (const auto& directive : Directives(config)) {
        if (directive[0] == "rtcsync") return true;
    }
    return false;
}

std::string ChronyUnmarkedText() {
    return std::string("chronyd runs without its rtcsync directive, so it never marks the kernel's clock "
                       "synchronised and no timed set runs: put rtcsync in ") +
           kChronyConf + " in place of rtcfile, then sudo systemctl restart chrony";
}

} // namespace Timekeeping
