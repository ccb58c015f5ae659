#pragma once

// The complete settings file that README.md shows: its indented block that
// ends with the line "<eof>", without the indent.

#include <fstream>
#include <string>

inline std::string readmeExampleFile()
{
    std::ifstream readme(README_FILE);
    const std::string indent = "    ";
    std::string block;
    std::string line;
    while (std::getline(readme, line)) {
        if (line.compare(0, indent.size(), indent) != 0) {
            block.clear();
            continue;
        }
        block += line.substr(indent.size()) + "\n";
        if (line == indent + "<eof>")
            return block;
    }
    return std::string();
}
