#pragma once
// A private temporary folder for one test, removed with everything in it. It is
// also the current folder while it lives, since the automatic default postbox
// keeps its index file in the current folder.

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>

#include <stdlib.h>

namespace postbox::testing {

// A folder private to one test, and the current folder while it lives.
class TempFolder {
public:
    TempFolder() : previous_(std::filesystem::current_path())
    {
        char pattern[] = "/tmp/postbox-test-XXXXXX";
        if (::mkdtemp(pattern) == nullptr)
            throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(pattern).string();
        std::filesystem::current_path(path_);
    }
    ~TempFolder()
    {
        std::error_code ignored;
        std::filesystem::current_path(previous_, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    // Names of everything in the folder.
    std::set<std::string> names() const
    {
        std::set<std::string> out;
        for (const auto& e : std::filesystem::directory_iterator(path_))
            out.insert(e.path().filename().string());
        return out;
    }

private:
    std::filesystem::path previous_;
    std::string path_;
};

}  // namespace postbox::testing
