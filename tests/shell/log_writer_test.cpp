#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "shell/log_writer.h"

using namespace postbox;
using namespace std::chrono_literals;

namespace {

// As the program does: a write to a pipe nobody reads fails instead.
const bool kSigpipeIgnored = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();

// A pipe whose reader the test drives: nothing is read until drain().
// (Its size is a hint: lines that must stall are made larger than any pipe.)
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe()
    {
        if (::pipe2(fds, O_CLOEXEC) != 0)
            std::abort();
        ::fcntl(fds[1], F_SETPIPE_SZ, 4096);  // the smallest: a stall comes soon
    }
    ~Pipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    int writeEnd() const { return fds[1]; }
    void closeWriteEnd()
    {
        ::close(fds[1]);
        fds[1] = -1;
    }
    // Everything written up to the write end's close.
    std::string drain()
    {
        std::string all;
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            all.append(buffer, static_cast<std::size_t>(n));
        return all;
    }
};

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The count a dropped-lines notice gives, if the line is one.
std::optional<unsigned long> droppedCount(const std::string& line)
{
    const std::string tail = droppedLinesNotice(0).substr(1);
    if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return std::nullopt;
    return std::stoul(line.substr(0, line.size() - tail.size()));
}

// Checks the output of kLines lines "line N <padding>" (and any lines after
// them, given as tail): runs of lines in order, and between two runs, or after
// the last, a notice that counts exactly the lines missing there. Returns the
// number of notices.
unsigned long checkAccounting(const std::vector<std::string>& lines, long total, const std::string& padding,
                              std::size_t tail)
{
    long expected = 0;
    unsigned long notices = 0;
    for (std::size_t i = 0; i + tail < lines.size(); ++i) {
        if (auto count = droppedCount(lines[i])) {
            ++notices;
            EXPECT_GT(*count, 0u);
            expected += static_cast<long>(*count);
            continue;
        }
        EXPECT_EQ(lines[i], "line " + std::to_string(expected) + " " + padding) << "line " << i;
        ++expected;
    }
    EXPECT_EQ(expected, total) << "every line is written or counted";
    return notices;
}

}  // namespace

TEST(LogWriter, AStalledOutputHoldsUpNoWriterAndTheDroppedLinesAreCountedInTheirPlace)
{
    constexpr int kLines = 2000;
    Pipe pipe;
    std::optional<LogWriter> writer(std::in_place, pipe.writeEnd(), 16);
    const std::string padding(90, 'p');
    // Far more than the pipe and the queue hold, with nobody reading: each write returns.
    auto writes = std::async(std::launch::async, [&] {
        for (int i = 0; i < kLines; ++i)
            writer->write("line " + std::to_string(i) + " " + padding);
    });
    ASSERT_EQ(writes.wait_for(60s), std::future_status::ready) << "a write waited for the output";
    writes.get();

    std::thread reader;
    std::string output;
    reader = std::thread([&] { output = pipe.drain(); });
    writer->write("line " + std::to_string(kLines) + " " + padding);  // counted too, if the queue is still full
    writer.reset();  // writes out what is queued: the reader takes it
    pipe.closeWriteEnd();
    reader.join();

    const auto lines = linesOf(output);
    ASSERT_FALSE(lines.empty());
    EXPECT_GE(checkAccounting(lines, kLines + 1, padding, 0), 1u);
    EXPECT_LT(lines.size(), 200u) << "the queue is bounded";
}

TEST(LogWriter, LinesDroppedLastAreCountedAtTheEnd)
{
    constexpr int kLines = 50;
    Pipe pipe;
    std::optional<LogWriter> writer(std::in_place, pipe.writeEnd(), 1);
    const std::string padding(8192, 'b');  // more than the pipe holds: the first line taken stalls the thread
    for (int i = 0; i < kLines; ++i)
        writer->write("line " + std::to_string(i) + " " + padding);
    std::string output;
    std::thread reader([&] { output = pipe.drain(); });
    writer.reset();
    pipe.closeWriteEnd();
    reader.join();

    const auto lines = linesOf(output);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(droppedCount(lines.back())) << "no notice for the lines dropped last";
    EXPECT_GE(checkAccounting(lines, kLines, padding, 0), 1u);
    EXPECT_LE(lines.size(), 4u) << "a queue of one holds one line (and a notice)";
}

TEST(LogWriter, AnOutputThatStaysStalledDoesNotHoldUpTheEnd)
{
    // Never read nor closed: the writer's thread stays stuck in its write, as
    // on a stalled standard output, and is left behind.
    static Pipe* const stalled = new Pipe;
    auto ended = std::async(std::launch::async, [&] {
        LogWriter writer(stalled->writeEnd(), 4);
        for (int i = 0; i < 100; ++i)
            writer.write(std::string(100000, 'x'));  // more than any pipe holds
    });
    EXPECT_EQ(ended.wait_for(60s), std::future_status::ready) << "the end waited for a stalled output";
}

TEST(LogWriter, OneLineIsOneWriteOfTheLineAndItsEnd)
{
    Pipe pipe;
    EXPECT_TRUE(writeLogLine(pipe.writeEnd(), "one line"));
    pipe.closeWriteEnd();
    EXPECT_EQ(pipe.drain(), "one line\n");

    Pipe gone;
    ::close(gone.fds[0]);
    gone.fds[0] = -1;
    EXPECT_FALSE(writeLogLine(gone.writeEnd(), "nobody reads"));
}
