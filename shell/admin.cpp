#include "shell/admin.h"

#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <stdexcept>
#include <termios.h>
#include <unistd.h>

#include "shell/open_store.h"
#include "shell/provider_access.h"
#include "shell/tls_files.h"
#include "store/postbox_addition.h"
#include "store/postbox_name.h"
#include "store/provider_target.h"
#include "store/settings.h"
#include "store/store_keys.h"

namespace postbox {

namespace {

constexpr const char* kDeleteDefault = "Cannot delete default postbox. Change default and retry.";
constexpr const char* kContainsMail = "Postbox contains mail. Pickup mail and retry.";

struct AdminFailure {
    std::string message;
};

// The store, loaded as the gateway loads it.
struct AdminSession {
    OpenedStore opened;
    GatewaySettings settings;
    PostboxDirectory directory;

    std::shared_ptr<Postbox> postbox(const std::string& name) const
    {
        auto found = directory.find(name);
        if (!found)
            throw AdminFailure{"no postbox named " + name};
        return found;
    }
    void saveDirectory()
    {
        auto usersKey = openUsersKey(*opened.store);
        if (!usersKey || !directory.save(*usersKey))
            throw AdminFailure{directory.problem().empty() ? "the store could not be saved" : directory.problem()};
    }
};

// A value the store could not give back whole is refused before anything changes.
void requireFits(const char* valueName, const std::string& value)
{
    if (!keys::fitsTextValue(value))
        throw AdminFailure{keys::tooLongValueText(valueName)};
}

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

void listPostboxes(AdminSession& s, const CommandLine&)
{
    for (const auto& [key, postbox] : s.directory.postboxes()) {
        std::printf("%s%s %zu\n", postbox->name().c_str(), s.directory.isDefault(postbox.get()) ? " (default)" : "",
                    postbox->entries().size());
    }
}

void addPostbox(AdminSession& s, const CommandLine& cl)
{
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
}

void removePostbox(AdminSession& s, const CommandLine& cl)
{
    auto postbox = s.postbox(cl.arguments.at(0));
    if (s.directory.isDefault(postbox.get()))
        throw AdminFailure{kDeleteDefault};
    if (!postbox->entries().empty())
        throw AdminFailure{kContainsMail};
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
    postbox->setPassword(readPassword());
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
        std::printf("Mail Server: %s\nHost Name: %s\n", s.settings.mailServer.c_str(), s.settings.hostName.c_str());
        printProviderAccess(s.settings.provider);
        if (cl.providerPassword || cl.providerCa || cl.providerFingerprint)
            throw AdminFailure{"--password, --ca and --fingerprint need the SERVER they are for"};
        return;
    }
    if (cl.arguments[0].empty() || (cl.arguments.size() > 1 && cl.arguments[1].empty()))
        throw AdminFailure{"the mail server and the account name must not be empty"};
    if (const std::string problem = mailServerProblem(cl.arguments[0]); !problem.empty())
        throw AdminFailure{problem};
    s.settings.mailServer = cl.arguments[0];
    if (cl.arguments.size() > 1)
        s.settings.hostName = cl.arguments[1];
    try {
        setProviderAccess(s.settings.provider, cl, readPassword);
    } catch (const std::runtime_error& refused) {
        throw AdminFailure{refused.what()};
    }
    std::string message;
    if (!s.settings.save(*s.opened.store, &message))
        throw AdminFailure{message.empty() ? "the store could not be saved" : message};
}

const std::map<std::string, std::function<void(AdminSession&, const CommandLine&)>> kSubcommands = {
    {"postboxes", listPostboxes},   {"add-postbox", addPostbox}, {"remove-postbox", removePostbox},
    {"set-default", setDefault},    {"set-password", setPassword}, {"set-names", setNames},
    {"mail-server", mailServer},
};

}  // namespace

int runAdmin(const CommandLine& commandLine)
{
    // Needs no lock on the store: it only reads the certificate beside it.
    if (commandLine.subcommand == "tls-fingerprint")
        return printTlsFingerprint(commandLine);
    std::string error;
    // A store that does not exist is made only on request, so that a mistyped
    // --store is not taken for a new, empty store.
    const bool create = commandLine.subcommand == "add-postbox" && commandLine.create;
    auto opened = openStore(commandLine.storeOption, error, create);
    if (!opened) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    AdminSession session{std::move(*opened), {}, {}};
    std::string message;
    loadStore(*session.opened.store, session.settings, session.directory, defaultsFromEnvironment(), &message);
    if (!message.empty()) {
        std::fprintf(stderr, "postbox: %s\n", message.c_str());
        return 1;
    }
    try {
        kSubcommands.at(commandLine.subcommand)(session, commandLine);
    } catch (const AdminFailure& failure) {
        std::fprintf(stderr, "postbox: %s\n", failure.message.c_str());
        return 1;
    }
    return 0;
}

}  // namespace postbox
