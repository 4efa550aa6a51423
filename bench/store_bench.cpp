// The mail store's costs that grow with the mail: writing and reading index
// files, applying a POP3 session's deletions, and finding a free mail file name.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "store/mailfile.h"
#include "store/postbox.h"
#include "store/postbox_directory.h"
#include "support/temp_folder.h"

using namespace postbox;
using postbox::testing::TempFolder;

namespace {

// Leaves an empty file at path, emptying one that is already there. Failure throws, so that no
// benchmark goes on without a file it counts on.
void touch(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        throw std::runtime_error("cannot create " + path);
    ::close(fd);
}

// A sender and mail file path of the lengths a real delivery gives.
void addMail(Postbox& box, const TempFolder& folder, std::uint32_t number)
{
    // Only the index entry is made here; a benchmark that needs the file itself calls touch(). The
    // largest number used, 200000, gives 1700200000, which still fits 32 signed bits.
    box.addEntry("sender" + std::to_string(number) + "@provider.example", folder.file(mailFileName(number)),
                 static_cast<std::int32_t>(1700000000 + number));
}

// Entries are numbered from 1. Callers declare the TempFolder before the box, so the box is
// destroyed first and its index path stays valid throughout its life.
std::unique_ptr<Postbox> postboxWith(const TempFolder& folder, std::int64_t entries)
{
    auto box = std::make_unique<Postbox>("bench", "", "", "", folder.file("bench.box"));
    box->loadIndex();
    for (std::int64_t i = 0; i < entries; ++i)
        addMail(*box, folder, static_cast<std::uint32_t>(i + 1));
    return box;
}

void BM_SaveIndex(benchmark::State& state)
{
    TempFolder folder;
    auto box = postboxWith(folder, state.range(0));
    for (auto _ : state)
        if (!box->saveIndex())
            state.SkipWithError("saveIndex failed");
    state.SetItemsProcessed(state.iterations() * state.range(0));
    // The file's size is read after the loop, once the saves have written it.
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(std::filesystem::file_size(box->indexPath())));
}
BENCHMARK(BM_SaveIndex)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LoadIndex(benchmark::State& state)
{
    TempFolder folder;
    auto written = postboxWith(folder, state.range(0));
    written->saveIndex();
    // A second Postbox on the same index path, so that the entries counted below come from the
    // file and not from the memory of the one that wrote it.
    Postbox box("bench", "", "", "", written->indexPath());
    for (auto _ : state) {
        box.loadIndex();
        // The same box is loaded again and again, so this also catches entries piling up: with 10
        // entries, a load that appended would show 20 on the second pass.
        if (box.entries().size() != static_cast<std::size_t>(state.range(0)))
            state.SkipWithError("loadIndex lost entries");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_LoadIndex)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// One POP3 user deletes 1,000 messages; the directory holds range(0) entries in
// 20 postboxes. Every message has its own mail file, so each deletion removes one.
void BM_CommitDeletions(benchmark::State& state)
{
    constexpr int kPostboxes = 20;
    constexpr int kMarked = 1000;
    const std::int64_t total = state.range(0);
    TempFolder folder;
    PostboxDirectory directory;
    std::vector<std::shared_ptr<Postbox>> boxes;
    for (int b = 0; b < kPostboxes; ++b)
        boxes.push_back(directory.createPostbox("box" + std::to_string(b), "", "", "",
                                                folder.file("box" + std::to_string(b) + ".box")));
    // Deals the mail out in turn: messages 1, 21 and 41 go to the first postbox. With 20000
    // entries each postbox gets 1000.
    for (std::int64_t i = 0; i < total; ++i)
        addMail(*boxes[static_cast<std::size_t>(i % kPostboxes)], folder, static_cast<std::uint32_t>(i + 1));

    // Mark 1,000 of the first postbox's entries, spread over its list.
    Postbox& user = *boxes.front();
    // These pointers are used again in every iteration and after the loop, so they rely on
    // commitDeletions() neither moving nor dropping the entries.
    std::vector<MailEntry*> marked;
    // The total must be at least 20 times 1000, or the stride is 0 and the remainder below divides
    // by zero.
    const std::size_t stride = user.entries().size() / kMarked;
    std::size_t index = 0;
    // The size check is needed when the division is not exact: 50000 entries give 2500 in this
    // postbox and a stride of 2, which would pick 1250.
    for (auto& entry : user.entries())
        if (index++ % stride == 0 && marked.size() < kMarked)
            marked.push_back(&entry);

    for (auto _ : state) {
        // Each commit leaves the entries Deleted and their files gone, so both are put back with
        // the clock stopped.
        state.PauseTiming();
        for (MailEntry* entry : marked) {
            entry->state = MailEntryState::MarkedDeleted;
            touch(entry->mailFilePath);
        }
        state.ResumeTiming();
        directory.commitDeletions(user, folder.path());
    }
    for (MailEntry* entry : marked)
        if (entry->state != MailEntryState::Deleted || std::filesystem::exists(entry->mailFilePath))
            state.SkipWithError("a marked entry was not deleted");
    state.counters["entries"] = static_cast<double>(total);
    state.counters["removed"] = kMarked;
}
BENCHMARK(BM_CommitDeletions)->Arg(20000)->Arg(50000)->Arg(100000)->Arg(200000)->Unit(benchmark::kMillisecond);

// The counter is 10,000 names behind: every one of them is probed before a free one is found.
void BM_CreateMailFileAfterTakenNames(benchmark::State& state)
{
    const std::uint32_t taken = static_cast<std::uint32_t>(state.range(0));
    TempFolder folder;
    for (std::uint32_t n = 1; n <= taken; ++n)
        touch(folder.file(mailFileName(n)));
    for (auto _ : state) {
        // Starts again at 1 each time, so every taken name is in the way. With 10000 taken, the
        // file must get number 10001 and the counter must end at 10002.
        std::uint32_t counter = 1;
        std::optional<File> file;
        const std::string path = createMailFile(folder.path(), counter, file);
        state.PauseTiming();
        if (path != folder.file(mailFileName(taken + 1)) || counter != taken + 2)
            state.SkipWithError("unexpected mail file");
        // Closes the new file before it is removed; without the removal the next iteration would
        // find one more name taken.
        file.reset();
        ::unlink(path.c_str());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CreateMailFileAfterTakenNames)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
