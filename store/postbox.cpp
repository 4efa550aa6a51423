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
#include "store/index_log_damage.h"
#include "store/mail_file_name.h"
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
    logAppendable_ = true;
    logFolder_.reset();
    logFolderTicket_ = 0;
}

bool Postbox::loadIndex()
{
    if (inSession_)
        return false;
    std::lock_guard<std::mutex> files(indexFiles_);
    entries_.clear();
    indexUsable_ = false;
    indexIdentity_ = IndexIdentity{};
    indexExists_ = false;
    indexRecords_ = 0;
    indexHandle_.reset();
    forgetLog();
    logDamage_.clear();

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
    if (!log.damage.empty())
        logDamage_ = keepDamagedIndexLog(indexLogPath(indexPath_), log);
    logStatus_ = log.status;
    logAppendable_ = log.status != IndexLogContents::Status::Extends || log.appendable;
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
    auto snapshot = snapshotIndex();
    return snapshot && writeIndex(std::move(*snapshot));
}

std::optional<IndexSnapshot> Postbox::snapshotIndex()
{
    std::unique_lock<std::mutex> files(indexFiles_);
    if (!indexUsable_)
        return std::nullopt;
    return takeSnapshot(std::move(files));
}

bool Postbox::writeIndex(IndexSnapshot snapshot)
{
    return writeSnapshot(snapshot);
}

IndexSnapshot Postbox::takeSnapshot(std::unique_lock<std::mutex> files)
{
    IndexSnapshot snapshot(std::move(files));
    // While a POP3 session holds the postbox (mail for it is still delivered and
    // saved), the marks it made are not deletions yet: only its QUIT makes them
    // so, and a session that breaks off keeps every message.
    std::unordered_set<const MailEntry*> marksOfSession;
    if (inSession_)
        for (const auto& message : sessionView_)
            if (message.entry->state == MailEntryState::MarkedDeleted)
                marksOfSession.insert(message.entry);

    std::string& buffer = snapshot.bytes_;
    for (const auto& entry : entries_) {
        if (entry.state == MailEntryState::Deleted)
            continue;
        ++snapshot.records_;
        if (!marksOfSession.empty() && marksOfSession.count(&entry)) {
            MailEntry unmarked = entry;
            unmarked.state = MailEntryState::Present;
            appendIndexRecord(buffer, unmarked);
        } else {
            appendIndexRecord(buffer, entry);
        }
    }
    appendIndexNumber(buffer, kIndexEndMarker);
    // The new content's hash is needed only to compare it with what a log names;
    // without a log it is worked out when one is made.
    snapshot.hashed_ = logStatus_ == IndexLogContents::Status::Extends;
    return snapshot;
}

bool Postbox::writeSnapshot(IndexSnapshot& snapshot)
{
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

    const bool hashed = snapshot.hashed_;
    ContentHash written;
    if (hashed)
        written.add(snapshot.bytes_.data(), snapshot.bytes_.size());
    file->write(snapshot.bytes_);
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
    indexRecords_ = snapshot.records_;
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
        logAppendable_ = true;
        logValidLength_ = writer->length();
    }
    log_ = writer;
    return writer;
}

