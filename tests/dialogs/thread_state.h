#pragma once
// What this process's threads are doing, read from /proc: a test can wait until
// a server thread is blocked on the directory lock instead of guessing a time.

#include <string>
#include <sys/types.h>
#include <vector>

namespace postbox::testing {

// Kernel ids of the threads of this process that carry the name.
std::vector<pid_t> threadsNamed(const std::string& name);
// How many of the threads sit in a futex wait (a lock or a condition).
int countWaitingOnFutex(const std::vector<pid_t>& threads);
// The calling thread's kernel id.
pid_t currentThreadId();

// Threads started while it lives carry the name, as a new thread takes the
// name of the thread that starts it.
class ThreadNameScope {
public:
    explicit ThreadNameScope(const char* name);
    ~ThreadNameScope();
    ThreadNameScope(const ThreadNameScope&) = delete;
    ThreadNameScope& operator=(const ThreadNameScope&) = delete;

private:
    char saved_[16] = {};
};

}  // namespace postbox::testing
