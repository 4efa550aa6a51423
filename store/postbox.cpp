#include "store/postbox.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/file.h>
#include <sys/stat.h>
#include <unordered_set>

#include "platform/file.h"
#include "store/index_file.h"
#include "store/password.h"

namespace postbox {

Postbox::Postbox(std::string name, std::string password, std::string fullName, std::string emailAddress,
                 std::string indexPath)
    : name_(std::move(name)),
      password_(std::move(password)),
      fullName_(std::move(fullName)),
      emailAddress_(std::move(emailAddress)),
      indexPath_(std::move(indexPath))
{
}

void Postbox::setPassword(const std::string& text)
{
    password_ = text.empty() ? std::string() : hashPassword(text);
}

bool Postbox::checkPassword(const std::string& text) const
{
    return password_.empty() || verifyPassword(password_, text);
}

bool Postbox::addEntry(std::string sender, std::string mailFilePath, std::int32_t receivedTime,
                       MailEntryState state)
{
    if (!indexUsable_)
        return false;
    entries_.push_front(MailEntry{state, std::move(sender), std::move(mailFilePath), receivedTime});
    return true;
}

void Postbox::forgetLog()
{
    log_.reset();
    logStatus_ = IndexLogContents::Status::Missing;
    logValidLength_ = 0;
    logRecords_ = 0;
    logFolder_.reset();
    logFolderTicket_ = 0;
}

bool Postbox::loadIndex()
{
    if (inSession_)
        return false;
    entries_.clear();
    indexUsable_ = false;
    indexIdentity_ = IndexIdentity{};
    indexExists_ = false;
    indexRecords_ = 0;
    indexHandle_.reset();
    forgetLog();

    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(indexPath_, FileAccess::Read, FileShare::None, error);
    if (!file && error != FileErrorKind::NotFound) {
        // One that exists but cannot be opened stays unusable, so that no
        // later save replaces its entries.
        return true;
    }
    if (file) {
        try {
            IndexReader reader(*file);
            MailEntry entry;
            for (;;) {
                auto result = reader.next(entry);
                if (result == IndexReader::Result::End)
                    break;
                if (result == IndexReader::Result::Damaged)
                    return true;  // entries read so far stay; the index is not usable
                entries_.push_front(std::move(entry));
                entry = MailEntry{};
                ++indexRecords_;
            }
            indexIdentity_ = IndexIdentity::of(reader.hash());
            indexExists_ = true;
        } catch (const FileError&) {
            return true;  // a read failure leaves the index unusable, like a damaged file
        }
    }
    // A missing index file is an empty postbox, which its log may extend.
    auto log = readIndexLog(indexLogPath(indexPath_), *indexIdentity_);
    if (log.status == IndexLogContents::Status::Unreadable)
        return true;  // entries may be missing: nothing may replace the index
    logStatus_ = log.status;
    if (log.status == IndexLogContents::Status::Extends) {
        // The log is replayed as the deliveries added its entries.
        for (auto& added : log.entries)
            entries_.push_front(std::move(added));
        logRecords_ = log.entries.size();
        logValidLength_ = log.validLength;
    }
    indexUsable_ = true;
    if (file) {
        file.reset();
        openIndexHandle();
    }
    return true;
}

namespace {

// Removes a temporary file unless it was put in place.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
    ~TemporaryFile()
    {
        if (!kept_)
            removeFile(path_);
    }
    void keep() { kept_ = true; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    bool kept_ = false;
};

}  // namespace

bool Postbox::saveIndex()
{
    if (!indexUsable_)
        return false;

    // Another opener holding the index file keeps it from being replaced.
    FileErrorKind error = FileErrorKind::None;
    if (auto current = File::open(indexPath_, FileAccess::Read, FileShare::None, error); !current) {
        if (error != FileErrorKind::NotFound)
            return false;
    }

    // A stale log goes before an index is written whose content it might name.
    const std::string logPath = indexLogPath(indexPath_);
    if (logStatus_ == IndexLogContents::Status::Stale) {
        removeFile(logPath);
        syncFolder(folderOf(logPath));
    }

    // A stale temporary file (from a crash) goes first; the new one must be
    // ours alone, never a file or link someone else put there.
    TemporaryFile temporary(indexPath_ + ".new");
    removeFile(temporary.path());
    auto file = File::open(temporary.path(), FileAccess::CreateNew, FileShare::None, error);
    if (!file)
        return false;

    // While a POP3 session holds the postbox (mail for it is still delivered and
    // saved), the marks it made are not deletions yet: only its QUIT makes them
    // so, and a session that breaks off keeps every message.
    std::unordered_set<const MailEntry*> marksOfSession;
    if (inSession_)
        for (const MailEntry* entry : sessionView_)
            if (entry->state == MailEntryState::MarkedDeleted)
                marksOfSession.insert(entry);

    constexpr std::size_t kFlushAt = 64 * 1024;
    std::string buffer;
    buffer.reserve(kFlushAt + 512);
    // The new content's hash is needed only to compare it with what a log names;
    // without a log it is worked out when one is made.
    const bool hashed = logStatus_ == IndexLogContents::Status::Extends;
    ContentHash written;
    std::size_t records = 0;
    for (const auto& entry : entries_) {
        if (entry.state == MailEntryState::Deleted)
            continue;
        ++records;
        if (!marksOfSession.empty() && marksOfSession.count(&entry)) {
            MailEntry unmarked = entry;
            unmarked.state = MailEntryState::Present;
            appendIndexRecord(buffer, unmarked);
        } else {
            appendIndexRecord(buffer, entry);
        }
        if (buffer.size() >= kFlushAt) {
            if (hashed)
                written.add(buffer.data(), buffer.size());
            file->write(buffer);
            buffer.clear();
        }
    }
    appendIndexNumber(buffer, kIndexEndMarker);
    if (hashed)
        written.add(buffer.data(), buffer.size());
    file->write(buffer);
    file->sync();
    file->close();

    // New content equal to the old (the log's entries all deleted since): the
    // log would still name it after a crash, so it goes for good before.
    const std::optional<IndexIdentity> newIdentity =
        hashed ? std::optional<IndexIdentity>(IndexIdentity::of(written)) : std::nullopt;
    if (hashed && newIdentity == indexIdentity_) {
        removeFile(logPath);
        syncFolder(folderOf(logPath));
        forgetLog();
    }

    if (std::rename(temporary.path().c_str(), indexPath_.c_str()) != 0) {
        int saved = errno;
        throw FileError(fileErrorKindFromErrno(saved), saved, "rename " + temporary.path());
    }
    temporary.keep();
    syncFolder(folderOf(indexPath_));

    // The new index holds every entry the log added; a log that a crash keeps
    // from going names the old content and is known as stale.
    indexIdentity_ = newIdentity;
    indexExists_ = true;
    indexRecords_ = records;
    // Held open from one rewrite to the next, so that deliveries check other
    // openers' locks without opening it each time.
    indexHandle_.reset();
    openIndexHandle();
    if (logStatus_ != IndexLogContents::Status::Missing)
        removeFile(logPath);
    forgetLog();
    return true;
}

namespace {

// Records a log may hold before the index is rewritten: at least a quarter of
// the index, so that the rewrites of a large postbox cost a fixed share of its
// deliveries. POSTBOX_INDEX_LOG_LIMIT lowers the floor (tests reach it quickly).
std::size_t logBound(std::size_t indexRecords)
{
    static const std::size_t floor = [] {
        const char* text = std::getenv("POSTBOX_INDEX_LOG_LIMIT");
        char* end = nullptr;
        const unsigned long value = text ? std::strtoul(text, &end, 10) : 0;
        return text && *text && *end == '\0' && value > 0 ? static_cast<std::size_t>(value) : std::size_t{1000};
    }();
    return std::max(floor, indexRecords / 4);
}

}  // namespace

void Postbox::openIndexHandle()
{
    FileErrorKind error = FileErrorKind::None;
    if (auto file = File::open(indexPath_, FileAccess::Read, FileShare::ReadWrite, error))
        indexHandle_ = std::make_shared<File>(std::move(*file));
}

bool Postbox::indexHeldElsewhere()
{
    if (!indexExists_)
        return false;  // no index file yet: nobody can hold it
    if (!indexHandle_)
        openIndexHandle();
    if (!indexHandle_)
        return true;  // it exists but cannot be opened: it cannot take entries either
    // Another opener's lock keeps the index from changing, as for a rewrite.
    if (::flock(indexHandle_->fd(), LOCK_EX | LOCK_NB) != 0)
        return true;
    ::flock(indexHandle_->fd(), LOCK_UN);
    return false;
}

std::shared_ptr<IndexLogWriter> Postbox::openLog()
{
    if (auto open = log_.lock(); open && !open->flusher()->broken())
        return open;
    const std::string path = indexLogPath(indexPath_);
    std::shared_ptr<IndexLogWriter> writer;
    if (logStatus_ == IndexLogContents::Status::Extends) {
        writer = IndexLogWriter::reopen(path, logValidLength_);
    } else {
        if (!indexIdentity_)
            indexIdentity_ = identityOfIndexFile(indexPath_);
        writer = IndexLogWriter::create(path, *indexIdentity_);
        logFolder_ = folderSync(folderOf(path));
        logFolderTicket_ = logFolder_->ticket();
        logStatus_ = IndexLogContents::Status::Extends;
        logValidLength_ = writer->length();
    }
    log_ = writer;
    return writer;
}

bool Postbox::logNewEntries(std::size_t count, std::optional<IndexLogCommit>& commit)
{
    commit.reset();
    if (!indexUsable_ || indexHeldElsewhere())
        return false;
    if (count == 0)
        return true;
    // A flush that failed leaves the log in doubt: the index is written whole instead.
    const auto open = log_.lock();
    if (logRecords_ + count > logBound(indexRecords_) || (open && open->flusher()->broken()))
        return saveIndex();
    const auto writer = openLog();

    // Oldest first, so that loading, which puts each in front, gives this order back.
    std::vector<const MailEntry*> added;
    for (auto it = entries_.begin(); it != entries_.end() && added.size() < count; ++it)
        added.push_back(&*it);
    std::string bytes;
    for (auto it = added.rbegin(); it != added.rend(); ++it)
        appendLogRecord(bytes, **it);
    const std::uint64_t lengthBefore = writer->length();
    const std::uint64_t ticket = writer->append(bytes);
    logValidLength_ = writer->length();
    logRecords_ += added.size();
    commit = IndexLogCommit{writer, ticket, logFolder_, logFolderTicket_, lengthBefore, logValidLength_};
    return true;
}

// ---- taking back a delivery that failed ----

bool Postbox::logTakes(std::size_t count) const
{
    const auto open = log_.lock();
    return count > 0 && logRecords_ + count <= logBound(indexRecords_) && !(open && open->flusher()->broken());
}

bool Postbox::cutBackLogged(const IndexLogCommit& commit, std::size_t count)
{
    const auto open = log_.lock();
    if (!commit.log || open != commit.log || open->length() != commit.lengthAfter || logRecords_ < count)
        return false;
    open->cutBack(commit.lengthBefore);
    logValidLength_ = commit.lengthBefore;
    logRecords_ -= count;
    return true;
}

// ---- session view ----

bool Postbox::openSession(std::vector<std::string>* missing)
{
    if (inSession_)
        return false;
    sessionView_.clear();
    for (auto& entry : entries_) {
        if (entry.state != MailEntryState::Present)
            continue;
        // A mail file removed by hand gets no number; the rest are served.
        struct stat st {};
        if (::stat(entry.mailFilePath.c_str(), &st) != 0 && errno == ENOENT) {
            if (missing)
                missing->push_back(entry.mailFilePath);
            continue;
        }
        sessionView_.push_back(&entry);
    }
    inSession_ = true;
    return true;
}

bool Postbox::closeSession()
{
    if (!inSession_)
        return false;
    sessionView_.clear();
    sessionView_.shrink_to_fit();
    inSession_ = false;
    return true;
}

MailEntry* Postbox::messageEntry(int n) const
{
    if (!inSession_ || n < 1 || n > static_cast<int>(sessionView_.size()))
        return nullptr;
    return sessionView_[static_cast<std::size_t>(n - 1)];
}

int Postbox::presentCount() const
{
    int count = 0;
    for (const auto* entry : sessionView_)
        if (entry->state == MailEntryState::Present)
            ++count;
    return count;
}

std::uint64_t Postbox::messageSize(int n) const
{
    const MailEntry* entry = messageEntry(n);
    if (!entry)
        return 0;
    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(entry->mailFilePath, FileAccess::Read, FileShare::ReadWrite, error);
    if (!file)
        throw FileError(error, 0, "open " + entry->mailFilePath);
    return file->length() + 2;
}

std::uint64_t Postbox::presentSize() const
{
    std::uint64_t total = 0;
    for (int n = 1; n <= sessionCount(); ++n)
        if (!isUnavailable(n))
            total += messageSize(n);
    return total;
}

bool Postbox::isUnavailable(int n) const
{
    const MailEntry* entry = messageEntry(n);
    return entry == nullptr || entry->state != MailEntryState::Present;
}

void Postbox::markDeleted(int n)
{
    if (MailEntry* entry = messageEntry(n))
        entry->state = MailEntryState::MarkedDeleted;
}

void Postbox::unmarkDeleted(int n)
{
    if (MailEntry* entry = messageEntry(n); entry && entry->state == MailEntryState::MarkedDeleted)
        entry->state = MailEntryState::Present;
}

void Postbox::unmarkAll()
{
    for (int n = 1; n <= sessionCount(); ++n)
        unmarkDeleted(n);
}

}  // namespace postbox
