#pragma once
// Files stored in the SZDD format of Microsoft's COMPRESS tool, expanded with
// libmspack's SZDD decompressor.

namespace postbox::setup {

// Whether the open file starts with an SZDD signature (the normal or the QBasic
// form). Reads at offset 0 without moving the file's position.
bool isSzdd(int fd);

// Expands the SZDD file open on source into target, both at their current
// positions; false on a damaged source or a failed write.
bool expandSzdd(int source, int target);

}  // namespace postbox::setup
