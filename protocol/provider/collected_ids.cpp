// The collected-ids file: parsing, appending with a shared flush, compaction.

#include "protocol/provider/collected_ids.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <map>
#include <optional>
#include <unistd.h>
#include <vector>

#include "platform/file.h"
#include "platform/group_sync.h"
#include "store/index_log.h"

namespace postbox {

namespace {

// The hash is padded with zeros to exactly 16 digits, the length checkedFields insists on; the
// 17th byte of the buffer is for the terminator.
std::string checkOf(std::string_view bytes)
{
    ContentHash hash;
    hash.add(bytes.data(), bytes.size());
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash.value()));
    return text;
}

// Tabs and line ends cannot stand inside a field.
std::string fieldText(std::string text)
{
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r')
            c = '?';
    return text;
}

// The tab goes in before the hash is taken and so is covered by it; checkedFields hashes up to and
// including the last tab to match.
std::string framed(std::string body)
{
    body += '\t';
    body += checkOf(body);
    body += '\n';
    return body;
}

// Empty fields are kept, so "a\t\tb" gives three. The result has at least one field even for an
// empty line, which lets checkedFields read fields[0] without asking.
std::vector<std::string> split(const std::string& line)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    while (true) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// The fields of a whole line whose check holds; empty otherwise.
std::vector<std::string> checkedFields(const std::string& line)
{
    // The check is cut off before the fields are counted: a stored record then has 6, a junk
    // record 7 with its marks, and the others 3. storedOf and apply index into the fields relying
    // on these counts.
    const std::size_t lastTab = line.rfind('\t');
    if (lastTab == std::string::npos || line.size() - lastTab - 1 != 16)
        return {};
    if (checkOf(std::string_view(line).substr(0, lastTab + 1)) != line.substr(lastTab + 1))
        return {};
    auto fields = split(line.substr(0, lastTab));
    if ((fields[0] == "S" && fields.size() == 6) || (fields[0] == "J" && fields.size() == 7))
        return fields;
    if ((fields[0] == "L" || fields[0] == "C" || fields[0] == "T" || fields[0] == "R") && fields.size() == 3)
        return fields;
    return {};
}

// Calls visit with each complete line, without its line feed. A missing file counts as an empty
// one, while another failure to open it raises FileError. Lines may span two reads, as line keeps
// its content between buffers.
template <typename Visit>
void readLines(const std::string& path, Visit visit)
{
    FileErrorKind error{};
    auto file = File::open(path, FileAccess::Read, FileShare::ReadWrite, error);
    if (!file) {
        if (error == FileErrorKind::NotFound)
            return;
        throw FileError(error, 0, "open");
    }
    std::string line;
    char buffer[16384];
    while (std::size_t got = file->read(buffer, sizeof buffer)) {
        for (std::size_t i = 0; i < got; ++i) {
            if (buffer[i] != '\n') {
                line += buffer[i];
                continue;
            }
            visit(line);
            line.clear();
        }
    }
    // A last line without its end is torn.
}

// False means that a line feed has to be added before the next record. An empty file needs none,
// and one that cannot be opened or read here is also reported as true.
bool endsWithLineEnd(const std::string& path)
{
    FileErrorKind error{};
    auto file = File::open(path, FileAccess::Read, FileShare::ReadWrite, error);
    if (!file)
        return true;
    const std::uint64_t length = file->length();
    if (length == 0)
        return true;
    char last = 0;
    if (::pread(file->fd(), &last, 1, static_cast<off_t>(length - 1)) != 1)
        return true;
    return last == '\n';
}

int openForAppend(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0)
        throw FileError(FileErrorKind::AccessDenied, errno, "open");
    return fd;
}

// A blank is outside the accepted range, so an id that passes can never look like an escaped one,
// which starts with a blank. The empty id fails and is written as a lone blank.
bool printableId(const std::string& id)
{
    for (unsigned char c : id)
        if (c < 0x21 || c > 0x7E)
            return false;
    return !id.empty();
}

