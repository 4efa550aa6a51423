// The limits the SMTP load figures are measured against: the same durable work
// as a delivery, done by the plainest compiled loop, so that a ratio measures
// the gateway and not an interpreter.
//
//   smtp_limits durable FOLDER together|serial
//       Reads counts from standard input, one a line; for each, makes that many
//       deliveries and prints the seconds they took. A delivery: create the
//       next numbered 4 KiB file exclusively, write it, append a 60-byte record
//       to one log file, then make the file's data, the log record and the
//       folder entry durable (fdatasync, fdatasync, fsync): issued at once from
//       three threads ("together"), or one after the other ("serial").
//   smtp_limits client PORT
//       The load client for many small messages, compiled so that it is not
//       what the figures measure: connects to 127.0.0.1:PORT, says HELO, then
//       reads counts from standard input like "durable" and delivers that many
//       4 KiB messages (MAIL, RCPT, DATA sent together; the data; each reply
//       checked), printing the seconds each count took. End of input: QUIT.
//   smtp_limits receive FILE
//       Listens on 127.0.0.1 (prints the port), takes one connection, writes
//       what arrives into FILE until the peer shuts down its side, fsyncs the
//       file and answers "OK".

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <iostream>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what)
{
    std::fprintf(stderr, "smtp_limits: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

double seconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("write");
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Runs jobs on helper threads that stay between rounds; run() returns when all are done.
class Together {
public:
    explicit Together(std::size_t helpers)
    {
        for (std::size_t i = 0; i < helpers; ++i)
            threads_.emplace_back([this, i] { work(i); });
    }
    ~Together()
    {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            ++round_;
        }
        start_.notify_all();
        for (auto& t : threads_)
            t.join();
    }
    // jobs[0] runs here, jobs[i] on helper i - 1.
    void run(const std::vector<std::function<void()>>& jobs)
    {
        {
            std::lock_guard lock(mutex_);
            jobs_ = &jobs;
            left_ = threads_.size();
            ++round_;
        }
        start_.notify_all();
        jobs[0]();
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return left_ == 0; });
    }

private:
    void work(std::size_t index)
    {
        std::uint64_t seen = 0;
        for (;;) {
            const std::vector<std::function<void()>>* jobs = nullptr;
            {
                std::unique_lock lock(mutex_);
                start_.wait(lock, [&] { return round_ != seen; });
                seen = round_;
                if (stop_)
                    return;
                jobs = jobs_;
            }
            (*jobs)[index + 1]();
            std::lock_guard lock(mutex_);
            if (--left_ == 0)
                done_.notify_all();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable start_, done_;
    const std::vector<std::function<void()>>* jobs_ = nullptr;
    std::size_t left_ = 0;
    std::uint64_t round_ = 0;
    bool stop_ = false;
};

int durable(const std::string& folder, bool together)
{
    const std::string data(4096, 'x');
    const std::string record(60, 'r');
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int log = ::open((folder + "/index.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (dir < 0 || log < 0)
        fail("open " + folder);
    Together helpers(2);
    unsigned counter = 0;
    int file = -1;
    const std::vector<std::function<void()>> syncs = {
        [&] { if (::fdatasync(file) != 0) fail("fdatasync"); },
        [&] { if (::fdatasync(log) != 0) fail("fdatasync log"); },
        [&] { if (::fsync(dir) != 0) fail("fsync folder"); },
    };
    std::string line;
    while (std::getline(std::cin, line)) {
        const long count = std::strtol(line.c_str(), nullptr, 10);
        const double started = seconds();
        for (long i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "/%X.pof", ++counter);
            file = ::open((folder + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (file < 0)
                fail(std::string("create ") + name);
            writeAll(file, data.data(), data.size());
            writeAll(log, record.data(), record.size());
            if (together) {
                helpers.run(syncs);
            } else {
                for (const auto& sync : syncs)
                    sync();
            }
            ::close(file);
        }
        std::printf("%.6f\n", seconds() - started);
        std::fflush(stdout);
    }
    return 0;
}

// Replies from the server, one line at a time.
class ReplyReader {
public:
    explicit ReplyReader(int socket) : socket_(socket) {}
    // The next reply line; exits when it does not begin with code.
    void expect(const char* code)
    {
        std::size_t end;
        while ((end = buffer_.find("\r\n")) == std::string::npos) {
            char chunk[4096];
            const ssize_t n = ::recv(socket_, chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                fail("the server closed the connection");
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
        if (buffer_.compare(0, std::strlen(code), code) != 0) {
            errno = 0;
            fail("expected " + std::string(code) + ", got " + buffer_.substr(0, end));
        }
        buffer_.erase(0, end + 2);
    }

private:
    int socket_;
    std::string buffer_;
};

int client(int port)
{
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (socket < 0 || ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fail("connect");
    const int one = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ReplyReader replies(socket);
    replies.expect("220");
    const std::string helo = "HELO bench\r\n";
    writeAll(socket, helo.data(), helo.size());
    replies.expect("250");
    const std::string envelope = "MAIL FROM:<load@bench.example>\r\nRCPT TO:<anyone@bench.example>\r\nDATA\r\n";
    // 4 KiB of CR LF lines, none beginning with a period, then the end of the data.
    std::string body;
    for (int n = 0; body.size() < 4096; ++n) {
        char line[96];
        std::snprintf(line, sizeof line, "%07d %070d\r\n", n, 0);
        body += line;
    }
    body.resize(4094);
    body += "\r\n.\r\n";
    std::printf("ready\n");
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
        const long count = std::strtol(line.c_str(), nullptr, 10);
        const double started = seconds();
        for (long i = 0; i < count; ++i) {
            writeAll(socket, envelope.data(), envelope.size());
            replies.expect("250");
            replies.expect("250");
            replies.expect("354");
            writeAll(socket, body.data(), body.size());
            replies.expect("250");
        }
        std::printf("%.6f\n", seconds() - started);
        std::fflush(stdout);
    }
    const std::string quit = "QUIT\r\n";
    writeAll(socket, quit.data(), quit.size());
    replies.expect("221");
    ::close(socket);
    return 0;
}

int receive(const std::string& path)
{
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (server < 0 || ::bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(server, 1) != 0 || ::getsockname(server, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("listen");
    std::printf("%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    const int connection = ::accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (connection < 0 || out < 0)
        fail("accept or create");
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::recv(connection, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("recv");
        if (n == 0)
            break;
        writeAll(out, buffer.data(), static_cast<std::size_t>(n));
    }
    if (::fsync(out) != 0)
        fail("fsync");
    writeAll(connection, "OK", 2);
    ::close(out);
    ::close(connection);
    ::close(server);
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "durable" && (args[2] == "together" || args[2] == "serial"))
        return durable(args[1], args[2] == "together");
    if (args.size() == 2 && args[0] == "client")
        return client(std::atoi(args[1].c_str()));
    if (args.size() == 2 && args[0] == "receive")
        return receive(args[1]);
    std::fprintf(stderr, "usage: smtp_limits durable FOLDER together|serial | client PORT | receive FILE\n");
    return 2;
}
