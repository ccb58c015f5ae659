#include "IniDocument.h"

#include <cstddef>
#include <cstdio>

namespace kwvirpwu {

namespace {

const char kEndLine[] = "<eof>";

std::string lowerCase(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// A line without the carriage returns, line feeds and blanks at its end.
std::string stripped(const std::string& line)
{
    const std::size_t last = line.find_last_not_of("\r\n ");
    return last == std::string::npos ? std::string() : line.substr(0, last + 1);
}

// The lines of `content` that end with a line feed, without it.
std::vector<std::string> endedLines(const std::string& content)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(content.substr(start, end - start));
    return lines;
}

}  // namespace

std::string dwordText(std::uint32_t value)
{
    char text[11];
    std::snprintf(text, sizeof text, "0x%8.8X", static_cast<unsigned>(value));
    return text;
}

bool isStorableName(const std::string& name)
{
    return name.find_first_of("\n=") == std::string::npos && (name.empty() || name[0] != '[');
}

IniDocument::IniDocument(const std::string& content)
{
    for (std::string& line : endedLines(content))
        if (stripped(line) != kEndLine)
            m_lines.push_back(std::move(line));
}

bool IniDocument::isComplete(const std::string& content)
{
    for (const std::string& line : endedLines(content))
        if (stripped(line) == kEndLine)
            return true;
    return false;
}

void IniDocument::set(const std::string& section, const std::string& name, const std::string& value)
{
    std::size_t sectionEnd;
    const std::vector<std::size_t> found = find(section, name, sectionEnd);
    const std::string line = name + "=" + value;
    if (!found.empty()) {
        // The first occurrence takes the value; later ones, which would win on reading, go.
        m_lines[found.front()] = line;
        for (std::size_t i = found.size() - 1; i > 0; --i)
            m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(found[i]));
    } else if (sectionEnd == std::string::npos) {
        m_lines.push_back("[" + section + "]");
        m_lines.push_back(line);
    } else {
        m_lines.insert(m_lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), line);
    }
}

void IniDocument::remove(const std::string& section, const std::string& name)
{
    std::size_t sectionEnd;
    const std::vector<std::size_t> found = find(section, name, sectionEnd);
    for (auto at = found.rbegin(); at != found.rend(); ++at)
        m_lines.erase(m_lines.begin() + static_cast<std::ptrdiff_t>(*at));
}

std::optional<std::string> IniDocument::value(const std::string& section, const std::string& name) const
{
    std::size_t sectionEnd;
    const std::vector<std::size_t> found = find(section, name, sectionEnd);
    if (found.empty())
        return std::nullopt;
    const std::string line = stripped(m_lines[found.back()]);
    return line.substr(line.find('=') + 1);
}

std::string IniDocument::text() const
{
    std::string text;
    for (const std::string& line : m_lines)
        text += line + "\n";
    return text + kEndLine + "\n";
}

// The indices of the value lines of `name` in `section`, in file order; `sectionEnd` becomes
// the index after the last non-empty line of the section's last block, or npos when the
// document has no such section. A section line names the text between its first and its
// last character, and a value line's name is the text before its first "=".
std::vector<std::size_t> IniDocument::find(const std::string& section, const std::string& name,
                                           std::size_t& sectionEnd) const
{
    const std::string wanted = lowerCase(name);
    std::vector<std::size_t> found;
    std::string current;
    sectionEnd = std::string::npos;
    for (std::size_t i = 0; i < m_lines.size(); ++i) {
        const std::string line = stripped(m_lines[i]);
        if (line.empty())
            continue;
        if (line[0] == '[') {
            current = lowerCase(line.size() < 2 ? std::string() : line.substr(1, line.size() - 2));
            if (current == section)
                sectionEnd = i + 1;
            continue;
        }
        if (current != section)
            continue;
        sectionEnd = i + 1;
        const std::size_t equals = line.find('=');
        if (equals != std::string::npos && lowerCase(line.substr(0, equals)) == wanted)
            found.push_back(i);
    }
    return found;
}

}  // namespace kwvirpwu
