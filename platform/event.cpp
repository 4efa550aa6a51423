/*
 * Builds two kinds of thread event on Linux eventfd counters, where a non-zero counter makes the
 * descriptor readable. Both add to the counter in set; AutoResetEvent takes the signal by reading
 * the counter back to zero, while ManualResetEvent only polls it. The descriptors are
 * non-blocking, so waiting happens in poll and a read or write returns at once.
 */
#include "platform/event.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <unistd.h>

namespace postbox {

AutoResetEvent::AutoResetEvent(bool initiallySet)
    : fd_(::eventfd(initiallySet ? 1 : 0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (fd_ < 0)
        throw std::runtime_error("eventfd failed");
}

AutoResetEvent::~AutoResetEvent()
{
    ::close(fd_);
}

void AutoResetEvent::set()
{
    std::uint64_t one = 1;
    // The counter only needs to be non-zero; a full counter is still set.
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

bool AutoResetEvent::tryConsume()
{
    // The read returns the whole counter and zeroes it, so three sets before one read count as a
    // single signal.
    std::uint64_t value = 0;
    return ::read(fd_, &value, sizeof value) == sizeof value;
}

bool AutoResetEvent::wait(std::chrono::milliseconds timeout)
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        // Readable is only a hint: another waiter may take the signal between poll and read, so
        // each round tries to consume again.
        if (tryConsume())
            return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() < 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc == 0)
            return tryConsume();
        if (rc < 0 && errno != EINTR)
            return false;
    }
}

void AutoResetEvent::wait()
{
    for (;;) {
        if (tryConsume())
            return;
        pollfd p{fd_, POLLIN, 0};
        ::poll(&p, 1, -1);
    }
}

ManualResetEvent::ManualResetEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
    if (fd_ < 0)
        throw std::runtime_error("eventfd failed");
}

ManualResetEvent::~ManualResetEvent()
{
    ::close(fd_);
}

void ManualResetEvent::set()
{
    // Nobody reads the counter, so the descriptor stays readable.
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

bool ManualResetEvent::isSet() const
{
    return wait(std::chrono::milliseconds(0));
}

bool ManualResetEvent::wait(std::chrono::milliseconds timeout) const
{
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // Past the deadline the wait is 0, not negative, which poll would take as endless. The
        // poll still runs once, which is what isSet relies on.
        int rc = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (rc > 0)
            return true;
        if (rc == 0 || errno != EINTR)
            return false;
    }
}

}  // namespace postbox
