/*
 * Reports what readIndexLog found damaged and keeps the raw bytes of the log. keepDamagedIndexLog
 * puts each damage into words, reads the log once more and stores it under a name made from its
 * content hash. damagedIndexLogCopies finds the copies again by that same name prefix, so
 * kCopySuffix ties the two together.
 */
#include "store/index_log_damage.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

#include "platform/file.h"

namespace postbox {

namespace {

constexpr const char* kCopySuffix = ".damaged-";

std::string hex16(std::uint64_t value)
{
    // 16 digits and the terminating zero; 255 becomes 00000000000000FF.
    char text[17];
    std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
    return text;
}

std::string describe(const IndexLogDamage& damage)
{
    const std::string where = std::to_string(damage.length) + " bytes at offset " + std::to_string(damage.offset);
    switch (damage.kind) {
    case IndexLogDamage::Kind::Header:
        return "its header fails its check, so none of its " + std::to_string(damage.length) +
               " bytes are read as entries";
    case IndexLogDamage::Kind::Skipped:
        return where + " hold no whole record and are passed over, the records after them are read";
    case IndexLogDamage::Kind::Incomplete:
        return where + " at its end hold no whole record and are left out";
    }
    return where;
}

}  // namespace

std::string keepDamagedIndexLog(const std::string& logPath, const IndexLogContents& contents)
{
    std::string line = "Index log " + logPath + " is damaged: ";
    for (std::size_t i = 0; i < contents.damage.size(); ++i)
        line += (i == 0 ? "" : "; ") + describe(contents.damage[i]);
    line += "; " + std::to_string(contents.entries.size()) + " whole records read";

    std::string bytes;
    std::string error;
    FileErrorKind kind = FileErrorKind::None;
    // Read again from disk, as contents holds only the parsed entries and not the damaged bytes.
    if (auto file = File::open(logPath, FileAccess::Read, FileShare::ReadWrite, kind)) {
        try {
            char buffer[64 * 1024];
            while (const std::size_t n = file->read(buffer, sizeof buffer))
                bytes.append(buffer, n);
        } catch (const FileError& e) {
            // bytes may hold part of the log by now; a non-empty error keeps that part from being
            // stored as a copy.
            error = e.what();
        }
    } else {
        error = "it cannot be opened";
    }
    ContentHash hash;
    hash.add(bytes.data(), bytes.size());
    const std::string copy = logPath + kCopySuffix + hex16(hash.value());
    struct stat st {};
    // The same damaged log found at a later start has the same hash and so the same name, and the
    // copy already there is left alone.
    if (error.empty() && ::lstat(copy.c_str(), &st) != 0)
        replaceFile(copy, bytes, kPrivateFileMode, error);
    if (error.empty())
        line += "; a copy of it is kept as " + copy;
    else
        line += "; no copy of it could be kept (" + error + ")";
    return line + "; no mail file is set aside at this start";
}

std::vector<std::string> damagedIndexLogCopies(const std::string& logPath)
{
    std::vector<std::string> copies;
    const std::string folder = folderOf(logPath);
    // Without a slash find_last_of gives npos, and npos + 1 is 0, so the whole path is the name.
    const std::string prefix = logPath.substr(logPath.find_last_of('/') + 1) + kCopySuffix;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    // A folder that cannot be opened looks the same to the caller as one without copies.
    if (!dir)
        return copies;
    while (const dirent* item = ::readdir(dir.get())) {
        const std::string name = item->d_name;
        if (name.compare(0, prefix.size(), prefix) == 0 && name.find(".new") == std::string::npos)
            copies.push_back(joinPath(folder, name));
    }
    return copies;
}

}  // namespace postbox
