// The collected-ids file: parsing, appending with a shared flush, compaction.

#include "protocol/provider/collected_ids.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "platform/file.h"
#include "platform/group_sync.h"
#include "store/index_log.h"

namespace postbox {

namespace {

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

std::string framed(std::string body)
{
    body += '\t';
    body += checkOf(body);
    body += '\n';
    return body;
}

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
    const std::size_t lastTab = line.rfind('\t');
    if (lastTab == std::string::npos || line.size() - lastTab - 1 != 16)
        return {};
    if (checkOf(std::string_view(line).substr(0, lastTab + 1)) != line.substr(lastTab + 1))
        return {};
    auto fields = split(line.substr(0, lastTab));
    if ((fields[0] == "S" && fields.size() == 6) || (fields[0] == "C" && fields.size() == 3))
        return fields;
    return {};
}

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

}  // namespace

std::string collectedScope(const std::string& kind, const std::string& host, const std::string& account,
                           const std::string& mailbox)
{
    return fieldText(kind + "://" + account + "@" + host + "/" + mailbox);
}

static std::vector<std::string> splitNames(const std::string& joined)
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

static CollectedIds::Stored storedOf(const std::vector<std::string>& fields)
{
    CollectedIds::Stored stored;
    stored.mailFile = fields[3];
    stored.postboxes = splitNames(fields[4]);
    unsigned long long start = 0, length = 0, hash = 0;
    if (std::sscanf(fields[5].c_str(), "%llx/%llx/%llx", &start, &length, &hash) == 3) {
        stored.start = start;
        stored.length = length;
        stored.hash = hash;
    }
    return stored;
}

CollectedIds::CollectedIds(const std::string& path, std::string scope, const StoredCheck& check)
    : path_(path), scope_(fieldText(std::move(scope)))
{
    // Confirmations first, wherever they stand, so that only stored records
    // without one are checked.
    readLines(path_, [&](const std::string& line) {
        const auto fields = checkedFields(line);
        if (!fields.empty() && fields[1] == scope_ && fields[0] == "C")
            collected_.insert(fields[2]);
    });
    std::vector<std::string> newlyConfirmed;
    readLines(path_, [&](const std::string& line) {
        const auto fields = checkedFields(line);
        if (fields.empty() || fields[1] != scope_ || fields[0] != "S" || collected_.count(fields[2]))
            return;
        if (check(storedOf(fields))) {
            collected_.insert(fields[2]);
            newlyConfirmed.push_back(fields[2]);
        }
    });
    const bool existed = ::access(path_.c_str(), F_OK) == 0;
    sync_ = std::make_shared<GroupSync>(openForAppend(path_), GroupSync::Kind::Data);
    if (!existed)
        syncFolder(folderOf(path_));
    // A line torn by a crash is ended here, so that the next record starts a line of its own.
    if (existed && !endsWithLineEnd(path_))
        append("\n");
    for (const auto& id : newlyConfirmed)
        append(framed("C\t" + scope_ + "\t" + id));
}

CollectedIds::~CollectedIds() = default;

bool CollectedIds::contains(const std::string& id) const
{
    std::lock_guard lock(mutex_);
    return collected_.count(fieldText(id)) > 0;
}

std::size_t CollectedIds::size() const
{
    std::lock_guard lock(mutex_);
    return collected_.size();
}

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
    char content[64];
    std::snprintf(content, sizeof content, "%llx/%llx/%llx", static_cast<unsigned long long>(stored.start),
                  static_cast<unsigned long long>(stored.length), static_cast<unsigned long long>(stored.hash));
    return append(framed("S\t" + scope_ + "\t" + fieldText(id) + "\t" + fieldText(stored.mailFile) + "\t" + joined +
                         "\t" + content));
}

std::uint64_t CollectedIds::recordConfirmed(const std::string& id)
{
    const std::uint64_t ticket = append(framed("C\t" + scope_ + "\t" + fieldText(id)));
    std::lock_guard lock(mutex_);
    collected_.insert(fieldText(id));
    return ticket;
}

int CollectedIds::syncThrough(std::uint64_t ticket)
{
    return sync_->syncThrough(ticket);
}

int CollectedIds::syncAll()
{
    std::uint64_t ticket;
    {
        std::lock_guard lock(mutex_);
        ticket = lastTicket_;
    }
    return ticket == 0 ? 0 : sync_->syncThrough(ticket);
}

void CollectedIds::compact(const std::function<bool(const std::string&)>& keep)
{
    std::string kept;
    std::size_t ours = 0;
    std::unordered_set<std::string> written;
    readLines(path_, [&](const std::string& line) {
        const auto fields = checkedFields(line);
        if (fields.empty())
            return;
        if (fields[1] != scope_) {
            kept += line + "\n";
            return;
        }
        ++ours;
        if (fields[0] == "C" && keep(fields[2]) && written.insert(fields[2]).second)
            kept += line + "\n";
    });
    if (ours < 1024 || written.size() * 2 > ours)
        return;  // not worth a rewrite yet
    std::lock_guard lock(mutex_);
    std::string error;
    if (!replaceFile(path_, kept, kPrivateFileMode, error))
        throw FileError(FileErrorKind::HardwareError, 0, error);
    sync_ = std::make_shared<GroupSync>(openForAppend(path_), GroupSync::Kind::Data);
    lastTicket_ = 0;
    collected_ = std::move(written);
}

}  // namespace postbox