// The account part of a scope ("kind://ACCOUNT@host/mailbox"): the host
// holds neither "@" nor "/", the account may hold an "@".
std::string accountOfScope(const std::string& scope)
{
    const std::size_t begin = scope.find("://");
    if (begin == std::string::npos)
        return {};
    for (std::size_t at = scope.find('@', begin + 3); at != std::string::npos; at = scope.find('@', at + 1)) {
        const std::size_t slash = scope.find('/', at + 1);
        if (slash != std::string::npos && scope.find('@', at + 1) > slash)
            return scope.substr(begin + 3, at - begin - 3);
    }
    return {};
}

// An empty text gives no names, and "a/b" gives two.
std::vector<std::string> splitNames(const std::string& joined)
{
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start < joined.size()) {
        std::size_t slash = joined.find('/', start);
        if (slash == std::string::npos)
            slash = joined.size();
        names.push_back(joined.substr(start, slash - start));
        start = slash + 1;
    }
    return names;
}

CollectedIds::Stored storedOf(const std::vector<std::string>& fields)
{
    CollectedIds::Stored stored;
    stored.mailFile = fields[3];
    stored.postboxes = splitNames(fields[4]);
    unsigned long long start = 0, length = 0, hash = 0, size = 0;
    // Three numbers are a record without a size: size stays 0 and fileFirst false. Four set
    // fileFirst even when the size among them is 0. With fewer than three, the content fields keep
    // their zeros.
    const int got = std::sscanf(fields[5].c_str(), "%llx/%llx/%llx/%llx", &start, &length, &hash, &size);
    if (got >= 3) {
        stored.start = start;
        stored.length = length;
        stored.hash = hash;
        stored.size = got == 4 ? size : 0;
        stored.fileFirst = got == 4;
    }
    if (fields[0] == "J") {
        stored.junk = true;
        stored.marks = splitNames(fields[6]);
    }
    return stored;
}

// What the records of one id say, read in their order.
struct IdState {
    bool collected = false;
    std::uint64_t size = 0;
    std::optional<CollectedIds::Stored> pending;  // stored, no outcome yet
    std::optional<CollectedIds::Stored> last;     // the record of the confirmed message
    // The lines are kept as read, check included, so that compact can write them back unchanged.
    std::string pendingLine, linkedLine, lastLine, confirmLine;
};

using ScopeStates = std::unordered_map<std::string, IdState>;

// Replays one record onto its id's state, so records must come in file order. S, L, C ends with
// collected set, last holding the stored record and nothing pending. After S alone, pending
// remains and the id needs settling.
void apply(ScopeStates& states, const std::vector<std::string>& fields, const std::string& line)
{
    IdState& state = states[fields[2]];
    switch (fields[0][0]) {
    case 'S':
    case 'J':
        state.pending = storedOf(fields);
        state.pendingLine = line;
        // A newer stored record replaces the one before it, whose linked line must not be taken
        // for its own.
        state.linkedLine.clear();
        break;
    case 'L':  // every link of the stored message was made
        if (state.pending) {
            state.pending->linked = true;
            state.linkedLine = line;
        }
        break;
    case 'C':
        state.collected = true;
        if (state.pending) {
            state.last = std::move(state.pending);
            state.lastLine = std::move(state.pendingLine);
            state.size = state.last->size;
        }
        state.confirmLine = line;
        // Needed even after the move above: a moved-from optional still holds a value, and the id
        // would be settled again as if it had no outcome.
        state.pending.reset();
        break;
    case 'T':
        // Drops just the pending record; an id confirmed earlier stays collected.
        state.pending.reset();
        break;
    case 'R':  // the content stays known: its file may be listed still
        state.collected = false;
        state.pending.reset();
        break;
    }
}

