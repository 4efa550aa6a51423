/*
 * Copies page input into the settings and answers with null or a message constant. Within a check
 * each field is stored and tested before the next one is touched, so after a refusal the later
 * fields keep their former values. Callers can therefore not take changed settings as a sign that
 * a page passed; only the returned pointer tells.
 */
#include "setup/page_checks.h"

#include "setup/group_folder.h"
#include "setup/setup_messages.h"
#include "store/password_rule.h"
#include "store/postbox_name.h"

namespace postbox::setup {

const char* checkLicence(bool accepted)
{
    return accepted ? nullptr : messages::kAcceptLicence;
}

const char* checkMailServer(SetupSettings& settings, const std::string& mailServer, const std::string& accountName)
{
    settings.mailServer = mailServer;
    if (settings.mailServer.empty())
        return messages::kNoMailServer;
    settings.accountName = accountName;
    if (settings.accountName.empty())
        return messages::kNoAccountName;
    return nullptr;
}

const char* checkPostbox(SetupSettings& settings, const std::string& postboxName, const std::string& password)
{
    settings.postboxName = postboxName;
    if (settings.postboxName.empty())
        return messages::kNoPostboxName;
    // Asked after the empty test, so that a blank name gets its own message.
    if (!isAcceptablePostboxName(settings.postboxName))
        return messages::kBadPostboxName;
    settings.password = password;
    if (!isAcceptablePassword(settings.password))
        return messages::kBadPassword;
    return nullptr;
}

const char* checkInstallFolder(SetupSettings& settings, const std::string& installFolder)
{
    settings.installFolder = installFolder;
    // The empty test must come first, since front() on an empty string is undefined. The trimming
    // below stops at one character: "///" ends as "/", not as an empty path.
    if (settings.installFolder.empty() || settings.installFolder.front() != '/')
        return messages::kNoInstallFolder;
    // "/opt/postbox/" is the folder "/opt/postbox", so that paths joined to it have one slash.
    while (settings.installFolder.size() > 1 && settings.installFolder.back() == '/')
        settings.installFolder.pop_back();
    return nullptr;
}

const char* checkProgramGroup(SetupSettings& settings, const std::string& groupName,
                              const std::string& programsFolder, const std::vector<std::string>& selection)
{
    settings.groupName = groupName;
    const GroupFolder group = resolveGroupFolder(programsFolder, selection, settings.groupName);
    // Stored before the verdict is looked at, so a refused group also replaces the former folder.
    settings.groupFolder = group.folder;
    return group.accepted ? nullptr : messages::kInvalidGroup;
}

}  // namespace postbox::setup
