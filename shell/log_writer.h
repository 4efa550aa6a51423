#pragma once
// Log lines on their way to standard output. A reader that stalls (a full
// pipe, a terminal after Ctrl-S) must hold up nothing else: the lines wait in
// a bounded queue that a thread of its own writes out; whoever logs never
// waits for the output. When the queue is full, lines are counted instead of
// kept, and one line says how many went missing, in their place.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace postbox {

// Writes one log line and its line end to fd, waiting as long as the output
// takes; false when the output is gone. The one place a line is written.
bool writeLogLine(int fd, std::string_view line);

// The line that stands for lines dropped from a full queue.
std::string droppedLinesNotice(std::uint64_t count);

class LogWriter {
public:
    static constexpr std::size_t kDefaultCapacity = 10000;  // lines

    explicit LogWriter(int fd, std::size_t capacity = kDefaultCapacity);
    // Writes out what is queued while the output takes it, for at most a
    // couple of seconds; an output that has stalled is left behind.
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues the line, or counts it when the queue is full; never waits for the output.
    void write(std::string line);

private:
    // Shared with the thread, which may outlive the writer while stuck in a write.
    struct State {
        int fd;
        std::size_t capacity;
        std::mutex mutex;
        std::condition_variable changed;
        std::deque<std::string> queue;
        std::uint64_t dropped = 0;  // since the last notice
        bool stopping = false;
        bool finished = false;
    };
    static void run(const std::shared_ptr<State>& state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

}  // namespace postbox
