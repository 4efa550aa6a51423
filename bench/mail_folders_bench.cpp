// The IMAP state's costs that grow with a large INBOX: reading a folder for
// a selection, the whole look at INBOX against the index (after a start or a
// removal), and taking in one new message at the head of the index (each
// delivery).

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "store/mail_folders.h"
#include "support/temp_folder.h"

using namespace postbox;
using postbox::testing::TempFolder;

namespace {

std::string mailName(std::size_t n)
{
    char name[32];
    std::snprintf(name, sizeof name, "%08zX.pof", n);
    return name;
}

// An INBOX of count messages (their files need not exist: they are served as empty).
struct LargeInbox {
    explicit LargeInbox(std::size_t count) : folders(dir.file("box"))
    {
        std::vector<ListedMail> listed;
        for (std::size_t n = 1; n <= count; ++n)
            listed.push_back({dir.file(mailName(n)), static_cast<std::int64_t>(n)});
        folders.syncInbox(listed);
        for (const auto& mail : listed)
            names.push_back(mail.path.substr(dir.file("").size()));
        inbox = *folders.folder("INBOX");
    }
    TempFolder dir;
    MailFolders folders;
    std::vector<std::string> names;
    MailFolder inbox;
};

void selectRead(benchmark::State& state)
{
    LargeInbox box(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::uint64_t sum = 0;
        box.folders.forEachMessage(box.inbox.id, [&sum](const MessageRow& row) { sum += row.uid + row.flags.size(); });
        benchmark::DoNotOptimize(sum);
    }
}

void wholeInboxLook(benchmark::State& state)
{
    LargeInbox box(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<ListedMailRef> listed;
        listed.reserve(box.names.size());
        for (const auto& name : box.names)
            listed.push_back({name, 0});
        InboxPlan plan = box.folders.planInbox(box.dir.file(""), listed);
        benchmark::DoNotOptimize(box.folders.applyInbox(plan));
    }
}

void newMailTakenIn(benchmark::State& state)
{
    LargeInbox box(static_cast<std::size_t>(state.range(0)));
    std::size_t next = box.names.size();
    for (auto _ : state) {
        const std::vector<ListedMail> added{{box.dir.file(mailName(++next)), static_cast<std::int64_t>(next)}};
        benchmark::DoNotOptimize(box.folders.takeInNewInbox(added));
    }
}

}  // namespace

BENCHMARK(selectRead)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(wholeInboxLook)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(newMailTakenIn)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
