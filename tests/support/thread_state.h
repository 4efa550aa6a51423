#pragma once
// What this process's threads are doing, read from /proc: a test can wait until
// a server thread is blocked on the directory lock instead of guessing a time.

#include <pthread.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace postbox::testing {

namespace detail {

inline std::string firstLine(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

}  // namespace detail

// Kernel ids of the threads of this process that carry the name.
inline std::vector<pid_t> threadsNamed(const std::string& name)
{
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        if (detail::firstLine(task.path().string() + "/comm") == name)
            found.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return found;
}

// How many of the threads sit in a futex wait (a lock or a condition).
inline int countWaitingOnFutex(const std::vector<pid_t>& threads)
{
    // The first field of .../syscall is the number of the call the thread is blocked in.
    const std::string futex = std::to_string(SYS_futex);
    int count = 0;
    for (pid_t tid : threads) {
        const std::string line = detail::firstLine("/proc/self/task/" + std::to_string(tid) + "/syscall");
        if (line.substr(0, line.find(' ')) == futex)
            ++count;
    }
    return count;
}

// The calling thread's kernel id.
inline pid_t currentThreadId()
{
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Threads started while it lives carry the name, as a new thread takes the
// name of the thread that starts it.
class ThreadNameScope {
public:
    explicit ThreadNameScope(const char* name)
    {
        pthread_getname_np(pthread_self(), saved_, sizeof saved_);
        pthread_setname_np(pthread_self(), name);
    }
    ~ThreadNameScope() { pthread_setname_np(pthread_self(), saved_); }
    ThreadNameScope(const ThreadNameScope&) = delete;
    ThreadNameScope& operator=(const ThreadNameScope&) = delete;

private:
    char saved_[16] = {};
};

}  // namespace postbox::testing
