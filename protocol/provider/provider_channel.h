#pragma once
// The collector's side of a conversation with the provider's IMAP or POP3
// server: command lines out, reply lines in, and message data streamed into
// a mail file in the form the gateway stores (see StoredFormWriter), never
// held whole in memory. Every wait for the server ends after the stall time,
// or at once when the interrupt descriptor becomes readable.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "store/index_log.h"
#include "protocol/transport.h"

namespace postbox {

// Writes a message into a mail file as SMTP data: a bare LF becomes CR LF, a
// line beginning with "." gets the transparency period (unless the data come
// dot-stuffed already, as POP3 sends them), and the CR LF that ends the last
// line is left out, as the end-of-data line takes it. Writes go out in large
// blocks; FileError is raised by the file.
class StoredFormWriter {
public:
    // A null file takes the bytes and drops them (data that cannot be stored
    // are still read to their end).
    StoredFormWriter(File* file, bool alreadyStuffed);
    // The bounds kept while the data arrive: past maxSize stored bytes (zero:
    // none) or once room() says the disk is too full, the file is written no
    // further and the message is refused; the rest is still read, up to twice
    // maxSize, where the channel cuts the server off.
    struct Limits {
        std::uint64_t maxSize = 0;
        std::function<bool()> room;
    };
    void setLimits(Limits limits) { limits_ = std::move(limits); }
    // Takes the next bytes of the message.
    void put(const char* data, std::size_t size);
    // Writes what is left; the stored length is then final.
    void finish();
    std::uint64_t stored() const { return stored_ + buffer_.size(); }
    // Bytes taken from the server, whatever became of them.
    std::uint64_t taken() const { return taken_; }
    bool tooLarge() const { return tooLarge_; }
    // The server announced more than the allowance: nothing is read.
    void refuseAnnounced() { tooLarge_ = true; }
    bool noRoom() const { return noRoom_; }
    // How many more bytes the server may send for this message before it is
    // cut off; none when there is no bound.
    std::optional<std::uint64_t> allowance() const;

    // The stored bytes after the envelope fields a delivery agent puts on top
    // (Return-Path, X-Original-To, Delivered-To): where they begin, how many
    // there are and their hash, so that the copies one delivery made for
    // several recipients of a catch-all mailbox are known as one message.
    std::uint64_t copyStart() const { return copyStart_; }
    std::uint64_t copyHash() const { return copyHash_.value(); }
    std::uint64_t copyLength() const { return copyHash_.length(); }

private:
    void emit(char c);
    void drain(bool all);
    void lineEnded();
    void hashWritten(const char* data, std::size_t size, std::uint64_t offset);

    File* file_;
    bool alreadyStuffed_;
    Limits limits_;
    std::uint64_t taken_ = 0;
    std::uint64_t checkedRoomAt_ = 0;
    bool tooLarge_ = false;
    bool noRoom_ = false;
    bool lineStart_ = true;
    bool afterCr_ = false;
    std::string buffer_;
    std::uint64_t stored_ = 0;
    // While the top lines are envelope fields: the current line so far.
    bool inEnvelope_ = true;
    bool lastWasEnvelope_ = false;
    std::string line_;
    std::uint64_t copyStart_ = 0;
    ContentHash copyHash_;
};

class ProviderChannel {
public:
    // TooLarge: the server sent on past what the writer allows; it is cut off.
    enum class Status { Ok, Closed, Failed, TimedOut, Interrupted, TooLong, TooLarge };

    ProviderChannel(std::unique_ptr<Transport> transport, std::chrono::milliseconds stall, int interruptFd);

    Transport& transport() { return *transport_; }
    // Replaces the transport (after a TLS handshake); bytes received but not
    // yet read are dropped, as none may come before the handshake.
    void setTransport(std::unique_ptr<Transport> transport);
    void setStall(std::chrono::milliseconds stall) { stall_ = stall; }

    // Sends the text as it is.
    Status send(std::string_view text);
    // The next line without its CR LF (or LF); lines longer than limit fail.
    Status readLine(std::string& line, std::size_t limit);
    // Exactly count bytes (an IMAP literal) into the writer.
    Status readCount(std::uint64_t count, StoredFormWriter& writer);
    // Exactly count bytes, of which the first limit are kept in text.
    Status readCount(std::uint64_t count, std::string& text, std::size_t limit);
    // The data of a POP3 multi-line reply up to its "." line into the writer.
    Status readDotted(StoredFormWriter& writer);
    // Waits up to wait (negative: no limit) for bytes without reading them;
    // ends with Interrupted when stopFd (or the channel's interrupt) becomes readable.
    Status waitForData(std::chrono::milliseconds wait, int stopFd);

    // What the last failure was, for one log line.
    const std::string& error() const { return error_; }
    // The status of the last read or send that failed; Ok before any did.
    Status lastFailure() const { return failure_; }
    // Bytes waiting in the block.
    std::size_t buffered() const { return end_ - start_; }

private:
    Status fill(std::chrono::milliseconds wait, int interruptFd);
    Status fill(std::chrono::milliseconds wait) { return fill(wait, interruptFd_); }
    Status failedWith(Status status);

    std::unique_ptr<Transport> transport_;
    std::chrono::milliseconds stall_;
    int interruptFd_;
    std::unique_ptr<char[]> block_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::string error_;
    Status failure_ = Status::Ok;
};

// What went wrong with the channel while it carried what (a command's reply,
// "the UIDL listing"), for one log line: "the UIDL listing timed out", "a
// line of the FETCH response is too long".
std::string channelFailureText(const ProviderChannel& channel, const std::string& what);

}  // namespace postbox
