// Postbox::loadIndex on arbitrary file bytes. A damaged file leaves the index
// unusable and is never rewritten; a usable one saves and reloads to the same
// entries, and the saved file reads back through the reader record by record.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <list>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/file.h"
#include "store/index_file.h"
#include "store/postbox.h"

namespace {

using namespace postbox;
using postbox::fuzz::ScratchFolder;

void writeFile(const std::string& path, const std::uint8_t* data, std::size_t size)
{
    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(path, FileAccess::Write, FileShare::None, error);
    FUZZ_CHECK(file.has_value());
    file->write(data, size);
    file->close();
}

bool sameEntry(const MailEntry& a, const MailEntry& b)
{
    return a.state == b.state && a.sender == b.sender && a.mailFilePath == b.mailFilePath &&
           a.receivedTime == b.receivedTime;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = ScratchFolder::file("index.box");
    writeFile(path, data, size);

    Postbox postbox("fuzz", "", "", "", path);
    FUZZ_CHECK(postbox.loadIndex());
    // Never more entries than 10-byte records fit in the file.
    FUZZ_CHECK(postbox.entries().size() <= size / 10);

    if (!postbox.indexUsable()) {
        // A damaged index takes no entries and is never replaced.
        FUZZ_CHECK(!postbox.addEntry("s", "p", 1));
        FUZZ_CHECK(!postbox.saveIndex());
        const std::string kept = postbox::fuzz::readWholeFile(path);
        FUZZ_CHECK(kept.size() == size && (size == 0 || kept.compare(0, size, reinterpret_cast<const char*>(data),
                                                                      size) == 0));
        return 0;
    }

    // The file's records in file order, then the end marker: loading put each in front.
    std::list<MailEntry> expected;
    for (const auto& entry : postbox.entries())
        if (entry.state != MailEntryState::Deleted)
            expected.push_front(entry);

    FUZZ_CHECK(postbox.saveIndex());
    {
        // The saved file is the canonical encoding of the entries.
        std::string encoded;
        for (const auto& entry : postbox.entries())
            if (entry.state != MailEntryState::Deleted)
                appendIndexRecord(encoded, entry);
        appendIndexNumber(encoded, kIndexEndMarker);
        FUZZ_CHECK(postbox::fuzz::readWholeFile(path) == encoded);
    }

    Postbox reloaded("fuzz", "", "", "", path);
    FUZZ_CHECK(reloaded.loadIndex());
    FUZZ_CHECK(reloaded.indexUsable());
    FUZZ_CHECK(reloaded.entries().size() == expected.size());
    auto a = reloaded.entries().begin();
    for (auto b = expected.begin(); b != expected.end(); ++a, ++b)
        FUZZ_CHECK(sameEntry(*a, *b));

    // The session view numbers exactly the Present entries in list order,
    // but those whose mail file does not exist, which it names instead.
    std::vector<std::string> missing;
    FUZZ_CHECK(reloaded.openSession(&missing));
    int present = 0;
    std::size_t gone = 0;
    for (const auto& entry : reloaded.entries()) {
        if (entry.state != MailEntryState::Present)
            continue;
        struct stat st {};
        if (::stat(entry.mailFilePath.c_str(), &st) != 0 && errno == ENOENT) {
            FUZZ_CHECK(gone < missing.size() && missing[gone++] == entry.mailFilePath);
            continue;
        }
        FUZZ_CHECK(reloaded.messageEntry(++present) == &entry);
    }
    FUZZ_CHECK(gone == missing.size());
    FUZZ_CHECK(reloaded.sessionCount() == present);
    FUZZ_CHECK(reloaded.messageEntry(0) == nullptr && reloaded.messageEntry(present + 1) == nullptr);
    FUZZ_CHECK(!reloaded.loadIndex());  // refused while in the session
    FUZZ_CHECK(reloaded.closeSession());
    return 0;
}
