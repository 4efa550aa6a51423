#pragma once
// Mail files: one per received message, named by a hexadecimal counter plus ".pof".

#include <cstdint>
#include <optional>
#include <string>

#include "platform/file.h"

namespace postbox {

// The mail file name for a counter value: upper-case hexadecimal without leading zeros, ".pof".
std::string mailFileName(std::uint32_t counter);

// Creates the next free mail file in mailboxPath and leaves it open for writing
// in file: the counter's name is created exclusively, and only when it is taken
// does the next one get tried. Counter ends one past the name chosen (it wraps
// after FFFFFFFF). Any other failure ends the probe at once, the counter left at
// the name that failed. Returns the path, or an empty text when no file could be
// created. Called with the directory lock held.
std::string createMailFile(const std::string& mailboxPath, std::uint32_t& counter, std::optional<File>& file);

// Appends the message for a file failure of the given kind to text.
void fileErrorText(FileErrorKind kind, std::string& text);

}  // namespace postbox
