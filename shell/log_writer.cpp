#include "shell/log_writer.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace postbox {

bool writeLogLine(int fd, std::string_view line)
{
    std::string out;
    out.reserve(line.size() + 1);
    out.append(line);
    out += '\n';
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::write(fd, out.data() + done, out.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string droppedLinesNotice(std::uint64_t count)
{
    return std::to_string(count) + " log lines were dropped: standard output did not take them";
}

LogWriter::LogWriter(int fd, std::size_t capacity) : state_(std::make_shared<State>())
{
    state_->fd = fd;
    state_->capacity = capacity > 0 ? capacity : 1;
    thread_ = std::thread(run, state_);
}

LogWriter::~LogWriter()
{
    std::unique_lock lock(state_->mutex);
    if (state_->dropped > 0) {
        state_->queue.push_back(droppedLinesNotice(state_->dropped));
        state_->dropped = 0;
    }
    state_->stopping = true;
    state_->changed.notify_all();
    const bool finished =
        state_->changed.wait_for(lock, std::chrono::seconds(2), [this] { return state_->finished; });
    lock.unlock();
    if (finished)
        thread_.join();
    else
        thread_.detach();  // stuck in a write: it holds its own share of the state
}

void LogWriter::write(std::string line)
{
    std::lock_guard lock(state_->mutex);
    if (state_->queue.size() >= state_->capacity) {
        ++state_->dropped;
        return;
    }
    // The notice takes the place of the lines it counts, so it may go one over the capacity.
    if (state_->dropped > 0) {
        state_->queue.push_back(droppedLinesNotice(state_->dropped));
        state_->dropped = 0;
    }
    state_->queue.push_back(std::move(line));
    state_->changed.notify_all();
}

void LogWriter::run(const std::shared_ptr<State>& state)
{
    bool outputGone = false;
    std::unique_lock lock(state->mutex);
    for (;;) {
        state->changed.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        if (state->queue.empty())
            break;  // stopping, and all written
        // One at a time: a line being written is the only one held beyond the queue.
        std::string line = std::move(state->queue.front());
        state->queue.pop_front();
        lock.unlock();
        outputGone = outputGone || !writeLogLine(state->fd, line);
        lock.lock();
    }
    state->finished = true;
    state->changed.notify_all();
}

}  // namespace postbox