// Ids whose taken-back record could not be written, per scope: this process
// settles their stored records so until one is written.
std::mutex withdrawnMutex;
std::unordered_set<std::string> withdrawn;

// Neither part can contain a tab, as the scope has been through fieldText and the id is in its
// escaped form, so two pairs cannot give the same key.
std::string withdrawnKey(const std::string& scope, const std::string& id)
{
    return scope + '\t' + id;
}

bool isWithdrawn(const std::string& scope, const std::string& id)
{
    std::lock_guard lock(withdrawnMutex);
    return withdrawn.count(withdrawnKey(scope, id)) > 0;
}

// What this process knows of the listings it saw, per file and scope: how
// many listings each id was missing from, and how many collected ids the
// last listing held.
struct ListingMemory {
    std::unordered_map<std::string, int> misses;
    std::optional<std::size_t> lastKnown;
};
// Taken while a CollectedIds holds its own mutex_ (noteListing, compact). Taking the two in the
// opposite order could deadlock.
std::mutex listingMutex;
std::unordered_map<std::string, ListingMemory> listings;

// An id leaves at the third counted listing in a row without it; being seen again sets its count
// back to nothing.
constexpr int kMissesBeforeLeaving = 3;

}  // namespace

// The id "a b%" becomes " a%20b%25". A "%" is escaped behind the leading blank but stays as it is
// in a printable id such as "5%"; the blank tells the two forms apart.
std::string collectedIdField(const std::string& id)
{
    if (printableId(id))
        return id;
    static const char* const kHex = "0123456789ABCDEF";
    std::string field = " ";
    for (unsigned char c : id) {
        if (c < 0x21 || c > 0x7E || c == '%') {
            field += '%';
            field += kHex[c >> 4];
            field += kHex[c & 15];
        } else {
            field += static_cast<char>(c);
        }
    }
    return field;
}

std::string collectedScope(const std::string& kind, const std::string& host, const std::string& account,
                           const std::string& mailbox)
{
    return fieldText(kind + "://" + account + "@" + host + "/" + mailbox);
}

CollectedIds::CollectedIds(const std::string& path, std::string scope, const StoredCheck& check)
    : path_(path), scope_(fieldText(std::move(scope)))
{
    const std::string account = accountOfScope(scope_);
    ScopeStates states;
    std::map<std::string, ScopeStates> family;  // the account's other scopes
    readLines(path_, [&](const std::string& line) {
        const auto fields = checkedFields(line);
        if (fields.empty())
            return;
        if (fields[1] == scope_)
            apply(states, fields, line);
        else if (!account.empty() && accountOfScope(fields[1]) == account)
            apply(family[fields[1]], fields, line);
    });
    // Has to be asked before the file is opened for appending, since that creates it. For a new
    // file the folder is synced too, so that its entry survives a crash.
    const bool existed = ::access(path_.c_str(), F_OK) == 0;
    sync_ = std::make_shared<GroupSync>(openForAppend(path_), GroupSync::Kind::Data);
    if (!existed)
        syncFolder(folderOf(path_));
    // A line torn by a crash is ended here, so that the next record starts a line of its own.
    if (existed && !endsWithLineEnd(path_))
        append("\n");
    bool settled = false;
    for (auto& [id, state] : states) {
        if (state.pending) {
            // A taking back that this process could not write down goes before the check, so the
            // owner is not asked about that message again.
            const Outcome outcome = isWithdrawn(scope_, id) ? Outcome::TakenBack : check(*state.pending);
            if (outcome != Outcome::Completing) {
                // The ids in states come from the file and are already in written form; passing
                // them through collectedIdField again would escape an escaped id twice.
                append(framed((outcome == Outcome::TakenBack ? "T\t" : "C\t") + scope_ + "\t" + id));
                settled = true;
            }
            if (outcome == Outcome::TakenBack) {
                std::lock_guard lock(withdrawnMutex);
                withdrawn.erase(withdrawnKey(scope_, id));
            } else {
                // Reached for Completing as well as Collected. The first counts as collected in
                // memory although its stored record remains open in the file.
                state.collected = true;
                state.last = std::move(state.pending);
                state.size = state.last->size;
            }
        }
        if (state.collected)
            collected_.emplace(id, state.size);
        // Asks for last and not for collected: the content of an id removed at the provider can
        // still be found by sameContent.
        if (state.last)
            contents_.emplace(std::make_pair(state.last->length, state.last->hash), *state.last);
    }
    // The owner acts on the outcomes (removes the files taken back) only once they are on disk.
    if (settled && syncAll() != 0)
        throw FileError(FileErrorKind::HardwareError, 0, "flush");
    // The other scopes of the account add their confirmed contents and nothing else; their open
    // records are left for the opening of those scopes.
    for (const auto& [otherScope, others] : family)
        for (const auto& [id, state] : others)
            if (state.last)
                contents_.emplace(std::make_pair(state.last->length, state.last->hash), *state.last);
}