bool Postbox::logNewEntries(std::size_t count, std::optional<IndexLogCommit>& commit)
{
    commit.reset();
    std::unique_lock<std::mutex> files(indexFiles_);
    if (!indexUsable_ || indexHeldElsewhere())
        return false;
    if (count == 0)
        return true;
    // A flush that failed leaves the log in doubt, and a log that cannot take
    // records (damaged, or of the first layout) is not appended to: the index
    // is written whole instead.
    if (!logTakes(count)) {
        auto snapshot = takeSnapshot(std::move(files));
        return writeSnapshot(snapshot);
    }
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
    return count > 0 && logAppendable_ && logRecords_ + count <= logBound(indexRecords_) &&
           !(open && open->flusher()->broken());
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

bool Postbox::openSession()
{
    if (inSession_)
        return false;
    sessionView_.clear();
    for (auto& entry : entries_)
        if (entry.state == MailEntryState::Present)
            sessionView_.push_back(SessionMessage{&entry, 0});
    countView();
    inSession_ = true;
    return true;
}

namespace {

// Opens a mail file without following a link or waiting on a pipe, and measures it.
SessionFileCheck checkMailFile(const std::string& path)
{
    SessionFileCheck check;
    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(path, FileAccess::ReadNoLink, FileShare::ReadWrite, error);
    if (!file) {
        // A link refuses to open: it is no mail file, whatever it points at.
        struct stat st {};
        if (error == FileErrorKind::NotFound)
            check.problem = SessionFileCheck::Problem::Missing;
        else if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
            check.problem = SessionFileCheck::Problem::NotMailFile;
        else
            check.problem = SessionFileCheck::Problem::Unreadable;
        check.error = error;
        return check;
    }
    struct stat st {};
    if (::fstat(file->fd(), &st) != 0 || !S_ISREG(st.st_mode)) {
        check.problem = SessionFileCheck::Problem::NotMailFile;
        return check;
    }
    check.size = static_cast<std::uint64_t>(st.st_size) + 2;
    return check;
}

}  // namespace

std::vector<SessionFileCheck> Postbox::checkSessionFiles(const std::string& mailboxFolder) const
{
    std::vector<SessionFileCheck> checks;
    checks.reserve(sessionView_.size());
    for (const auto& message : sessionView_) {
        // The path is fixed from the entry's creation, and the session holds
        // the postbox: the entry stays where it is while this runs.
        const std::string& path = message.entry->mailFilePath;
        if (!isMailFileOf(mailboxFolder, path))
            checks.push_back(SessionFileCheck{SessionFileCheck::Problem::NotMailFile, FileErrorKind::None, 0});
        else
            checks.push_back(checkMailFile(path));
    }
    return checks;
}

void Postbox::applySessionFiles(const std::vector<SessionFileCheck>& checks)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < sessionView_.size() && i < checks.size(); ++i) {
        if (checks[i].problem != SessionFileCheck::Problem::None)
            continue;
        sessionView_[kept] = SessionMessage{sessionView_[i].entry, checks[i].size};
        ++kept;
    }
    sessionView_.resize(std::min(kept, sessionView_.size()));
    countView();
}

bool Postbox::openSession(std::vector<std::string>* missing)
{
    if (!openSession())
        return false;
    std::vector<SessionFileCheck> checks;
    checks.reserve(sessionView_.size());
    for (const auto& message : sessionView_) {
        checks.push_back(checkMailFile(message.entry->mailFilePath));
        // Only a missing file leaves the view here; one that cannot be read stays.
        if (checks.back().problem == SessionFileCheck::Problem::Missing) {
            if (missing)
                missing->push_back(message.entry->mailFilePath);
        } else {
            checks.back().problem = SessionFileCheck::Problem::None;
        }
    }
    applySessionFiles(checks);
    return true;
}

bool Postbox::closeSession()
{
    if (!inSession_)
        return false;
    sessionView_.clear();
    sessionView_.shrink_to_fit();
    countView();
    inSession_ = false;
    dropDeletedEntries();
    return true;
}

// An entry whose deletion is committed that no session points at any more
// leaves the list; the index no longer names it.
void Postbox::dropDeletedEntries()
{
    entries_.remove_if([](const MailEntry& entry) { return entry.state == MailEntryState::Deleted; });
}

MailEntry* Postbox::messageEntry(int n) const
{
    if (!inSession_ || n < 1 || n > static_cast<int>(sessionView_.size()))
        return nullptr;
    return sessionView_[static_cast<std::size_t>(n - 1)].entry;
}

int Postbox::presentCount() const
{
    return viewPresent_;
}

std::uint64_t Postbox::messageSize(int n) const
{
    if (!messageEntry(n))
        return 0;
    return sessionView_[static_cast<std::size_t>(n - 1)].size;
}

std::uint64_t Postbox::presentSize() const
{
    return viewPresentSize_;
}

void Postbox::countView()
{
    viewPresent_ = 0;
    viewPresentSize_ = 0;
    for (const auto& message : sessionView_) {
        if (message.entry->state == MailEntryState::Present) {
            ++viewPresent_;
            viewPresentSize_ += message.size;
        }
    }
}

bool Postbox::isUnavailable(int n) const
{
    const MailEntry* entry = messageEntry(n);
    return entry == nullptr || entry->state != MailEntryState::Present;
}

void Postbox::markDeleted(int n)
{
    MailEntry* entry = messageEntry(n);
    if (!entry)
        return;
    if (entry->state == MailEntryState::Present) {
        --viewPresent_;
        viewPresentSize_ -= sessionView_[static_cast<std::size_t>(n - 1)].size;
    }
    entry->state = MailEntryState::MarkedDeleted;
}

void Postbox::unmarkDeleted(int n)
{
    if (MailEntry* entry = messageEntry(n); entry && entry->state == MailEntryState::MarkedDeleted) {
        entry->state = MailEntryState::Present;
        ++viewPresent_;
        viewPresentSize_ += sessionView_[static_cast<std::size_t>(n - 1)].size;
    }
}

void Postbox::unmarkAll()
{
    for (int n = 1; n <= sessionCount(); ++n)
        unmarkDeleted(n);
}

}  // namespace postbox
