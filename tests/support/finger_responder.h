#pragma once
// A finger server on 127.0.0.1 for the window and dialog tests. Every
// connection gets its own thread, so requests that overlap would be seen
// overlapping: it reads the query line, keeps the connection for the hold
// given, answers one line and closes.
// It counts the requests finished and the most that were open at once.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace postbox::testing {

class FingerResponder {
public:
    explicit FingerResponder(std::chrono::milliseconds hold = std::chrono::milliseconds(0)) : hold_(hold)
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 8);
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~FingerResponder()
    {
        stop_ = true;
        acceptor_.join();
        for (auto& handler : handlers_)
            handler.join();
        ::close(listener_);
    }
    FingerResponder(const FingerResponder&) = delete;
    FingerResponder& operator=(const FingerResponder&) = delete;

    std::uint16_t port() const { return port_; }
    int finished() const { return finished_.load(); }
    int mostOpenAtOnce() const { return mostOpen_.load(); }
    std::vector<std::string> queries() const
    {
        std::lock_guard lock(mutex_);
        return queries_;
    }

private:
    void acceptLoop()
    {
        while (!stop_) {
            pollfd fd{listener_, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0)
                continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0)
                continue;
            const int open = ++open_;
            for (int most = mostOpen_.load(); open > most && !mostOpen_.compare_exchange_weak(most, open);) {
            }
            handlers_.emplace_back([this, connection] { serve(connection); });
        }
    }

    void serve(int connection)
    {
        std::string query;
        char c = 0;
        while (query.size() < 512 && ::recv(connection, &c, 1, 0) == 1) {
            query += c;
            if (query.size() >= 2 && query.compare(query.size() - 2, 2, "\r\n") == 0)
                break;
        }
        {
            std::lock_guard lock(mutex_);
            queries_.push_back(query);
        }
        // Long enough for a second request that did not wait its turn to show up.
        std::this_thread::sleep_for(hold_);
        const std::string answer = "request answered\r\n";
        ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
        --open_;
        ::close(connection);
        ++finished_;
    }

    std::chrono::milliseconds hold_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> open_{0};
    std::atomic<int> mostOpen_{0};
    std::atomic<int> finished_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> queries_;
    std::thread acceptor_;
    std::list<std::thread> handlers_;  // only the acceptor adds, only the destructor joins
};

}  // namespace postbox::testing