CollectedIds::~CollectedIds() = default;

// Reads the whole file before settling, then opens just the scopes with an open record. The
// constructor reads the file again and writes the outcomes.
void CollectedIds::settleAll(const std::string& path, const StoredCheck& check)
{
    std::map<std::string, ScopeStates> scopes;
    readLines(path, [&](const std::string& line) {
        const auto fields = checkedFields(line);
        if (!fields.empty())
            apply(scopes[fields[1]], fields, line);
    });
    for (const auto& [scope, states] : scopes) {
        bool open = false;
        for (const auto& entry : states)
            open = open || entry.second.pending.has_value();
        if (open) {
            // Opening the scope settles it, durably.
            CollectedIds ids(path, scope, check);
        }
    }
}

bool CollectedIds::contains(const std::string& id) const
{
    std::lock_guard lock(mutex_);
    return collected_.count(collectedIdField(id)) > 0;
}

bool CollectedIds::holds(const std::string& id, std::uint64_t size) const
{
    std::lock_guard lock(mutex_);
    const auto found = collected_.find(collectedIdField(id));
    // A recorded size of 0 fits whatever the provider says now. With 4800 recorded, 5000 is
    // refused.
    return found != collected_.end() && (found->second == 0 || found->second == size);
}

std::size_t CollectedIds::size() const
{
    std::lock_guard lock(mutex_);
    return collected_.size();
}

std::vector<CollectedIds::Stored> CollectedIds::sameContent(std::uint64_t length, std::uint64_t hash) const
{
    std::lock_guard lock(mutex_);
    std::vector<Stored> found;
    const auto [from, to] = contents_.equal_range({length, hash});
    for (auto it = from; it != to; ++it)
        found.push_back(it->second);
    return found;
}

// The lock is held until the last byte is written, so that a short write cannot let another
// thread's record into the middle of this one. The ticket is taken under the same lock after the
// write. Callers must not hold mutex_, which is not recursive.
std::uint64_t CollectedIds::append(const std::string& line)
{
    std::lock_guard lock(mutex_);
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t wrote = ::write(sync_->fd(), line.data() + done, line.size() - done);
        if (wrote < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            throw FileError(error == ENOSPC || error == EDQUOT ? FileErrorKind::DiskFull : FileErrorKind::HardwareError,
                            error, "write");
        }
        done += static_cast<std::size_t>(wrote);
    }
    lastTicket_ = sync_->ticket();
    return lastTicket_;
}

