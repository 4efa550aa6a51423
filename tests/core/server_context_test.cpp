/*
 * Exercises the core's shared context and the service that runs on it: the waiting primitives, the
 * notification queue, the cleaning of log text, start and shutdown, the claim on a mailbox folder,
 * and the provider accounts' passwords. Most tests build a context of their own; the service tests
 * add a store in a temporary folder and load it before starting servers. Notifications are queued
 * first and then drained into a recording consumer, so order and lifetime can be checked in one
 * thread. The shutdown test with stub servers shares two atomics between the test and the server
 * threads, and these must be set before the servers start.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <tuple>
#include <vector>

#include "core/gateway_service.h"
#include "protocol/provider/collect_all.h"
#include "protocol/workers.h"
#include "core/server_context.h"
#include "store/store_keys.h"
#include "support/refusing_pop3.h"
#include "support/temp_folder.h"

using namespace postbox;
using namespace std::chrono_literals;
using postbox::testing::RefusingPop3;
using postbox::testing::TempFolder;

namespace {

// Writes each callback as one prefixed string into a single vector, so a test can compare the
// order across different kinds of notification and not just within one kind.
struct Recorder : NotificationConsumer {
    std::vector<std::string> seen;
    void onLog(const std::string& text) override { seen.push_back("log:" + text); }
    void onMailAdded(Postbox& p, const std::string& sender) override { seen.push_back("mail:" + p.name() + " " + sender); }
    void onPostboxChanged(Postbox& p) override { seen.push_back("changed:" + p.name()); }
    void onDirectoryChanged() override { seen.push_back("directory"); }
};

// One that keeps the default for the whole directory's change.
struct LogOnly : NotificationConsumer {
    std::vector<std::string> seen;
    void onLog(const std::string& text) override { seen.push_back(text); }
    void onMailAdded(Postbox&, const std::string&) override {}
    void onPostboxChanged(Postbox&) override {}
    // Fits the two empty callbacks above, which never touch the postbox they are given.
    bool readsPostboxes() const override { return false; }
};


}  // namespace

// A wait of 0ms serves as a poll here: it reports whether a signal was there and takes it if so.
// Two sets followed by two waits give true and then false, which shows that the event holds a flag
// and not a count.
TEST(AutoResetEvent, ASetIsConsumedByExactlyOneWait)
{
    AutoResetEvent event;
    EXPECT_FALSE(event.wait(0ms));
    event.set();
    event.set();  // a set on a set event stays one signal
    EXPECT_TRUE(event.wait(0ms));
    EXPECT_FALSE(event.wait(10ms));

    // The constructor argument starts the event with one signal pending, and tryConsume takes it
    // just as a successful wait does.
    AutoResetEvent initiallySet(true);
    EXPECT_TRUE(initiallySet.tryConsume());
    EXPECT_FALSE(initiallySet.tryConsume());
}

TEST(AutoResetEvent, OneSetReleasesOneOfTwoWaiters)
{
    AutoResetEvent event;
    std::atomic<int> released{0};
    // The timeout lets the waiter that gets no signal give up, so that both joins return.
    auto waiter = [&] {
        if (event.wait(500ms))
            ++released;
    };
    std::thread a(waiter), b(waiter);
    // The set may come before either thread has begun to wait. The signal then stays pending until
    // one of them takes it, so the count is 1 in either order.
    event.set();
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 1);
}

TEST(DirectoryLock, IsReentrantAndExcludesOtherThreads)
{
    ServerContext context;
    std::atomic<bool> otherGotIt{false};
    // Declared outside the block because it must be joined after both guards are gone. A join
    // inside the block would never return, as the thread needs the lock that this thread still
    // holds.
    std::thread other;
    {
        DirectoryGuard outer(context);
        DirectoryGuard inner(context);  // the same thread enters again at once
        other = std::thread([&] {
            DirectoryGuard guard(context);
            otherGotIt = true;
        });
        inner.release();
        // Gives the other thread time to get in if releasing the inner guard had freed the lock. A
        // slow machine can only make this check weaker; it cannot make it fail.
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(otherGotIt.load()) << "the outer guard still holds the lock";
    }
    other.join();
    EXPECT_TRUE(otherGotIt.load());
}

TEST(Notifications, AreHandledInOrderAndKeepTheirPostboxAlive)
{
    ServerContext context;
    auto& directory = context.directory();
    auto fred = directory.createPostbox("fred", "", "", "", "/nonexistent/fred.box");
    ASSERT_TRUE(fred);
    // Watches the postbox's lifetime without prolonging it.
    std::weak_ptr<Postbox> watch = fred;

    context.log("first");
    context.notify(NotifyMailAdded, fred, "<carol@example.test>");
    // A code without a callback still takes a place in the queue: the drain below counts six
    // notifications while the recorder sees five.
    context.notify(99, "ignored");
    context.notify(NotifyPostboxChanged, fred);
    context.notify(NotifyDirectoryChanged, std::string());
    context.log("last");
    // Removed from the directory while still named by queued notifications.
    ASSERT_TRUE(directory.removePostbox(fred.get()));
    fred.reset();
    // The directory and this test have both let go of the postbox, so only the queued
    // notifications can be keeping it alive.
    EXPECT_FALSE(watch.expired());

    Recorder recorder;
    EXPECT_EQ(context.drainNotifications(recorder), 6u);
    EXPECT_EQ(recorder.seen, (std::vector<std::string>{"log:first", "mail:fred <carol@example.test>", "changed:fred",
                                                       "directory", "log:last"}));
    // Draining dropped the last references, so the queue does not hold a postbox longer than its
    // notifications need.
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(context.drainNotifications(recorder), 0u);

    // A consumer that shows no directory (the headless log printer) passes it by.
    LogOnly printer;
    context.notify(NotifyDirectoryChanged, std::string());
    context.log("after");
    // Both notifications are counted as drained, though only the log text leaves a trace in this
    // consumer.
    EXPECT_EQ(context.drainNotifications(printer), 2u);
    EXPECT_EQ(printer.seen, std::vector<std::string>{"after"});
}

TEST(GatewayService, ShutdownStopsTheServersAndSavesTheStore)
{
    TempFolder folder;
    auto store = ConfigStore::open(folder.path() + "/store.sqlite");
    ASSERT_TRUE(store);
    ServiceOptions options;
    options.listenAddress = "127.0.0.1";
    options.smtpPort = 0;  // any free port
    options.pop3Port = 0;
    ServerContext context(options);
    {
        // The inner scope ends the service before the store is read back, so the checks see what
        // was saved and not what the service still holds.
        GatewayService service(context, store, gatewayWorkers());
        std::string message;
        ASSERT_TRUE(service.loadStore(StoreDefaults{}, message)) << message;
        // Changed after the load and only in memory; the shutdown has to write these values for
        // the checks below to find them.
        context.settings().nextMailFile = 42;
        context.setFingerTarget("mail.example.test", "office");
        service.startServers();
        ASSERT_TRUE(service.shutdown(message)) << message;
    }
    auto post = store->openKey(keys::kPostKey);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->readNumber(keys::kNextMailFile), 42u);
    EXPECT_EQ(post->readText(keys::kMailServer, keys::kTextCapacity), "mail.example.test");
    EXPECT_EQ(post->readText(keys::kHostName, keys::kTextCapacity), "office");
}

TEST(Notifications, EveryLogTextIsOneLine)
{
    // Pairs of a raw text and the line expected from it. The case with a zero byte passes its
    // length of 6 explicitly, because a plain literal would end at that byte.
    const std::pair<std::string, std::string> cases[] = {
        {"Mail received from <a@b>", "Mail received from <a@b>"},
        {"Mail received from <a\nMail received from <forged>", "Mail received from <a\\x0AMail received from <forged>"},
        {std::string("a\r\0b\x7f\x1b", 6), "a\\x0D\\x00b\\x7F\\x1B"},
        {"UTF-8 pass\xc3\xa9s: \xe2\x82\xac \xf0\x9f\x93\xa8 \xc2\xa0", "UTF-8 pass\xc3\xa9s: \xe2\x82\xac \xf0\x9f\x93\xa8 \xc2\xa0"},
        // What a terminal or a log viewer may take as a line end or a control.
        {"NEL\xc2\x85next", "NEL\\xC2\\x85next"},
        {"C1 \xc2\x80 \xc2\x9b", "C1 \\xC2\\x80 \\xC2\\x9B"},
        {"LS\xe2\x80\xa8PS\xe2\x80\xa9", "LS\\xE2\\x80\\xA8PS\\xE2\\x80\\xA9"},
        {"raw C1 \x85\x9b", "raw C1 \\x85\\x9B"},
        // Bidirectional controls, which make a viewer show a line other than it is.
        {"RLO\xe2\x80\xaetxt.exe", "RLO\\xE2\\x80\\xAEtxt.exe"},
        {"ALM\xd8\x9c LRM\xe2\x80\x8e RLM\xe2\x80\x8f", "ALM\\xD8\\x9C LRM\\xE2\\x80\\x8E RLM\\xE2\\x80\\x8F"},
        {"LRE\xe2\x80\xaa PDF\xe2\x80\xac", "LRE\\xE2\\x80\\xAA PDF\\xE2\\x80\\xAC"},
        {"LRI\xe2\x81\xa6 PDI\xe2\x81\xa9", "LRI\\xE2\\x81\\xA6 PDI\\xE2\\x81\\xA9"},
        // Their neighbours stay as they are.
        {"\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b", "\xe2\x80\x8d\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
        // Not well-formed UTF-8: each byte of it escaped, the rest kept.
        {"8-bit \xe9\xff", "8-bit \\xE9\\xFF"},
        {"cut \xe2\x82", "cut \\xE2\\x82"},
        {"overlong \xc0\xaf \xe0\x80\xaf", "overlong \\xC0\\xAF \\xE0\\x80\\xAF"},
        {"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
        {"beyond \xf4\x90\x80\x80", "beyond \\xF4\\x90\\x80\\x80"},
        {"lead then ASCII \xc3" "A", "lead then ASCII \\xC3A"},
    };
    ServerContext context;
    // Each text goes through the function directly and through the context's queue, so the test
    // also fails if log() stops applying the same escaping.
    for (const auto& [text, line] : cases) {
        EXPECT_EQ(oneLogLine(text), line);
        context.log(text);
    }
    Recorder recorder;
    context.drainNotifications(recorder);
    // An assertion that ends the test, because the loop below indexes the recorder by the position
    // of the case. A text split into two notifications would also shift the pairs.
    ASSERT_EQ(recorder.seen.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(recorder.seen[i], "log:" + cases[i].second);
}

TEST(Notifications, ALoggedArgumentIsCutAt256Bytes)
{
    const std::string ascii256(256, 'a');
    const std::string euro = "\xe2\x82\xac";  // three bytes
    // The limit counts bytes of the argument, and the three dots come on top of it. With 253
    // letters and a euro sign the length is 253 + 3 = 256, which is kept whole. With 254 letters
    // it is 257, so the cut falls back to the 254 letters before the sign, and the dots follow.
    const std::pair<std::string, std::string> cases[] = {
        {"fred", "fred"},
        {ascii256, ascii256},
        {ascii256 + "b", ascii256 + "..."},
        {std::string(60000, 'u'), std::string(256, 'u') + "..."},
        // The cut never splits a character: the euro sign across the limit goes whole.
        {std::string(255, 'a') + euro, std::string(255, 'a') + "..."},
        {std::string(254, 'a') + euro, std::string(254, 'a') + "..."},
        {std::string(253, 'a') + euro, std::string(253, 'a') + euro},
        {std::string(253, 'a') + euro + "z", std::string(253, 'a') + euro + "..."},
        {std::string(253, 'a') + euro + euro, std::string(253, 'a') + euro + "..."},
        // Bytes that are no UTF-8 at all are cut at the limit.
        {std::string(300, '\x80'), std::string(256, '\x80') + "..."},
    };
    // A failure names the length of the argument, which tells the cases apart better than hundreds
    // of equal letters.
    for (const auto& [argument, shown] : cases)
        EXPECT_EQ(loggedArgument(argument), shown) << argument.size();
}

// Stand-ins for the servers: each ends when stopped, unless it has a
// "session" in progress, which ends only when the shutdown grace is over.
namespace {

// Set by the test thread and read by the stub servers' threads, hence atomic.
std::atomic<bool> sessionInProgress{false};
std::atomic<int> stoppedBeforeTheCut{0};

// Blocks until its own stop event comes, notes which state the shutdown was in at that moment,
// then reports done. Setting done comes last because it tells the shutdown that this server has
// ended.
int stubServer(ServerContext& context, AutoResetEvent& stop, AutoResetEvent& done)
{
    stop.wait();
    // Counts only a stop that arrives after sessions were asked to end and before they are cut
    // off. If the second server were stopped only after a busy first one had ended, the abort
    // would already be set and the count would stay at 1.
    if (context.SessionsStopEvent.isSet() && !context.SessionsAbortEvent.isSet())
        ++stoppedBeforeTheCut;
    // Both stubs wait on this same event, so it has to stay set after the first one has passed.
    // The hour is merely an upper bound for a shutdown that never cuts off.
    if (sessionInProgress)
        context.SessionsAbortEvent.wait(std::chrono::hours(1));
    done.set();
    return 0;
}
// These wrappers bind the stub to one server's pair of events and give it the signature that the
// worker entries take.
int stubSmtp(ServerContext& c) { return stubServer(c, c.SmtpStopEvent, c.SmtpDoneEvent); }
int stubPop3(ServerContext& c) { return stubServer(c, c.Pop3StopEvent, c.Pop3DoneEvent); }

}  // namespace

TEST(GatewayService, ShutdownCutsOffWhatOutlastsTheGrace)
{
    // With busy false the servers end within the grace and the abort event must stay unset. With
    // busy true they outlast the 200ms and the event must be set.
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "a session outlasts the grace" : "every session ends at once");
        TempFolder folder;
        auto store = ConfigStore::open(folder.path() + "/store.sqlite");
        ASSERT_TRUE(store);
        ServiceOptions options;
        options.shutdownGrace = 200ms;
        ServerContext context(options);
        // Both globals outlive a round, so they are set again here, before startServers can let a
        // stub read them.
        sessionInProgress = busy;
        stoppedBeforeTheCut = 0;
        GatewayService service(context, store, WorkerEntries{&stubSmtp, &stubPop3, nullptr});
        std::string message;
        ASSERT_TRUE(service.loadStore(StoreDefaults{}, message)) << message;
        service.startServers();
        // Succeeds in the busy round too: cutting sessions off is a normal end of the shutdown,
        // not a failure.
        ASSERT_TRUE(service.shutdown(message)) << message;
        // Both servers were told to stop at once, the second not only after the first had ended.
        EXPECT_EQ(stoppedBeforeTheCut.load(), 2);
        EXPECT_EQ(context.SessionsAbortEvent.isSet(), busy);
    }
}

namespace {

// A store in its own folder whose "Mailbox Path" is mailbox.
std::shared_ptr<ConfigStore> storeWithMailbox(const std::string& storePath, const std::string& mailbox)
{
    // Gives back null when the store cannot be opened, which callers must check. The path is
    // written before any service exists, so a claim finds it in the store.
    auto store = ConfigStore::open(storePath);
    if (store) {
        auto post = store->createKey(keys::kPostKey);
        if (post)
            post->writeText(keys::kMailboxPath, mailbox);
    }
    return store;
}

}  // namespace

TEST(GatewayService, OneGatewayPerMailboxFolder)
{
    TempFolder folder;
    const std::string mailbox = folder.path() + "/mail";
    ASSERT_TRUE(std::filesystem::create_directory(mailbox));
    auto firstStore = storeWithMailbox(folder.path() + "/first.sqlite", mailbox);
    auto secondStore = storeWithMailbox(folder.path() + "/second.sqlite", mailbox);
    ASSERT_TRUE(firstStore && secondStore);

    // Two contexts and two stores share nothing but the mailbox path, so a refusal can only come
    // from the folder itself.
    ServerContext firstContext, secondContext;
    // Held by pointer so that the test can end this service midway and see the folder become free.
    auto first = std::make_unique<GatewayService>(firstContext, firstStore, WorkerEntries{});
    ASSERT_TRUE(first->claimMailboxFolder(StoreDefaults{})) << first->refusal();
    {
        GatewayService second(secondContext, secondStore, WorkerEntries{});
        EXPECT_FALSE(second.claimMailboxFolder(StoreDefaults{}));
        // The refusal names the store of the gateway that holds the folder, so the user can tell
        // which one to stop.
        EXPECT_EQ(second.refusal(), "the mailbox folder " + mailbox + " is in use by the gateway of the store " +
                                        folder.path() + "/first.sqlite; stop that gateway, or give this store a "
                                        "mailbox folder of its own");
        std::string message;
        // A refused service stays refused: loading gives the same message and starting the servers
        // returns false.
        EXPECT_FALSE(second.loadStore(StoreDefaults{}, message));
        EXPECT_EQ(message, second.refusal());
        EXPECT_FALSE(second.startServers());
        EXPECT_TRUE(second.shutdown(message)) << "a refused service has nothing to save";
    }

    first.reset();  // the lock goes with the service
    // Uses the context and store of the refused service again, which shows that a refusal leaves
    // nothing behind that blocks a later claim.
    GatewayService third(secondContext, secondStore, WorkerEntries{});
    EXPECT_TRUE(third.claimMailboxFolder(StoreDefaults{})) << third.refusal();
}

TEST(GatewayService, FoldersOthersCanWriteIntoRefuseTheStart)
{
    // (the mailbox folder's mode, the store folder's mode, the refusal's start or empty)
    const std::tuple<unsigned, unsigned, std::string> rows[] = {
        {0700, 0700, ""},
        {0755, 0750, ""},
        {0770, 0700, "the mailbox folder "},
        {0702, 0700, "the mailbox folder "},
        {01777, 0700, "the mailbox folder "},
        {0700, 0720, "the folder of the store, "},
        {0777, 0777, "the mailbox folder "},
    };
    // The write bits for group and others (022) decide. 0755 has neither and passes, 0770 has the
    // group's and 0702 the others'. In 01777 the sticky bit does not help. When both folders are
    // open to others, as in the last row, the mailbox folder is the one reported.
    for (const auto& [mailboxMode, storeMode, refusal] : rows) {
        TempFolder folder;
        const std::string mailbox = folder.path() + "/mail";
        const std::string storeFolder = folder.path() + "/store";
        ASSERT_TRUE(std::filesystem::create_directory(mailbox));
        ASSERT_TRUE(std::filesystem::create_directory(storeFolder));
        auto store = storeWithMailbox(storeFolder + "/store.sqlite", mailbox);
        ASSERT_TRUE(store);
        // Set with chmod after creation, because the process's umask would otherwise alter the
        // mode. The store file is made earlier, while its folder still has its default mode.
        ASSERT_EQ(::chmod(mailbox.c_str(), mailboxMode), 0);
        ASSERT_EQ(::chmod(storeFolder.c_str(), storeMode), 0);
        ServerContext context;
        GatewayService service(context, store, WorkerEntries{});
        const bool started = service.claimMailboxFolder(StoreDefaults{});
        // The modes are printed in decimal, so 0770 shows up as 504.
        SCOPED_TRACE(std::to_string(mailboxMode) + " " + std::to_string(storeMode));
        EXPECT_EQ(started, refusal.empty()) << service.refusal();
        if (!refusal.empty()) {
            const std::string named = refusal == "the mailbox folder " ? mailbox : storeFolder;
            EXPECT_EQ(service.refusal(), refusal + named +
                                             " can be written by other users; make it private with: chmod go-w " +
                                             named);
        }
        ::chmod(mailbox.c_str(), 0700);
        ::chmod(storeFolder.c_str(), 0700);
    }
}

namespace {

ProviderEntry accountAt(const char* url, const char* account)
{
    // The remaining members stay empty, so an account made here starts without a password.
    return ProviderEntry{url, account, {}, {}, {}};
}

}  // namespace

TEST(ProviderPasswords, ARefusalForgetsOnlyThatAccountsPasswordGivenForThisRun)
{
    const char* const urls[] = {"imaps://a.example", "imaps://b.example", "pop3s://c.example"};
    const char* const names[] = {"office", "fred", "maria"};
    // (the account refused, its password remembered, the password refused, forgotten)
    const std::tuple<int, bool, const char*, bool> rows[] = {
        {0, false, "pw", true},
        {1, false, "pw", true},
        {2, false, "pw", true},
        {1, true, "pw", false},    // remembered: kept until another is given
        {2, false, "old", false},  // another was given meanwhile
    };
    for (const auto& [refused, remember, tried, forgotten] : rows) {
        SCOPED_TRACE(std::to_string(refused) + " " + tried);
        ServerContext context;
        // The finger target is the first collecting account and the provider list supplies the
        // others. The index i therefore means the same account in urls, names and
        // collectingAccounts().
        context.setFingerTarget(urls[0], names[0]);
        context.setProviderList({}, {accountAt(urls[1], names[1]), accountAt(urls[2], names[2])});
        // Every account gets the same password, so only URL and name can tell which one a refusal
        // belongs to. The row's remember flag applies to the refused account alone.
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(context.setAccountPassword(urls[i], names[i], "pw", i == refused ? remember : false));
        // Returns whether the password was forgotten. That needs both a password given for this
        // run only and a tried password equal to the current one: in the last row "old" was tried
        // while "pw" is held, so "pw" stays.
        EXPECT_EQ(context.accountPasswordRefused(urls[refused], names[refused], tried, "NO refused"), forgotten);
        const auto accounts = context.collectingAccounts();
        ASSERT_EQ(accounts.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(accounts[i].credentials.password.empty(), i == refused && forgotten) << i;
            // The refusal text is kept for the account even in the rows where its password is not
            // forgotten.
            EXPECT_EQ(context.accountRefusal(urls[i], names[i]), i == refused ? "NO refused" : "") << i;
        }
        // The first account's own calls see the same.
        EXPECT_EQ(context.providerRefusal(), refused == 0 ? "NO refused" : "");
        // A new password leaves no refusal to show.
        ASSERT_TRUE(context.setAccountPassword(urls[refused], names[refused], "new", false));
        EXPECT_EQ(context.accountRefusal(urls[refused], names[refused]), "");
    }
    ServerContext context;
    // An account that is in neither the target nor the list is not created by these calls; both
    // return false.
    EXPECT_FALSE(context.setAccountPassword("imaps://gone.example", "fred", "pw", true));
    EXPECT_FALSE(context.accountPasswordRefused("imaps://gone.example", "fred", "pw", "NO"));
}

TEST(ProviderPasswords, ARefusalStaysWithAnAccountThatStaysAsItWas)
{
    ServerContext context;
    context.setProviderList({}, {accountAt("imaps://b.example", "fred"), accountAt("imaps://c.example", "maria")});
    ASSERT_TRUE(context.setAccountPassword("imaps://b.example", "fred", "pw", true));
    ASSERT_FALSE(context.accountPasswordRefused("imaps://b.example", "fred", "pw", "NO fred"));  // remembered
    // Maria has no password, so there is nothing to forget and the result is false, yet her
    // refusal is still recorded.
    ASSERT_FALSE(context.accountPasswordRefused("imaps://c.example", "maria", "", "NO maria"));
    auto [first, more] = context.providerList();
    // Puts back the list just read, unchanged. Replacing the list must not wipe the refusals of
    // accounts that are the same as before.
    context.setProviderList(first, more);
    EXPECT_EQ(context.accountRefusal("imaps://b.example", "fred"), "NO fred");
    EXPECT_EQ(context.accountRefusal("imaps://c.example", "maria"), "NO maria");
    // Fred's password changed where the list is edited; maria removed and added again.
    more[0].credentials.give("other", true);
    // The list without maria drops her refusal, so adding her again on the next line starts her
    // afresh. Fred's entry now carries another password, which ends his refusal as well.
    context.setProviderList(first, {more[0]});
    context.setProviderList(first, more);
    EXPECT_EQ(context.accountRefusal("imaps://b.example", "fred"), "");
    EXPECT_EQ(context.accountRefusal("imaps://c.example", "maria"), "");
}

TEST(ProviderPasswords, ACollectionRefusedOnAnyAccountForgetsThatPassword)
{
    TempFolder folder;
    RefusingPop3 provider;
    ServerContext context;
    context.settings().mailboxPath = folder.path();
    // All three accounts share one URL and differ only by name, so matching on the URL alone would
    // mix up their passwords and refusals.
    context.setFingerTarget(provider.url(), "office");
    context.setProviderList({}, {accountAt(provider.url().c_str(), "fred"),
                                 accountAt(provider.url().c_str(), "maria")});
    ASSERT_TRUE(context.setAccountPassword(provider.url(), "office", "office pw", false));
    ASSERT_TRUE(context.setAccountPassword(provider.url(), "fred", "fred pw", false));
    ASSERT_TRUE(context.setAccountPassword(provider.url(), "maria", "maria pw", true));
    // Collects in this thread, so the results can be read as soon as it returns. Each account has
    // to be tried even though the one before it was refused, or the later refusals checked below
    // would be missing.
    collectAllAccounts(context);
    const auto accounts = context.collectingAccounts();
    ASSERT_EQ(accounts.size(), 3u);
    EXPECT_EQ(accounts[0].credentials.password, "");
    EXPECT_EQ(accounts[1].credentials.password, "");
    EXPECT_EQ(accounts[2].credentials.password, "maria pw");  // remembered: kept
    for (const char* name : {"office", "fred", "maria"})
        EXPECT_EQ(context.accountRefusal(provider.url(), name), RefusingPop3::kRefusal) << name;
}
