/*
 * Looks up threads of the current process under /proc/self/task and tells which are blocked in a
 * futex call. Ids found by name are passed on to the count, and each call reads /proc afresh, so a
 * result is only a snapshot. The scope object sets the calling thread's name and restores it.
 */
#include "thread_state.h"

#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace postbox::testing {

namespace {

std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace

std::vector<pid_t> threadsNamed(const std::string& name)
{
    std::vector<pid_t> found;
    std::error_code error;
    // With the error code, a directory that can't be opened yields an empty result instead of an
    // exception.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        if (firstLine(task.path().string() + "/comm") == name)
            found.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return found;
}

int countWaitingOnFutex(const std::vector<pid_t>& threads)
{
    // The first field of .../syscall is the number of the call the thread is blocked in.
    const std::string futex = std::to_string(SYS_futex);
    int count = 0;
    for (pid_t tid : threads) {
        const std::string line = firstLine("/proc/self/task/" + std::to_string(tid) + "/syscall");
        // A running thread's line has no space, so the whole line is compared and doesn't match; a
        // thread that has ended gives an empty line.
        if (line.substr(0, line.find(' ')) == futex)
            ++count;
    }
    return count;
}

pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

ThreadNameScope::ThreadNameScope(const char* name)
{
    pthread_getname_np(pthread_self(), saved_, sizeof saved_);
    pthread_setname_np(pthread_self(), name);
}

ThreadNameScope::~ThreadNameScope()
{
    pthread_setname_np(pthread_self(), saved_);
}

}  // namespace postbox::testing