std::uint64_t CollectedIds::recordStored(const std::string& id, const Stored& stored)
{
    std::string joined;
    for (const auto& name : stored.postboxes)
        joined += (joined.empty() ? "" : "/") + fieldText(name);
    char content[96];
    // Start 16, length 4096, hash 171 and size 4080 are written as "10/1000/ab/ff0". Four numbers
    // of up to 16 digits with their slashes fit in the buffer.
    std::snprintf(content, sizeof content, "%llx/%llx/%llx/%llx", static_cast<unsigned long long>(stored.start),
                  static_cast<unsigned long long>(stored.length), static_cast<unsigned long long>(stored.hash),
                  static_cast<unsigned long long>(stored.size));
    std::string line = (stored.junk ? "J\t" : "S\t") + scope_ + "\t" + collectedIdField(id) + "\t" +
                       fieldText(stored.mailFile) + "\t" + joined + "\t" + content;
    if (stored.junk) {
        std::string marks;
        for (const auto& mark : stored.marks)
            marks += (marks.empty() ? "" : "/") + fieldText(mark);
        line += "\t" + marks;
    }
    const std::uint64_t ticket = append(framed(std::move(line)));
    std::lock_guard lock(mutex_);
    // Set after the append, so a failed write leaves nothing pending in memory.
    pending_[collectedIdField(id)] = stored;
    return ticket;
}

// Has to follow recordStored for the same id: on reading, a linked record without a pending stored
// one is ignored.
void CollectedIds::recordLinked(const std::string& id)
{
    append(framed("L\t" + scope_ + "\t" + collectedIdField(id)));
}

std::uint64_t CollectedIds::recordConfirmed(const std::string& id)
{
    const std::string field = collectedIdField(id);
    const std::uint64_t ticket = append(framed("C\t" + scope_ + "\t" + field));
    std::lock_guard lock(mutex_);
    // Stays 0, not known, when this object recorded no stored message for the id; holds then
    // accepts any size for it.
    std::uint64_t size = 0;
    if (auto found = pending_.find(field); found != pending_.end()) {
        size = found->second.size;
        contents_.emplace(std::make_pair(found->second.length, found->second.hash), found->second);
        pending_.erase(found);
    }
    collected_[field] = size;
    return ticket;
}

// The inner block releases mutex_ before append and syncAll, which take it themselves. A failed
// write and a failed flush both end in withdrawn, which the constructor consults when it next
// finds the stored record open.
void CollectedIds::recordTakenBack(const std::string& id)
{
    const std::string field = collectedIdField(id);
    {
        std::lock_guard lock(mutex_);
        pending_.erase(field);
    }
    try {
        append(framed("T\t" + scope_ + "\t" + field));
        if (syncAll() == 0)
            return;
    } catch (const FileError&) {
    }
    std::lock_guard lock(withdrawnMutex);
    withdrawn.insert(withdrawnKey(scope_, field));
}

// Forgets an id once its record is written, so when a write fails midway the earlier ids are
// already gone from memory and the later ones still count. Their contents stay known, and nothing
// is flushed here.
void CollectedIds::recordRemoved(const std::vector<std::string>& ids)
{
    for (const auto& id : ids) {
        const std::string field = collectedIdField(id);
        append(framed("R\t" + scope_ + "\t" + field));
        std::lock_guard lock(mutex_);
        collected_.erase(field);
    }
}

int CollectedIds::syncThrough(std::uint64_t ticket)
{
    return sync_->syncThrough(ticket);
}

// The lock covers just the reading of the ticket, so appends can go on during a slow flush. Ticket
// 0 means that nothing was appended since the file was opened or rewritten.
int CollectedIds::syncAll()
{
    std::uint64_t ticket;
    {
        std::lock_guard lock(mutex_);
        ticket = lastTicket_;
    }
    return ticket == 0 ? 0 : sync_->syncThrough(ticket);
}

