#include "shell/admin.h"

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <vector>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "core/folder_safety.h"
#include "platform/current_folder.h"
#include "platform/store_location.h"
#include "shell/admin_client.h"
#include "shell/admin_providers.h"
#include "shell/admin_session.h"
#include "shell/open_store.h"
#include "shell/provider_access.h"
#include "shell/store_owner.h"
#include "shell/tls_files.h"
#include "store/postbox_addition.h"
#include "store/password.h"
#include "store/password_rule.h"
#include "store/postbox_name.h"
#include "store/provider_target.h"
#include "store/settings.h"
#include "store/store_keys.h"

namespace postbox {

namespace {

constexpr const char* kDeleteDefault = "Cannot delete default postbox. Change default and retry.";
constexpr const char* kContainsMail = "Postbox contains mail. Pickup mail and retry.";
constexpr const char* kNoMailboxFolder =
    "the mailbox folder (\"Mailbox Path\") is not set yet: start the gateway once from the folder that "
    "is to keep the mail, or run add-postbox with --create from that folder";
// Part of openStore's message for a store a gateway holds.
constexpr const char* kGatewayRunningText = "the gateway is running on ";
// A request word with a NUL would be cut short on its way to the subcommand.
constexpr const char* kNulInRequest =
    "the request holds a NUL byte, which no name, password or other value may hold";

// Turns terminal echo off for a scope.
class NoEcho {
public:
    NoEcho()
    {
        if (::tcgetattr(STDIN_FILENO, &saved_) == 0) {
            termios quiet = saved_;
            quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
            active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
        }
    }
    ~NoEcho()
    {
        if (active_)
            ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
    }
    NoEcho(const NoEcho&) = delete;
    NoEcho& operator=(const NoEcho&) = delete;

private:
    termios saved_{};
    bool active_ = false;
};

}  // namespace

// One line from the terminal or standard input. An empty line clears the
// password; no line at all (standard input closed or empty) changes nothing.
std::string readPassword()
{
    std::string line;
    bool got = false;
    if (::isatty(STDIN_FILENO)) {
        std::fputs("Password: ", stderr);
        NoEcho quiet;
        got = static_cast<bool>(std::getline(std::cin, line));
        std::fputc('\n', stderr);
    } else {
        got = static_cast<bool>(std::getline(std::cin, line));
    }
    if (!got && line.empty())
        throw AdminFailure{"no password was given; an empty line clears the password"};
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// A password given by the client or typed here, refused before anything changes.
std::string acceptablePassword(std::string password)
{
    if (!isAcceptablePassword(password))
        throw AdminFailure{kPasswordRule};
    return password;
}

namespace {

// A password's stored form: its hash, or nothing for the empty password.
std::string storedPasswordOf(const std::string& password)
{
    return password.empty() ? std::string() : hashPassword(password);
}

// add-postbox --create refuses the folders the gateway would refuse to start
// on: the store's, and the mailbox folder a new store gets (this folder).
std::string newStoreFolderRefusal(const std::string& storePath)
{
    struct stat st {};
    const bool storeExists = ::stat(storePath.c_str(), &st) == 0;
    return unsafeFolderRefusal(storeExists ? std::string() : currentFolder(), storePath);
}

void listPostboxes(AdminSession& s, const CommandLine&)
{
    for (const auto& [key, postbox] : s.directory.postboxes()) {
        s.out += postbox->name() + (s.directory.isDefault(postbox.get()) ? " (default)" : "") + " " +
                 std::to_string(postbox->entries().size()) + "\n";
    }
}

void addPostbox(AdminSession& s, const CommandLine& cl)
{
    // The index file's name needs the mailbox folder, which only the gateway's
    // start (or --create, which makes a store where it runs) writes.
    if (!s.settings.mailboxPathStored)
        throw AdminFailure{kNoMailboxFolder};
    requireFits(keys::kPoFile, newPostboxIndexPath(s.settings.mailboxPath, cl.arguments.at(0)));
    const auto addition = addNewPostbox(s.directory, s.settings.mailboxPath, cl.arguments.at(0));
    switch (addition.result) {
    case AdditionResult::Added: break;
    case AdditionResult::BadName: throw AdminFailure{kPostboxNameRule};
    case AdditionResult::IndexNotCreatable: throw AdminFailure{kIndexCreateFailed + addition.indexPath};
    case AdditionResult::NameTaken:
    case AdditionResult::NotCreated: throw AdminFailure{kPostboxExists};
    }
    s.saveDirectory();
    if (const auto note = existingIndexNote(addition); !note.empty())
        s.out += note + "\n";
}

void removePostbox(AdminSession& s, const CommandLine& cl)
{
    auto postbox = s.postbox(cl.arguments.at(0));
    if (s.directory.isDefault(postbox.get()))
        throw AdminFailure{kDeleteDefault};
    if (!postbox->entries().empty())
        throw AdminFailure{kContainsMail};
    refuseIfProviderDelivers(s, postbox->name());
    if (!s.directory.removePostbox(postbox.get()))
        throw AdminFailure{"the postbox could not be removed"};
    s.saveDirectory();
}

void setDefault(AdminSession& s, const CommandLine& cl)
{
    auto postbox = s.postbox(cl.arguments.at(0));
    if (!s.directory.setDefault(postbox.get()))
        throw AdminFailure{"the default postbox could not be changed"};
    s.saveDirectory();
}

void setPassword(AdminSession& s, const CommandLine& cl)
{
    auto postbox = s.postbox(cl.arguments.at(0));
    if (s.passwordHash)
        postbox->setStoredPassword(*s.passwordHash);
    else
        postbox->setPassword(acceptablePassword(s.password ? *s.password : readPassword()));
    s.saveDirectory();
}

void setNames(AdminSession& s, const CommandLine& cl)
{
    auto postbox = s.postbox(cl.arguments.at(0));
    requireFits(keys::kFullName, *cl.fullName);
    requireFits(keys::kEmailAddress, *cl.email);
    postbox->setFullName(*cl.fullName);
    postbox->setEmailAddress(*cl.email);
    s.saveDirectory();
}

void mailServer(AdminSession& s, const CommandLine& cl)
{
    if (cl.arguments.empty()) {
        s.out += "Mail Server: " + s.settings.mailServer + "\nHost Name: " + s.settings.hostName + "\n";
        s.out += providerAccessText(s.settings.provider);
        if (cl.providerPassword || cl.providerCa || cl.providerFingerprint)
            throw AdminFailure{"--password, --ca and --fingerprint need the SERVER they are for"};
        return;
    }
    if (cl.arguments[0].empty() || (cl.arguments.size() > 1 && cl.arguments[1].empty()))
        throw AdminFailure{"the mail server and the account name must not be empty"};
    if (const std::string problem = mailServerProblem(cl.arguments[0]); !problem.empty())
        throw AdminFailure{problem};
    const std::string hostName = cl.arguments.size() > 1 ? cl.arguments[1] : s.settings.hostName;
    // Another provider or account never gets the old one's password or trust.
    ProviderCredentials provider = s.settings.provider;
    const bool forgotten =
        !isSameProvider(s.settings.mailServer, s.settings.hostName, cl.arguments[0], hostName) && provider.forget();
    try {
        // A running gateway's client read the password before it asked.
        const std::function<std::string()> given = [&s] { return acceptablePassword(*s.password); };
        const std::function<std::string()> typed = [] { return acceptablePassword(readPassword()); };
        setProviderAccess(provider, cl, s.password ? given : typed);
    } catch (const std::runtime_error& refused) {
        throw AdminFailure{refused.what()};
    }
    if (forgotten)
        s.out += std::string(kProviderForgotten) + "\n";
    s.settings.mailServer = cl.arguments[0];
    s.settings.hostName = hostName;
    s.settings.provider = std::move(provider);
    std::string message;
    if (!s.settings.save(s.store, &message, &s.failedAfterSave))
        throw AdminFailure{message.empty() ? "the store could not be saved" : message};
}

const std::map<std::string, std::function<void(AdminSession&, const CommandLine&)>> kSubcommands = {
    {"postboxes", listPostboxes},   {"add-postbox", addPostbox}, {"remove-postbox", removePostbox},
    {"set-default", setDefault},    {"set-password", setPassword}, {"set-names", setNames},
    {"mail-server", mailServer},    {"add-provider", addProvider}, {"remove-provider", removeProvider},
    {"providers", listProviders},
};

// Hands the subcommand to the gateway running on the store, when one answers
// on its control socket; none when none does, and the store is worked on here.
std::optional<int> runOnRunningGateway(const CommandLine& commandLine, const std::optional<std::string>& password)
{
    const std::string socket = controlSocketFor(resolveStorePath(commandLine.storeOption));
    std::string refusal;
    if (!gatewayAnswers(socket, &refusal)) {
        if (refusal.empty())
            return std::nullopt;
        std::fprintf(stderr, "postbox: %s\n", refusal.c_str());
        return 1;
    }
    AdminRequest request{commandLine.subcommand, commandLine.arguments, commandLine.fullName, commandLine.email, {}, {}, {}, {}};
    request.fingerprint = commandLine.providerFingerprint;
    request.postbox = commandLine.targetPostbox;
    // The gateway runs in another folder: a CA file is named by its whole path.
    if (commandLine.providerCa)
        request.caFile = commandLine.providerCa->empty() ? std::string()
                                                         : std::filesystem::absolute(*commandLine.providerCa).string();
    request.password = password;
    std::string error;
    auto reply = askGateway(socket, request, error, [](const std::string& notice) {
        std::fprintf(stderr, "%s\n", notice.c_str());
        std::fflush(stderr);
    });
    if (!reply) {
        std::fprintf(stderr, "postbox: %s\n", error.c_str());
        return 1;
    }
    std::fwrite(reply->out.data(), 1, reply->out.size(), stdout);
    if (!reply->err.empty())
        std::fprintf(stderr, "%s\n", reply->err.c_str());
    return reply->status;
}

// What the log line of a change names: the postbox, or the mail server and the account.
std::string loggedArguments(const CommandLine& commandLine, const std::vector<std::string>& arguments)
{
    const bool account = commandLine.subcommand == "mail-server" || commandLine.subcommand == "add-provider" ||
                         commandLine.subcommand == "remove-provider";
    const std::size_t count = account ? 2 : 1;
    std::string text;
    for (std::size_t i = 0; i < std::min(count, arguments.size()); ++i)
        text += " " + arguments[i];
    return text;
}

}  // namespace

AdminReply runAdminOnGateway(ServerContext& context, ConfigStore& store, const AdminRequest& request,
                             GivenPassword given)
{
    std::vector<const std::string*> texts = {&request.subcommand};
    for (const auto& argument : request.arguments)
        texts.push_back(&argument);
    // The password reaches the subcommand whole, and is checked there.
    for (const auto* optional :
         {&request.fullName, &request.email, &request.caFile, &request.fingerprint, &request.postbox})
        if (*optional)
            texts.push_back(&**optional);
    for (const auto* text : texts)
        if (text->find('\0') != std::string::npos)
            return AdminReply{1, {}, std::string("postbox: ") + kNulInRequest};
    // The same words, checked as the command line checks them.
    std::vector<std::string> words = {"postbox", request.subcommand};
    words.insert(words.end(), request.arguments.begin(), request.arguments.end());
    if (request.fullName)
        words.insert(words.end(), {"--full-name", *request.fullName});
    if (request.email)
        words.insert(words.end(), {"--email", *request.email});
    if (request.caFile)
        words.insert(words.end(), {"--ca", *request.caFile});
    if (request.fingerprint)
        words.insert(words.end(), {"--fingerprint", *request.fingerprint});
    if (request.postbox)
        words.insert(words.end(), {"--postbox", *request.postbox});
    if (request.password && (request.subcommand == "mail-server" || request.subcommand == "add-provider"))
        words.emplace_back("--password");
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    std::string error;
    auto commandLine = parseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
    const auto subcommand = commandLine ? kSubcommands.find(commandLine->subcommand) : kSubcommands.end();
    if (!commandLine || commandLine->mode != CommandLine::Mode::Admin || subcommand == kSubcommands.end())
        return AdminReply{2, {}, "postbox: the gateway does not take this request" + (error.empty() ? "" : ": " + error)};

    // The slow hash comes before the lock, which deliveries wait for.
    std::optional<std::string> passwordHash;
    // A password the rule refuses is refused by the subcommand itself, in its reply.
    if (request.password && commandLine->subcommand == "set-password" && isAcceptablePassword(*request.password))
        passwordHash = storedPasswordOf(*request.password);

    AdminReply reply;
    DirectoryGuard guard(context);
    // A copy, so that the finger request reads the mail server as one whole;
    // the counter and the mailbox path hold still under the lock.
    GatewaySettings settings = context.settings();
    std::tie(settings.mailServer, settings.hostName) = context.fingerTarget();
    std::tie(settings.providerState, settings.moreProviders) = context.providerList();
    AdminSession session{store, settings, guard.directory(), reply.out, request.password, passwordHash, {}};
    session.storesProviderPassword = given == GivenPassword::Stored;
    try {
        subcommand->second(session, *commandLine);
    } catch (const AdminFailure& failure) {
        reply.err = "postbox: " + failure.message;
        return reply;
    } catch (const std::exception& failure) {
        reply.err = std::string("postbox: ") + failure.what();
        return reply;
    }
    context.setFingerTarget(settings.mailServer, settings.hostName);
    context.setProviderCredentials(settings.provider);
    context.setProviderList(settings.providerState, settings.moreProviders);
    const bool onlyShows = commandLine->subcommand == "postboxes" || commandLine->subcommand == "providers" ||
                           (commandLine->subcommand == "mail-server" && request.arguments.empty());
    if (!onlyShows)
        context.log("Administration: " + commandLine->subcommand + loggedArguments(*commandLine, commandLine->arguments));
    if (!session.failedAfterSave.empty()) {
        context.log(session.failedAfterSave);
        reply.err = "postbox: " + session.failedAfterSave;
        reply.status = 1;
        return reply;
    }
    reply.status = 0;
    return reply;
}

int runAdmin(const CommandLine& commandLine)
{
    // Root works on another user's store as that user, so that every file it
    // makes is the owner's, as the gateway makes it.
    if (std::string refusal; !actAsStoreOwner(resolveStorePath(commandLine.storeOption), refusal)) {
        std::fprintf(stderr, "postbox: %s\n", refusal.c_str());
        return 1;
    }
    // Needs no lock on the store: it only reads the certificate beside it.
    if (commandLine.subcommand == "tls-fingerprint")
        return printTlsFingerprint(commandLine);
    // Asked before the store is taken, so that neither a gateway's start nor
    // a running gateway waits for a typist.
    std::optional<std::string> password;
    std::optional<std::string> passwordHash;
    try {
        if (commandLine.subcommand == "set-password" || commandLine.providerPassword)
            password = acceptablePassword(readPassword());
    } catch (const AdminFailure& failure) {
        std::fprintf(stderr, "postbox: %s\n", failure.message.c_str());
        return 1;
    }
    if (auto status = runOnRunningGateway(commandLine, password))
        return *status;
    if (password && commandLine.subcommand == "set-password")
        passwordHash = storedPasswordOf(*password);
    std::string error;
    // A store that does not exist is made only on request, so that a mistyped
    // --store is not taken for a new, empty store.
    const bool create = commandLine.subcommand == "add-postbox" && commandLine.create;
    if (create) {
        if (const std::string unsafe = newStoreFolderRefusal(resolveStorePath(commandLine.storeOption)); !unsafe.empty()) {
            std::fprintf(stderr, "postbox: %s\n", unsafe.c_str());
            return 1;
        }
    }
    auto opened = openStore(commandLine.storeOption, error, create);
    if (!opened) {
        std::fprintf(stderr, "%s\n", error.c_str());
        // A running gateway that cannot be reached says why.
        const std::string socketProblem =
            controlSocketPathProblem(controlSocketFor(resolveStorePath(commandLine.storeOption)));
        if (!socketProblem.empty() && error.find(kGatewayRunningText) != std::string::npos)
            std::fprintf(stderr, "postbox: the running gateway cannot be reached: %s\n", socketProblem.c_str());
        return 1;
    }
    GatewaySettings settings;
    PostboxDirectory directory;
    std::string out;
    AdminSession session{*opened->store, settings, directory, out, password, passwordHash, {}};
    std::string message;
    // Only a store made here gets the missing values written; otherwise the
    // subcommand writes nothing but what it changes.
    loadStore(*opened->store, settings, directory, defaultsFromEnvironment(), &message,
              create ? MissingValues::Write : MissingValues::Leave);
    if (!message.empty()) {
        std::fprintf(stderr, "postbox: %s\n", message.c_str());
        return 1;
    }
    int status = 0;
    try {
        kSubcommands.at(commandLine.subcommand)(session, commandLine);
        if (!session.failedAfterSave.empty())
            throw AdminFailure{session.failedAfterSave};
    } catch (const AdminFailure& failure) {
        std::fprintf(stderr, "postbox: %s\n", failure.message.c_str());
        status = 1;
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return status;
}

}  // namespace postbox
