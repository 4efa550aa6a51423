#pragma once
#include <cstddef>
#include <string>

namespace postbox::setup {

// Writes every byte to the descriptor, going on after interruptions; false on a failed write.
bool writeAll(int fd, const char* data, std::size_t size);
inline bool writeAll(int fd, const std::string& text)
{
    return writeAll(fd, text.data(), text.size());
}

}  // namespace postbox::setup