void CollectedIds::noteListing(const std::unordered_set<std::string>& present, bool keepMode)
{
    std::unordered_set<std::string> leaving;
    {
        std::lock_guard lock(mutex_);
        std::unordered_set<std::string> listed;
        // Put into written form, since collected_ is keyed by it.
        for (const auto& id : present)
            listed.insert(collectedIdField(id));
        std::size_t known = 0;
        for (const auto& [id, size] : collected_)
            known += listed.count(id);
        std::lock_guard memoryLock(listingMutex);
        ListingMemory& memory = listings[path_ + '\n' + scope_];
        // The first listing this process sees for the scope is measured against the number of
        // collected ids.
        const std::size_t before = memory.lastKnown.value_or(collected_.size());
        // Updated even when the listing does not count, so a lasting drop is accepted the next
        // time. After 100 known ids a listing with 40 is ignored (80 is below 100), but a second
        // one with 40 counts (80 against 40).
        memory.lastKnown = known;
        // An empty listing in keep mode, or one holding less than half of
        // what the last one held, may be the server's fault: it makes no id
        // leave (records of ids removed or taken back may still go).
        const bool counts = !(keepMode && listed.empty()) && known * 2 >= before;
        for (const auto& [id, size] : collected_) {
            if (!counts)
                break;
            if (listed.count(id)) {
                memory.misses.erase(id);
            } else if (++memory.misses[id] >= kMissesBeforeLeaving) {
                // When compact decides against a rewrite the count is not cleared, so the id is
                // offered again at the next counted listing that lacks it.
                leaving.insert(id);
            }
        }
    }
    // Called after the block has released mutex_, which compact locks for itself.
    compact(leaving);
}

// Reads the file again under the lock, so that no append through this object falls between the
// reading and the replacement. Lines of other scopes are copied as they are; lines that fail their
// check are dropped by a rewrite.
void CollectedIds::compact(const std::unordered_set<std::string>& leaving)
{
    std::lock_guard lock(mutex_);
    std::string kept;
    std::size_t ours = 0;  // this scope's records, and those a rewrite keeps
    std::size_t keptOurs = 0;
    ScopeStates states;
    readLines(path_, [&](const std::string& line) {
        const auto fields = checkedFields(line);
        if (fields.empty())
            return;
        if (fields[1] != scope_) {
            kept += line + "\n";
        } else {
            ++ours;
            apply(states, fields, line);
        }
    });
    std::unordered_map<std::string, std::uint64_t> remaining;
    auto keep = [&](const std::string& line) {
        kept += line + "\n";
        ++keptOurs;
    };
    // The lines are written in the order apply needs to reach the same state: stored, confirmed,
    // then a newer stored record with its linked one. Ids that were removed or taken back, with
    // nothing else open, leave no line.
    for (const auto& [id, state] : states) {
        if (state.collected && !leaving.count(id)) {
            if (state.last)
                keep(state.lastLine);
            keep(state.confirmLine);
            remaining.emplace(id, state.size);
        }
        if (state.pending) {
            keep(state.pendingLine);
            if (state.pending->linked)
                keep(state.linkedLine);
            // Still being linked into some postboxes: collected, though no outcome is written.
            if (const auto found = collected_.find(id); found != collected_.end())
                remaining.emplace(id, found->second);
        }
    }
    // Of 2000 records of this scope, keeping 1001 leaves the file alone and keeping 1000 rewrites
    // it. Without a rewrite collected_ is unchanged too, so memory and file still agree on the
    // leaving ids.
    if (ours < 1024 || keptOurs * 2 > ours)
        return;  // not worth a rewrite yet
    std::string error;
    if (!replaceFile(path_, kept, kPrivateFileMode, error))
        throw FileError(FileErrorKind::HardwareError, 0, error);
    // The path now holds the new content, so appending goes on through a newly opened descriptor.
    // Tickets of the former GroupSync mean nothing to this one, hence the return to 0.
    sync_ = std::make_shared<GroupSync>(openForAppend(path_), GroupSync::Kind::Data);
    lastTicket_ = 0;
    collected_ = std::move(remaining);
    std::lock_guard memoryLock(listingMutex);
    ListingMemory& memory = listings[path_ + '\n' + scope_];
    // An id that comes back later starts again with no misses.
    for (const auto& id : leaving)
        memory.misses.erase(id);
}

}  // namespace postbox
