#pragma once
// The collector's side of a conversation with the provider's IMAP or POP3
// server: command lines out, reply lines in, and message data streamed into
// a mail file in the form the gateway stores (see StoredFormWriter), never
// held whole in memory. Every wait for the server ends after the stall time,
// or at once when the interrupt descriptor becomes readable.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/file.h"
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
    // Takes the next bytes of the message.
    void put(const char* data, std::size_t size);
    // Writes what is left; the stored length is then final.
    void finish();
    std::uint64_t stored() const { return stored_ + buffer_.size(); }

private:
    void emit(char c);
    void drain(bool all);

    File* file_;
    bool alreadyStuffed_;
    bool lineStart_ = true;
    bool afterCr_ = false;
    std::string buffer_;
    std::uint64_t stored_ = 0;
};

class ProviderChannel {
public:
    enum class Status { Ok, Closed, Failed, TimedOut, Interrupted, TooLong };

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
    // The data of a POP3 multi-line reply up to its "." line into the writer.
    Status readDotted(StoredFormWriter& writer);
    // Waits up to wait (negative: no limit) for bytes without reading them;
    // ends with Interrupted when stopFd (or the channel's interrupt) becomes readable.
    Status waitForData(std::chrono::milliseconds wait, int stopFd);

    // What the last failure was, for one log line.
    const std::string& error() const { return error_; }
    // Bytes waiting in the block.
    std::size_t buffered() const { return end_ - start_; }

private:
    Status fill(std::chrono::milliseconds wait, int interruptFd);
    Status fill(std::chrono::milliseconds wait) { return fill(wait, interruptFd_); }

    std::unique_ptr<Transport> transport_;
    std::chrono::milliseconds stall_;
    int interruptFd_;
    std::unique_ptr<char[]> block_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::string error_;
};

// A log text for a failed status.
std::string channelStatusText(ProviderChannel::Status status, const ProviderChannel& channel);

}  // namespace postbox
