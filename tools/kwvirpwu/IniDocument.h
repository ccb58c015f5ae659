// The lines of a kwvirp.ini, read the way the library reads them, changed value by value and
// written back with its closing "<eof>" line. Sections and names match ASCII
// case-insensitively; lines that a change does not touch are kept as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kwvirpwu {

// "0x%8.8X": a DWORD as kwvirp.ini holds it.
std::string dwordText(std::uint32_t value);

// False for a name that an ini line cannot carry back: one with a line feed or an "=", or one
// that begins with "[" (the line would read as a section).
bool isStorableName(const std::string& name);

class IniDocument {
public:
    // The lines that end with a line feed (the library does not read an unended last line),
    // without the "<eof>" lines.
    explicit IniDocument(const std::string& content = {});

    // True when `content` holds its "<eof>" line (ended by a line feed).
    static bool isComplete(const std::string& content);

    // `section` in lower case, as the library's keys have it.
    void set(const std::string& section, const std::string& name, const std::string& value);
    void remove(const std::string& section, const std::string& name);
    // The value the library reads: that of the last line of the name in the section.
    std::optional<std::string> value(const std::string& section, const std::string& name) const;

    std::string text() const;  // every line with its line feed, then "<eof>"

private:
    std::vector<std::size_t> find(const std::string& section, const std::string& name,
                                  std::size_t& sectionEnd) const;

    std::vector<std::string> m_lines;  // without their line feeds
};

}  // namespace kwvirpwu
