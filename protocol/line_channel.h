#pragma once
// One channel per conversation: reads lines up to a terminator from a connected
// socket, or streams everything received into a file up to a terminator, and
// keeps the text of its last failure. It neither owns nor closes the socket.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"

namespace postbox {

class ServerContext;

inline constexpr const char* kErrorInternal = "Internal Application Error";
inline constexpr const char* kErrorNoMemory = "Insufficient Memory";
inline constexpr const char* kErrorFileWrite = "A error occured while writing to the mail file\n";
inline constexpr const char* kErrorClosed = "Connection closed";
inline constexpr const char* kErrorTimedOut = "Timed out";
inline constexpr const char* kErrorLineTooLong = "Line too long";

enum class ChannelFailure { None, Internal, NoMemory, FileWrite, Socket, Closed, TimedOut, LineTooLong };

class LineChannel {
public:
    explicit LineChannel(std::size_t growthStep = 4096);
    ~LineChannel();
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    bool attach(int socket);
    void detach();

    // The next line, without its terminator, ending early at a zero byte.
    bool readLine(std::string& text, std::string_view terminator);
    // Writes every byte received up to the terminator into the file. The stream
    // counts as beginning just after a line end, so a terminator that begins
    // with CR LF is also found at its very start. While it runs the data pass
    // through a larger block of their own (bounded, however long the message);
    // bytes behind the terminator go back into the line block.
    bool receiveToFile(File& file, std::string_view terminator);
    // Position of the terminator in the block, receiving as needed; with a file,
    // older bytes are written out while more arrive.
    std::optional<std::size_t> receiveUntil(std::string_view terminator, File* file);

    // The last failure's text, cleared by the call.
    std::string lastError();
    ChannelFailure lastFailure() const { return failure_; }

    // How long a receive may wait for its first byte; zero waits forever.
    void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
    // Longest line readLine accepts; zero for no bound.
    void setLineLimit(std::size_t limit) { lineLimit_ = limit; }

    std::size_t allocatedSize() const { return allocated_; }
    std::size_t bufferedLength() const { return length_; }

private:
    std::optional<std::size_t> receive(std::string_view terminator, File* file, std::size_t& hiddenPrefix);
    // receiveToFile on whichever block is in place.
    bool streamToFile(File& file, std::string_view terminator);
    bool writeOut(File& file, const char* data, std::size_t size);
    // Enlarges the block by one growth step, keeping its bytes.
    bool grow();
    void fail(ChannelFailure failure, std::string text);
    void consume(std::size_t count);

    std::size_t growthStep_;
    int socket_ = -1;
    std::unique_ptr<char[]> block_;
    std::size_t allocated_ = 0;
    std::size_t length_ = 0;
    std::string lastError_;
    ChannelFailure failure_ = ChannelFailure::None;
    std::chrono::milliseconds timeout_{0};
    std::size_t lineLimit_ = 0;
};

// Sends the whole text; a failed send is logged as "Socket Error :%i".
bool sendReply(int socket, std::string_view text, ServerContext& context);

// Answers a command that carries an argument after its first skip characters.
// format may hold one %s; smtp chooses "250 "/"500 " over "+OK "/"-ERR ".
bool replyWithArgument(int socket, ServerContext& context, const std::string& line, std::size_t skip,
                       std::string_view format, bool smtp, std::string& argument);

// "Socket Error :%i" for an errno value.
std::string socketErrorText(int error);

}  // namespace postbox
