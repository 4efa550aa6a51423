// The load client for one large POP3 retrieval, compiled so that reading 100 MiB
// off the socket is not what the figure measures:
//   pop3_retr PORT USER N
// logs in to 127.0.0.1:PORT as USER (any password), sends RETR N, reads the
// reply up to its end-of-data line, sends QUIT and prints the octets the status
// line announced and the seconds from RETR to the end of the data.

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "pop3_retr: %s%s%s\n", what.c_str(), errno ? ": " : "", errno ? std::strerror(errno) : "");
    std::exit(1);
}

double seconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

class Connection {
public:
    explicit Connection(int port) : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), buffer_(1 << 20)
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        if (socket_ < 0 || ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            fail("connect");
        const int one = 1;
        ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { ::close(socket_); }

    void send(const std::string& text)
    {
        if (::send(socket_, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size()))
            fail("send");
    }

    // The next line; exits unless it begins with "+OK".
    std::string okLine()
    {
        for (;;) {
            const auto end = pending_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 2);
                if (line.compare(0, 3, "+OK") != 0) {
                    errno = 0;
                    fail("refused: " + line);
                }
                return line;
            }
            const ssize_t n = ::recv(socket_, buffer_.data(), buffer_.size(), 0);
            if (n <= 0)
                fail("the server closed the connection");
            pending_.append(buffer_.data(), static_cast<std::size_t>(n));
        }
    }

    // Reads and drops count bytes.
    void skip(std::uint64_t count)
    {
        const std::uint64_t taken = std::min<std::uint64_t>(count, pending_.size());
        pending_.erase(0, taken);
        count -= taken;
        while (count > 0) {
            const ssize_t n = ::recv(socket_, buffer_.data(), std::min<std::uint64_t>(count, buffer_.size()), 0);
            if (n <= 0)
                fail("the server closed the connection");
            count -= static_cast<std::uint64_t>(n);
        }
    }

private:
    int socket_;
    std::vector<char> buffer_;
    std::string pending_;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: pop3_retr PORT USER N\n");
        return 2;
    }
    Connection connection(std::atoi(argv[1]));
    connection.okLine();
    connection.send(std::string("USER ") + argv[2] + "\r\n");
    connection.okLine();
    connection.send("PASS x\r\n");
    connection.okLine();
    const double started = seconds();
    connection.send(std::string("RETR ") + argv[3] + "\r\n");
    const std::string status = connection.okLine();
    const std::uint64_t octets = std::strtoull(status.c_str() + 3, nullptr, 10);
    connection.skip(octets + 3);  // the stored bytes, then CR LF . CR LF less the CR LF counted in octets
    const double elapsed = seconds() - started;
    connection.send("QUIT\r\n");
    connection.okLine();
    std::printf("%llu %.6f\n", static_cast<unsigned long long>(octets), elapsed);
    return 0;
}
