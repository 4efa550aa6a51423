// The transaction state of a POP3 session: listing, retrieving and marking the
// messages of the session view.

#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <sys/sendfile.h>
#include <vector>

#include "platform/socket.h"
#include "protocol/pop3/pop3.h"
#include "protocol/pop3/pop3_replies.h"
#include "protocol/pop3/pop3_unique_id.h"
#include "core/server_context.h"
#include "store/mailfile.h"
#include "store/postbox.h"
#include "store/text.h"

namespace postbox {

using namespace pop3;

long long parseMessageNumber(const std::string& text)
{
    std::size_t i = 0;
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    while (i < text.size() && isSpace(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    long long value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        value = value > (LLONG_MAX - 9) / 10 ? LLONG_MAX : value * 10 + (text[i] - '0');  // saturates
    return negative ? -value : value;
}

namespace {

// Pieces in which message bytes are read and sent; the status line and the end
// of the message ride along with the first and the last piece.
constexpr std::size_t kSendPiece = 64 * 1024;

// Makes a socket non-blocking for a scope.
class NonBlocking {
public:
    explicit NonBlocking(int fd) : fd_(fd), changed_(setBlocking(fd, false)) {}
    ~NonBlocking()
    {
        if (changed_)
            setBlocking(fd_, true);
    }
    NonBlocking(const NonBlocking&) = delete;
    NonBlocking& operator=(const NonBlocking&) = delete;

private:
    int fd_;
    bool changed_;
};

class Pop3Transaction {
public:
    Pop3Transaction(Transport& transport, LineChannel& channel, Postbox& postbox, ServerContext& context)
        : transport_(transport), channel_(channel), postbox_(postbox), context_(context)
    {
    }
    TransactionEnd run();

private:
    enum class Next { Continue, Failed, Quit };
    using Handler = Next (Pop3Transaction::*)(const std::string& line);
    struct Command {
        const char* verb;
        Handler handler;
    };
    static const Command kCommands[];

    Next onNoop(const std::string& line);
    Next onStat(const std::string& line);
    Next onList(const std::string& line);
    Next onRetr(const std::string& line);
    Next onTop(const std::string& line);
    Next onDele(const std::string& line);
    Next onLast(const std::string& line);
    Next onRset(const std::string& line);
    Next onQuit(const std::string& line);
    Next onCapa(const std::string& line);
    Next onUidl(const std::string& line);
    Next onUnknown(const std::string& line);

    Next reply(const std::string& text)
    {
        return sendReply(transport_, text, context_) ? Next::Continue : Next::Failed;
    }
    bool sendPiece(const std::string& piece, bool moreFollows);
    // The refusal for a number that names no message or a marked one; none when n is available.
    const char* refusalFor(long long n) const;
    // LIST and UIDL: without an argument the head, one line per message the
    // session offers and the end line, in one send; with one, that message's
    // line or its refusal.
    Next answerListing(const std::string& line, const std::function<std::string()>& head,
                       const std::function<std::string(int)>& item);
    int messageNumber(long long n) const { return static_cast<int>(n); }
    // RETR and TOP: message n looked up under the lock, its mail file opened
    // and sent without it.
    Next sendStored(long long n, long long bodyLines);
    bool sendMessage(std::string head, File& file, long long bodyLines);
    enum class Streamed { Done, Unsupported, Failed };
    Streamed streamRest(File& file, int& error);
    void accessed(int n) { lastAccessed_ = std::max(lastAccessed_, n); }

    Transport& transport_;
    LineChannel& channel_;
    Postbox& postbox_;
    // The unique-ids of the session's messages, worked out at its first UIDL:
    // its numbering and the messages it numbers stay as they are until it ends.
    std::vector<std::string> uniqueIds_;
    ServerContext& context_;
    int lastAccessed_ = 0;
};

const Pop3Transaction::Command Pop3Transaction::kCommands[] = {
    {"NOOP", &Pop3Transaction::onNoop}, {"STAT", &Pop3Transaction::onStat}, {"LIST", &Pop3Transaction::onList},
    {"RETR", &Pop3Transaction::onRetr}, {"TOP ", &Pop3Transaction::onTop},  {"DELE", &Pop3Transaction::onDele},
    {"LAST", &Pop3Transaction::onLast}, {"RSET", &Pop3Transaction::onRset}, {"QUIT", &Pop3Transaction::onQuit},
    {"CAPA", &Pop3Transaction::onCapa}, {"UIDL", &Pop3Transaction::onUidl},
};

TransactionEnd Pop3Transaction::run()
{
    std::string line;
    while (readPop3Command(transport_, channel_, context_, line)) {
        const std::string verb = upperCase(line.substr(0, 4));
        Handler handler = &Pop3Transaction::onUnknown;
        for (const auto& command : kCommands)
            if (verb == command.verb)
                handler = command.handler;
        switch ((this->*handler)(line)) {
        case Next::Continue: break;
        case Next::Failed: return TransactionEnd::Failed;
        case Next::Quit: return TransactionEnd::Quit;
        }
    }
    return TransactionEnd::Failed;
}

const char* Pop3Transaction::refusalFor(long long n) const
{
    if (n < 1 || n > postbox_.sessionCount())
        return kNoSuchMessage;
    if (postbox_.isUnavailable(static_cast<int>(n)))
        return kMessageDeleted;
    return nullptr;
}

Pop3Transaction::Next Pop3Transaction::onNoop(const std::string&)
{
    return reply(kOk);
}

Pop3Transaction::Next Pop3Transaction::onStat(const std::string&)
{
    std::string text;
    {
        DirectoryGuard guard(context_);
        text = "+OK " + std::to_string(postbox_.presentCount()) + " " + std::to_string(postbox_.presentSize()) +
               "\r\n";
    }
    return reply(text);
}

Pop3Transaction::Next Pop3Transaction::answerListing(const std::string& line,
                                                     const std::function<std::string()>& head,
                                                     const std::function<std::string(int)>& item)
{
    // Worked out without the directory lock, which deliveries wait for: the
    // session view, the sizes measured at its start and its marks are this
    // session's, and change only on this thread.
    std::string text;
    if (line.size() == 4) {
        text = head();
        for (int n = 1; n <= postbox_.sessionCount(); ++n)
            if (!postbox_.isUnavailable(n))
                text += std::to_string(n) + " " + item(n) + "\r\n";
        text += kEndOfList;
    } else {
        const long long n = parseMessageNumber(line.substr(4));
        if (const char* refusal = refusalFor(n))
            text = refusal;
        else
            text = "+OK " + std::to_string(n) + " " + item(messageNumber(n)) + "\r\n";
    }
    return reply(text);
}

Pop3Transaction::Next Pop3Transaction::onList(const std::string& line)
{
    return answerListing(
        line,
        [this] {
            return "+OK " + std::to_string(postbox_.presentCount()) + " message (" +
                   std::to_string(postbox_.presentSize()) + " octets)\r\n";
        },
        [this](int n) { return std::to_string(postbox_.messageSize(n)); });
}

Pop3Transaction::Next Pop3Transaction::sendStored(long long n, long long bodyLines)
{
    std::string path;
    std::uint64_t size = 0;
    {
        DirectoryGuard guard(context_);
        if (const char* refusal = refusalFor(n)) {
            guard.release();
            return reply(refusal);
        }
        path = postbox_.messageEntry(messageNumber(n))->mailFilePath;
        size = postbox_.messageSize(messageNumber(n));
    }
    // The postbox stays this session's, and a listed mail file is never
    // removed: no lock needed to open and send it. Never through a link.
    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(path, FileAccess::ReadNoLink, FileShare::Read, error);
    if (!file) {
        std::string text = std::string(kLogFileError) + path + " : ";
        fileErrorText(error, text);
        context_.log(std::move(text));
        return reply(kInternalError);
    }
    if (!sendMessage("+OK " + std::to_string(size) + " octets\r\n", *file, bodyLines))
        return Next::Failed;
    accessed(messageNumber(n));
    return Next::Continue;
}

// Sends head, then the file's bytes (all of them, or the header part and at
// most bodyLines lines of the body when bodyLines is not negative), then the
// end-of-data line, in as few sends as the pieces allow.
bool Pop3Transaction::sendMessage(std::string head, File& file, long long bodyLines)
{
    std::string piece = std::move(head);
    piece.reserve(piece.size() + kSendPiece + 8);
    const bool whole = bodyLines < 0;
    // Where a header-and-lines reply stands: matching the empty line that ends
    // the header, then counting body lines.
    int headerMatch = 0;  // bytes of "\r\n\r\n" matched so far
    bool inBody = false;
    long long linesLeft = bodyLines;
    char previous = '\0';
    bool cut = false;
    bool streamable = true;
    int error = 0;

    char buffer[kSendPiece];
    for (;;) {
        const std::size_t n = file.read(buffer, sizeof buffer);
        if (n == 0)
            break;
        std::size_t take = n;
        if (!whole) {
            for (std::size_t i = 0; i < n && !cut; ++i) {
                const char c = buffer[i];
                if (!inBody) {
                    static constexpr char kHeaderEnd[] = "\r\n\r\n";
                    headerMatch = c == kHeaderEnd[headerMatch] ? headerMatch + 1 : (c == '\r' ? 1 : 0);
                    if (headerMatch == 4) {
                        inBody = true;
                        if (linesLeft == 0)
                            cut = true;
                    }
                } else if (c == '\n' && previous == '\r' && --linesLeft == 0) {
                    cut = true;
                }
                previous = c;
                if (cut)
                    take = i + 1;
            }
        }
        piece.append(buffer, take);
        if (cut)
            break;
        if (piece.size() >= kSendPiece) {
            if (!sendPiece(piece, true))
                return false;
            piece.clear();
            // Over TLS every byte passes through here, one piece at a time.
            if (whole && streamable && !transport_.encrypted()) {
                const Streamed streamed = streamRest(file, error);
                if (streamed == Streamed::Failed) {
                    context_.log(socketErrorText(error));
                    return false;
                }
                if (streamed == Streamed::Done)
                    break;
                streamable = false;  // this file cannot be streamed: go on reading it here
            }
        }
    }
    // A reply cut at a line end needs only the final period line.
    piece += cut ? kEndOfList : kEndOfMessage;
    return sendPiece(piece, false);
}

bool Pop3Transaction::sendPiece(const std::string& piece, bool moreFollows)
{
    std::string error;
    if (transport_.send(piece.data(), piece.size(), moreFollows, context_.SessionsAbortEvent.fd(), error))
        return true;
    context_.log(std::move(error));
    return false;
}

// A message larger than one piece: the rest of the file, from where reading
// stopped, goes from the page cache to the socket without being copied here.
// The socket does not block meanwhile, so that a full send buffer is waited
// for with the send time limit and the shutdown in view.
Pop3Transaction::Streamed Pop3Transaction::streamRest(File& file, int& error)
{
    const int socket = transport_.fd();
    NonBlocking scope(socket);
    const auto limit = sendTimeout(socket);
    bool sentAny = false;
    for (;;) {
        const ssize_t sent = ::sendfile(socket, file.fd(), nullptr, 1 << 30);
        if (sent > 0) {
            sentAny = true;
            continue;
        }
        if (sent == 0)
            return Streamed::Done;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            switch (waitWritable(socket, limit.count() > 0 ? limit : std::chrono::milliseconds(-1),
                                 context_.SessionsAbortEvent.fd())) {
            case WaitResult::Ready:
                continue;
            case WaitResult::TimedOut:
                error = EAGAIN;
                return Streamed::Failed;
            case WaitResult::Interrupted:
                error = ECANCELED;
                return Streamed::Failed;
            }
        }
        if (!sentAny && (errno == EINVAL || errno == ENOSYS))
            return Streamed::Unsupported;
        error = errno;
        return Streamed::Failed;
    }
}

Pop3Transaction::Next Pop3Transaction::onRetr(const std::string& line)
{
    return sendStored(parseMessageNumber(line.substr(4)), -1);
}

Pop3Transaction::Next Pop3Transaction::onTop(const std::string& line)
{
    // "TOP n lines", both given, the line count in plain decimal digits;
    // anything else is no TOP command this server understands.
    std::vector<std::string> words;
    for (std::size_t at = 4; at < line.size();) {
        const auto end = line.find(' ', at);
        if (end != at)
            words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? line.size() : end + 1;
    }
    const auto isDecimal = [](const std::string& word) {
        return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
    };
    if (words.size() != 2 || !isDecimal(words[1]))
        return reply(kUnknown);
    return sendStored(parseMessageNumber(words[0]), parseMessageNumber(words[1]));
}

Pop3Transaction::Next Pop3Transaction::onDele(const std::string& line)
{
    const long long n = parseMessageNumber(line.substr(4));
    {
        DirectoryGuard guard(context_);
        if (const char* refusal = refusalFor(n)) {
            guard.release();
            return reply(refusal);
        }
        postbox_.markDeleted(messageNumber(n));
    }
    accessed(messageNumber(n));
    return reply(kDeleted);
}

Pop3Transaction::Next Pop3Transaction::onLast(const std::string&)
{
    return reply("+OK " + std::to_string(lastAccessed_) + "\r\n");
}

Pop3Transaction::Next Pop3Transaction::onRset(const std::string&)
{
    {
        DirectoryGuard guard(context_);
        postbox_.unmarkAll();
    }
    lastAccessed_ = 0;
    return reply(kOk);
}

// QUIT ends the transaction state; its "+OK" goes out once the deletions are
// applied and saved, so that a client told "+OK" never sees its mail again.
Pop3Transaction::Next Pop3Transaction::onQuit(const std::string&)
{
    return Next::Quit;
}

Pop3Transaction::Next Pop3Transaction::onCapa(const std::string&)
{
    // STLS belongs to the authorization state only.
    return reply(capabilityList(false));
}

Pop3Transaction::Next Pop3Transaction::onUidl(const std::string& line)
{
    // Worked out without the lock: they come from what an entry keeps from its
    // delivery on and the sizes measured at the session's start, and the
    // session's numbering changes only in this thread.
    if (uniqueIds_.empty())
        uniqueIds_ = sessionUniqueIds(postbox_);
    return answerListing(
        line, [] { return std::string(kUniqueIds); },
        [this](int n) { return uniqueIds_[static_cast<std::size_t>(n - 1)]; });
}

Pop3Transaction::Next Pop3Transaction::onUnknown(const std::string&)
{
    return reply(kUnknown);
}

}  // namespace

TransactionEnd pop3Transaction(Transport& transport, LineChannel& channel, Postbox& postbox, ServerContext& context)
{
    return Pop3Transaction(transport, channel, postbox, context).run();
}

}  // namespace postbox
