/*
 * Turns the raw bytes of the list into entries in two stages: the bytes are cut into lines, then
 * each line is parsed on its own, with pos moving on from field to field. A line that does not
 * parse yields no entry and does not stop the ones after it.
 */
#include "setup/image_list.h"

namespace postbox::setup {

namespace {

bool isWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Takes the word up to the next space and moves past that one space.
std::optional<std::string> takeWord(const std::string& line, std::size_t& pos)
{
    const std::size_t space = line.find(' ', pos);
    // Two spaces in a row would make an empty word, so they refuse the line.
    if (space == std::string::npos || space == pos)
        return std::nullopt;
    std::string word = line.substr(pos, space - pos);
    pos = space + 1;
    return word;
}

}  // namespace

std::vector<std::string> splitImageLines(const std::string& bytes)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t cr = bytes.find('\r', start);
        if (cr == std::string::npos)
            break;
        lines.push_back(bytes.substr(start, cr - start));
        // "ab\r\ncd\r\n" sets start to 4, then to 8, its size, which ends the loop.
        start = cr + 2;
        if (start >= bytes.size())
            break;
    }
    return lines;
}

std::optional<ImageEntry> parseImageEntry(const std::string& line)
{
    if (line.find('\0') != std::string::npos)
        return std::nullopt;
    std::size_t pos = 0;
    while (pos < line.size() && isWhiteSpace(line[pos]))
        ++pos;
    auto first = takeWord(line, pos);
    if (!first)
        return std::nullopt;
    auto source = takeWord(line, pos);
    if (!source)
        return std::nullopt;
    auto target = takeWord(line, pos);
    if (!target)
        return std::nullopt;
    // The rest may hold spaces inside: "1 a b my docs " gives "my docs".
    std::size_t end = line.size();
    while (end > pos && isWhiteSpace(line[end - 1]))
        --end;
    if (end == pos)
        return std::nullopt;
    return ImageEntry{*source, *target, line.substr(pos, end - pos)};
}

std::vector<ImageEntry> parseImageList(const std::string& bytes)
{
    std::vector<ImageEntry> entries;
    for (const auto& line : splitImageLines(bytes))
        if (auto entry = parseImageEntry(line))
            entries.push_back(std::move(*entry));
    return entries;
}

}  // namespace postbox::setup
