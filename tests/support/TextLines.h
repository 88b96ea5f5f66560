#ifndef QV_TESTS_TEXTLINES_H
#define QV_TESTS_TEXTLINES_H

#include <sstream>
#include <string>
#include <vector>

// The lines of a program's output, without their ends.
inline std::vector<std::string> TextLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    return lines;
}

#endif
