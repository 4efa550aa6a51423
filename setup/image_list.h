#pragma once
// The installation medium's file list "image.lst": one line per file to
// install, each "<word> <source> <target name> <sub-folder>".

#include <optional>
#include <string>
#include <vector>

namespace postbox::setup {

inline constexpr const char* kImageListName = "image.lst";

struct ImageEntry {
    std::string source;      // the stored file on the medium, relative to the current folder or absolute
    std::string targetName;  // the name it gets in the target folder
    std::string subFolder;   // "\" for the install folder itself, else a folder inside it
};

// Cuts the list into lines: a CR and the one byte after it end a line (a CR
// that is the last byte ends the last line); text after the last CR is no line.
std::vector<std::string> splitImageLines(const std::string& bytes);

// The four fields of a line, after its leading white space: three words each
// ended by a single space, then the sub-folder, the rest with its trailing white
// space removed. None when a field is missing or empty, or the line holds a zero byte.
std::optional<ImageEntry> parseImageEntry(const std::string& line);

// Every line that holds an entry, in file order; other lines are skipped.
std::vector<ImageEntry> parseImageList(const std::string& bytes);

}  // namespace postbox::setup
