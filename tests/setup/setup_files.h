/*
 * Writes and reads whole files as raw bytes, and tells whether a path exists.
 */
#pragma once
// Small file helpers for the setup tests.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace postbox::setup::testing {

inline void writeFile(const std::string& path, const std::string& bytes)
{
    // An ofstream creates the file but not its folders.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline bool exists(const std::string& path)
{
    // symlink_status does not follow links, so a dangling link counts as existing.
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

}  // namespace postbox::setup::testing
