#pragma once
// Shared pieces of the fuzz targets: a private scratch folder for the whole
// process, a connected socket pair, and a peer thread that plays the client.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/file.h"

namespace postbox::fuzz {

[[noreturn]] inline void failCheck(const char* what, const char* file, int line)
{
    std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, file, line);
    std::abort();
}

// An invariant of the code under test; a violation aborts, so libFuzzer keeps the input.
#define FUZZ_CHECK(condition)                                                    \
    do {                                                                         \
        if (!(condition))                                                        \
            ::postbox::fuzz::failCheck(#condition, __FILE__, __LINE__);          \
    } while (0)

// One folder per process, on tmpfs where there is one (the store syncs a lot),
// removed when the process ends normally.
class ScratchFolder {
public:
    static const std::string& path()
    {
        static ScratchFolder folder;
        return folder.path_;
    }
    static std::string file(const std::string& name) { return path() + "/" + name; }

    // Removes every file in a sub-folder of the scratch folder, keeping the sub-folder.
    static void emptyFolder(const std::string& folder)
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
            std::filesystem::remove_all(entry.path(), ignored);
    }

private:
    ScratchFolder()
    {
        const char* base = std::getenv("POSTBOX_FUZZ_TMP");
        std::string root = base && *base ? base : (::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        std::string pattern = root + "/postbox-fuzz-XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = buffer.data();
    }
    ~ScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string path_;
};

// Both ends of a local stream connection; closed on destruction.
struct SocketPair {
    int server = -1;
    int client = -1;
    SocketPair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
            std::perror("socketpair");
            std::abort();
        }
        server = fds[0];
        client = fds[1];
        const int size = 1 << 20;  // as much as the system grants
        for (int fd : fds) {
            ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
    }
    ~SocketPair()
    {
        closeServer();
        if (client >= 0)
            ::close(client);
    }
    void closeServer()
    {
        if (server >= 0)
            ::close(server);
        server = -1;
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
};

// The client side of a dialogue: writes the input, then half-closes, while it
// reads every reply, so that the server never blocks on a send. Ends when the
// server closes its end.
class ClientPeer {
public:
    ClientPeer(int fd, std::string_view input) : fd_(fd), input_(input) { thread_ = std::thread([this] { run(); }); }
    ~ClientPeer() { join(); }
    ClientPeer(const ClientPeer&) = delete;
    ClientPeer& operator=(const ClientPeer&) = delete;

    // Waits for the thread; call after the server end has been closed.
    void join()
    {
        if (thread_.joinable())
            thread_.join();
    }
    const std::string& replies() const { return replies_; }

private:
    void run()
    {
        std::size_t sent = 0;
        bool writing = true;
        if (input_.empty()) {
            ::shutdown(fd_, SHUT_WR);
            writing = false;
        }
        char buffer[16384];
        for (;;) {
            pollfd p{fd_, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
                ssize_t n = ::send(fd_, input_.data() + sent, input_.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n > 0)
                    sent += static_cast<std::size_t>(n);
                if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == input_.size()) {
                    ::shutdown(fd_, SHUT_WR);
                    writing = false;
                }
            }
            if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
                ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
                if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
                    return;  // the server closed its end
                if (n > 0)
                    replies_.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }

    int fd_;
    std::string_view input_;
    std::string replies_;
    std::thread thread_;
};

// The whole content of a file.
inline std::string readWholeFile(const std::string& path)
{
    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(path, FileAccess::Read, FileShare::ReadWrite, error);
    FUZZ_CHECK(file.has_value());
    std::string data;
    char buffer[4096];
    while (std::size_t n = file->read(buffer, sizeof buffer))
        data.append(buffer, n);
    return data;
}

}  // namespace postbox::fuzz
