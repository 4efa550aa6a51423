/*
 * Turns the configured provider entries into jobs, one per distinct server and account, and runs
 * them on a few threads. The job list is complete before a worker starts and is just read
 * afterwards, so the workers share an atomic index and the server context. A worker takes the next
 * free job and passes its folders to collectMail one after the other, looking between folders
 * whether the server is stopping. The caller gets control back once the workers are joined.
 */
#include "protocol/provider/collect_all.h"

#include <atomic>
#include <cstdio>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/server_context.h"
#include "protocol/provider/collected_ids.h"
#include "protocol/provider/provider_request.h"
#include "protocol/provider/provider_target.h"
#include "store/index_log.h"
#include "store/text.h"

namespace postbox {

namespace {

// One account to collect: where, as whom, and its folders in order.
struct Job {
    ProviderTarget target;
    ProviderAccount account;
};

// The server and account an entry names, as compared: one connection each.
std::string serverAndAccount(const ProviderTarget& target, const std::string& account)
{
    // The host is compared without regard to case, the account exactly as written, and the line
    // feeds keep neighbouring parts from running together. collectedIdsFileOf hashes this same
    // text into a file name, so a change of format here would send accounts to a new, empty ids
    // file.
    return std::to_string(static_cast<int>(target.kind)) + "\n" + upperCase(target.host) + "\n" +
           std::to_string(target.port) + "\n" + account;
}

std::string labelOf(const ProviderEntry& entry)
{
    return entry.hostName + " at " + entry.mailServer;
}

// The accounts that can be collected now; those that cannot are logged.
std::vector<Job> jobsOf(ServerContext& context, const std::vector<ProviderEntry>& entries)
{
    const std::string firstServer = context.fingerTarget().first;
    const bool several = entries.size() > 1;
    std::vector<Job> jobs;
    std::set<std::string> taken;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ProviderEntry& entry = entries[i];
        const std::string label = labelOf(entry);
        std::string error;
        auto target = parseProviderTarget(entry.mailServer, error);
        if (!target || !collects(*target)) {
            context.log(kLogProviderUnusable + error + (several ? " (" + label + ")" : std::string()));
            context.noteCollection(entry.mailServer, entry.hostName, "failed: " + error);
            continue;
        }
        if (!taken.insert(serverAndAccount(*target, entry.hostName)).second)
            continue;  // the same mailbox twice: collected once
        if (entry.credentials.password.empty()) {
            context.log(kLogNoPassword + entry.hostName + " at " + target->host);
            context.noteCollection(entry.mailServer, entry.hostName, "failed: no password");
            continue;
        }
        Job job{*target, {}};
        ProviderAccount& account = job.account;
        account.name = entry.hostName;
        account.password = entry.credentials.password;
        account.caFile = entry.credentials.caFile;
        account.fingerprintSha256 = entry.credentials.fingerprint;
        account.mailServer = entry.mailServer;
        // Being first in the list is not enough: the entry must also name the finger target's
        // server, or it gets a hashed ids file like the others.
        account.first = i == 0 && entry.mailServer == firstServer;
        account.label = several ? label : std::string();
        account.idsFile = collectedIdsFileOf(entry, account.first);
        account.postbox = entry.state.postbox;
        jobs.push_back(std::move(job));
    }
    // A session kept open holds its connection for the whole period: only
    // while every account has one of its own, and for one folder each.
    for (Job& job : jobs)
        job.account.mayStayOpen = jobs.size() <= kMaxCollectConnections && collectedFolders(job.target).size() == 1;
    return jobs;
}

// Every folder of the account in turn, on one connection at a time.
void collectAccount(ServerContext& context, const Job& job)
{
    for (const std::string& folder : collectedFolders(job.target)) {
        if (context.stopping())
            return;
        // The copy names a single mailbox and no folder list, so that one call of collectMail
        // covers one folder while the job itself stays unchanged.
        ProviderTarget target = job.target;
        target.mailbox = folder;
        target.folders.clear();
        collectMail(context, target, job.account);
    }
}

}  // namespace

std::string collectedIdsFileOf(const ProviderEntry& entry, bool first)
{
    if (first)
        return kCollectedIdsFile;
    // An address that cannot be parsed still gives a stable name, made from its raw text and the
    // account; the error text is dropped here.
    std::string error;
    const auto target = parseProviderTarget(entry.mailServer, error);
    const std::string key = target ? serverAndAccount(*target, entry.hostName) : entry.mailServer + "\n" + entry.hostName;
    ContentHash hash;
    hash.add(key.data(), key.size());
    char name[64];
    std::snprintf(name, sizeof name, "collected-ids-%016llx.log", static_cast<unsigned long long>(hash.value()));
    return name;
}

void collectAllAccounts(ServerContext& context)
{
    const std::vector<Job> jobs = jobsOf(context, context.collectingAccounts());
    if (jobs.size() == 1) {
        collectAccount(context, jobs.front());
        return;
    }
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // Each fetch of the counter gives a different index, so no job runs twice; a worker ends
        // at the first index past the list.
        for (std::size_t i = next++; i < jobs.size(); i = next++)
            collectAccount(context, jobs[i]);
    };
    std::vector<std::thread> workers;
    // With 6 jobs, 4 threads start and the last two jobs go to whichever workers are free first.
    // With none, no thread starts.
    const std::size_t count = std::min(jobs.size(), kMaxCollectConnections);
    for (std::size_t i = 0; i < count; ++i)
        workers.emplace_back(work);
    // The workers hold references to jobs and next, which live on this stack, so they must end
    // before the return.
    for (auto& worker : workers)
        worker.join();
}

}  // namespace postbox
