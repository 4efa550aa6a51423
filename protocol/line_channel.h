#pragma once
// One channel per conversation: reads lines up to a terminator from a connected
// socket (through its transport, plain or TLS), or streams everything received
// into a file up to a terminator, and keeps the text of its last failure. It
// neither owns nor closes the socket.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "protocol/transport.h"

namespace postbox {

class ServerContext;

inline constexpr const char* kErrorInternal = "Internal Application Error";
inline constexpr const char* kErrorNoMemory = "Insufficient Memory";
inline constexpr const char* kErrorFileWrite = "A error occured while writing to the mail file\n";
inline constexpr const char* kErrorClosed = "Connection closed";
inline constexpr const char* kErrorTimedOut = "Timed out";
inline constexpr const char* kErrorLineTooLong = "Line too long";
inline constexpr const char* kErrorStopped = "Service closing";
inline constexpr const char* kErrorTooLarge = "Message too large";

// TooLarge: the data grew past their limit and their end was read (the
// channel can go on). FileWrite: writing to the file failed; the rest of the
// data was read to its end (the channel can go on). TooLargeUnended: more than twice the limit came in (the
// rest was not read). Stopped: the interrupt descriptor became readable.
enum class ChannelFailure {
    None, Internal, NoMemory, FileWrite, Socket, Closed, TimedOut, LineTooLong, Stopped, TooLarge, TooLargeUnended
};

// What receiveToFile takes: at most maxSize bytes of data (0: any number), and
// once rateGrace has passed at least minRate bytes a second on average since
// the data began (0: no minimum); a slower sender times out.
struct DataLimits {
    std::uint64_t maxSize = 0;
    std::uint64_t minRate = 0;
    std::chrono::milliseconds rateGrace{0};
};

// Mail data made CR LF clean as they stream past: a bare LF or CR becomes
// CR LF; a line after such a converted line end that begins with "." gets a
// second period, and a line of a lone "." that a bare one ends becomes "..",
// so that a reader undoing the transparency gets the lines the sender meant
// and no reader can find the end of the data inside them.
// Bytes on their way into a file, gathered into few writes: small pieces are
// copied together, large ones written as they are. A failed write raises FileError.
class DataWriter {
public:
    explicit DataWriter(File& file) : file_(file) {}
    void append(const char* data, std::size_t size);
    void flush();

private:
    File& file_;
    char buffer_[4096];
    std::size_t used_ = 0;
};

class DataLineEnds {
public:
    // Writes the clean form of the next bytes. A CR at their end is held
    // until the byte after it is known.
    void feed(const char* data, std::size_t size, DataWriter& out);
    // The end of the data: a CR still held was bare.
    void finish(DataWriter& out);

private:
    enum class Line { Start, StartAfterBare, LoneDot, Body };
    void bareEnd(DataWriter& out);
    Line line_ = Line::Start;
    bool heldCr_ = false;
};

class LineChannel {
public:
    explicit LineChannel(std::size_t growthStep = 4096);
    ~LineChannel();
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    // Reads the socket as it is.
    bool attach(int socket);
    // Reads through the transport, which must outlive the channel's use of it.
    // Whatever was received but not yet read is dropped.
    bool attach(Transport& transport);
    void detach();

    // Whether a whole line (up to the terminator) is already received and waits to be read.
    bool hasLine(std::string_view terminator) const;

    // The next line, without its terminator, ending early at a zero byte.
    bool readLine(std::string& text, std::string_view terminator);
    // Whether the last line read held a CR, an LF or a zero byte before its terminator.
    bool lastLineMalformed() const { return lastLineMalformed_; }
    // Writes every byte received up to the terminator into the file. The stream
    // counts as beginning just after a line end, so a terminator that begins
    // with CR LF is also found at its very start. A bare LF or a bare CR in the
    // data is written as CR LF, and a line that follows one and begins with "."
    // gets the transparency period (as does a line of a lone "." ended by one),
    // so the file holds CR LF line ends only and never the end-of-data line;
    // the terminator itself is found in the bytes as received. While it runs
    // the data pass through a larger block of their own (bounded, however long
    // the message); bytes behind the terminator go back into the line block.
    bool receiveToFile(File& file, std::string_view terminator);
    // Position of the terminator in the block, receiving as needed; with a file,
    // older bytes are written out while more arrive.
    std::optional<std::size_t> receiveUntil(std::string_view terminator, File* file);

    // The last failure's text, cleared by the call.
    std::string lastError();
    ChannelFailure lastFailure() const { return failure_; }

    // How long readLine may take for a whole line, and receiveToFile wait for
    // its next bytes; zero waits forever.
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // A descriptor that ends every wait with Stopped once it is readable; -1 for none.
    void setInterrupt(int fd) { interruptFd_ = fd; }
    void setDataLimits(const DataLimits& limits) { dataLimits_ = limits; }
    // Longest line readLine accepts; zero for no bound.
    void setLineLimit(std::size_t limit) { lineLimit_ = limit; }

    std::size_t allocatedSize() const { return allocated_; }
    std::size_t bufferedLength() const { return length_; }

private:
    std::optional<std::size_t> receive(std::string_view terminator, File* file, std::size_t& hiddenPrefix);
    // receiveToFile on whichever block is in place.
    bool streamToFile(File& file, std::string_view terminator);
    // Writes data bytes in their clean form; size 0 with end set: the data are over.
    // A failed write is kept in writeError_ and the rest of the data dropped.
    void writeOut(File& file, const char* data, std::size_t size, bool end = false);
    // Enlarges the block by one growth step, keeping its bytes.
    bool grow();
    void fail(ChannelFailure failure, std::string text);
    void consume(std::size_t count);

    std::size_t growthStep_;
    Transport* transport_ = nullptr;
    std::unique_ptr<PlainTransport> ownTransport_;
    std::unique_ptr<char[]> block_;
    std::size_t allocated_ = 0;
    std::size_t length_ = 0;
    std::string lastError_;
    ChannelFailure failure_ = ChannelFailure::None;
    // How long the next wait for bytes may last; none when the time is up
    // (the failure is then set). Negative: for ever.
    std::optional<std::chrono::milliseconds> waitBudget(bool forFile);

    std::chrono::milliseconds timeout_{0};
    std::size_t lineLimit_ = 0;
    int interruptFd_ = -1;
    bool lastLineMalformed_ = false;
    std::chrono::steady_clock::time_point lineDeadline_{};
    // The data of the receiveToFile in progress.
    DataLimits dataLimits_;
    std::chrono::steady_clock::time_point dataStart_{};
    std::uint64_t dataReceived_ = 0;  // bytes received since the data began
    std::uint64_t dataSeen_ = 0;      // data bytes before the terminator, written or not
    bool dataTooLarge_ = false;
    std::string writeError_;  // the first failed write's text
    DataLineEnds lineEnds_;
};

// Sends the whole text; a failed send is logged as "Socket Error :%i" (or,
// over TLS, what failed).
bool sendReply(Transport& transport, std::string_view text, ServerContext& context);
bool sendReply(int socket, std::string_view text, ServerContext& context);

// The answer to a command that carries an argument after its first skip
// characters. format may hold one %s; smtp chooses "250 "/"500 " over "+OK "/"-ERR ".
std::string argumentReply(const std::string& line, std::size_t skip, std::string_view format, bool smtp,
                          std::string& argument);
// Sends that answer.
bool replyWithArgument(int socket, ServerContext& context, const std::string& line, std::size_t skip,
                       std::string_view format, bool smtp, std::string& argument);

}  // namespace postbox
