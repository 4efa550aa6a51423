/*
 * One thread accepts a client, talks to it until the dialogue ends and then takes the next, while
 * further clients wait in the listen queue. Both of its loops poll in steps of 50 ms, which is how
 * they notice the stop flag set by the destructor. The passwords pass from that thread to the
 * test's under a mutex.
 */
#pragma once
// A POP3 provider on 127.0.0.1 that refuses every password it is given, one
// connection at a time, for the tests of what a refused login does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace postbox::testing {

// Keeps the passwords it was given, in order.
class RefusingPop3 {
public:
    static constexpr const char* kRefusal = "-ERR [AUTH] Authentication failed.";

    RefusingPop3()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener_, 4);
        // No port was set before the bind, so the system chose one and it has to be read back.
        socklen_t size = sizeof address;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        // The socket already listens, so a client can connect before this thread first polls.
        thread_ = std::thread([this] { serve(); });
    }
    ~RefusingPop3()
    {
        // Set before the join, which would otherwise never return; the listener is closed last
        // because the thread polls it.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    RefusingPop3(const RefusingPop3&) = delete;
    RefusingPop3& operator=(const RefusingPop3&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "pop3://127.0.0.1:" + std::to_string(port_) + "?tls=none"; }
    std::vector<std::string> passwords() const
    {
        std::lock_guard lock(mutex_);
        return passwords_;
    }

private:
    void serve()
    {
        while (!stop_) {
            pollfd fd{listener_, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0)
                continue;
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection >= 0) {
                converse(connection);
                ::close(connection);
            }
        }
    }
    void converse(int connection)
    {
        // True when the whole line went out. MSG_NOSIGNAL turns a vanished peer into a failed send
        // instead of a SIGPIPE that would end the test process.
        auto say = [connection](const std::string& line) {
            const std::string out = line + "\r\n";
            return ::send(connection, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
        };
        say("+OK ready");
        std::string line;
        char c = 0;
        while (!stop_) {
            pollfd fd{connection, POLLIN, 0};
            if (::poll(&fd, 1, 50) <= 0)
                continue;
            if (::recv(connection, &c, 1, 0) != 1)
                return;
            if (c != '\n') {
                line += c;
                continue;
            }
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // "PASS secret" gives the verb "PASS" and, from index 5, the password "secret". The
            // match is case-sensitive.
            const std::string verb = line.substr(0, 4);
            if (verb == "PASS") {
                std::lock_guard lock(mutex_);
                passwords_.push_back(line.substr(5));
            }
            // The password is stored before the refusal goes out, so a test that has seen the
            // refusal finds it in passwords(). The dialogue goes on after a refusal, and QUIT gets
            // its +OK before the connection ends.
            if (!say(verb == "CAPA" ? "-ERR no capabilities" : verb == "PASS" ? kRefusal : "+OK") || verb == "QUIT")
                return;
            line.clear();
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    // Mutable so that the const passwords() can lock it.
    mutable std::mutex mutex_;
    std::vector<std::string> passwords_;
    std::thread thread_;
};

}  // namespace postbox::testing
