#pragma once
// The three file steps of installing one file: create the target, open the
// source, copy (expanding an SZDD source, any other byte for byte).

#include <optional>
#include <string>

#include "setup/unique_fd.h"

namespace postbox::setup {

// Creates or truncates the target for writing, with no other opener sharing
// it. A file another program holds a lock on, or a program that is running
// (the kernel refuses to write a busy executable), cannot be created, and is
// left as it was.
std::optional<UniqueFd> createTarget(const std::string& path);

// Opens a source for reading; a source another program holds exclusively
// cannot be opened.
std::optional<UniqueFd> openSource(const std::string& path);

// Copies the whole source into the target, expanding it when it is stored in
// the SZDD format; a target whose source is executable becomes executable too.
// False on any read or write failure.
bool copyInstallFile(int source, int target);

}  // namespace postbox::setup
