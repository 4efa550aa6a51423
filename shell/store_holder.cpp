/*
 * Finds which process holds a flock on a given file and what that process is doing. The file's
 * device and inode are matched against /proc/locks, the pid found there leads to the process's
 * arguments, and these go through postbox's own command line parser to tell a gateway from a
 * subcommand. A file that cannot be examined, or has no matching lock, gives a holder of kind
 * Unknown with an empty pid.
 */
#include "shell/store_holder.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "shell/options.h"

namespace postbox {

namespace {

// The arguments of a process, as it was started.
std::vector<std::string> argumentsOf(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    std::size_t at = 0;
    while (at < bytes.size()) {
        // Each argument ends in a NUL, so "postbox\0--headless\0" gives two words, and an empty
        // argument is kept as an empty word.
        const auto end = bytes.find('\0', at);
        words.push_back(bytes.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? bytes.size() : end + 1;
    }
    return words;
}

// Takes the words by value because the parser wants a writable argv, whose pointers lead into
// these strings.
StoreHolder::Kind kindOf(std::vector<std::string> words)
{
    if (words.empty())
        return StoreHolder::Kind::Unknown;
    const std::string& program = words.front();
    // Without a slash find_last_of gives npos, and npos + 1 wraps to 0, so a bare name is compared
    // whole.
    if (program.substr(program.find_last_of('/') + 1) != "postbox")
        return StoreHolder::Kind::Other;
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    std::string error;
    const auto commandLine = parseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
    if (!commandLine)
        return StoreHolder::Kind::Other;
    return commandLine->mode == CommandLine::Mode::Admin ? StoreHolder::Kind::Subcommand
                                                         : StoreHolder::Kind::Gateway;
}

}  // namespace

std::string StoreHolder::describe() const
{
    if (pid.empty())
        return "another process";
    return "process " + pid + (command.empty() ? "" : " (" + command + ")");
}

StoreHolder storeHolder(const std::string& storePath)
{
    StoreHolder holder;
    struct stat st {};
    if (::stat(storePath.c_str(), &st) != 0)
        return holder;
    // A line of /proc/locks: "1: FLOCK  ADVISORY  WRITE 1234 08:01:56789 0 EOF".
    char inode[64];
    // Must match the kernel's spelling: device numbers in hex with at least two digits, inode in
    // decimal, so device 8:1 with inode 56789 gives "08:01:56789".
    std::snprintf(inode, sizeof inode, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, where;
        if (!(fields >> number >> kind) || kind == "->")
            continue;  // one waiting for the lock
        if (!(fields >> mode >> access >> pid >> where) || kind != "FLOCK" || where != inode)
            continue;
        const auto words = argumentsOf(pid);
        holder.pid = pid;
        holder.kind = kindOf(words);
        for (const auto& word : words)
            holder.command += (holder.command.empty() ? "" : " ") + word;
        // The arguments may be unreadable or the process gone, but a lock was found, so Unknown
        // stays reserved for no holder.
        if (holder.kind == StoreHolder::Kind::Unknown)
            holder.kind = StoreHolder::Kind::Other;
        return holder;
    }
    return holder;
}

}  // namespace postbox
