#include "setup/unattended.h"

#include <cstdio>
#include <string>

#include "setup/installer.h"
#include "setup/installer_ui.h"
#include "setup/licence_file.h"
#include "setup/install_folder_check.h"
#include "setup/page_checks.h"
#include "setup/setup_messages.h"
#include "setup/setup_defaults.h"
#include "setup/unattended_answers.h"
#include "setup/whole_file.h"
#include "store/provider_target.h"

namespace postbox::setup {

namespace {

class StderrUi : public InstallerUi {
public:
    void showMessage(const std::string& text) override { std::fprintf(stderr, "%s\n", text.c_str()); }
    void setProgress(int) override {}
};

// The pages' checks in page order, as Next would run them; the licence counts
// as accepted by whoever starts an unattended install. Empty when all pass.
std::string checkAll(SetupSettings& settings, const Answers& answers)
{
    const SetupSettings& given = answers.fields;
    if (const char* failure = checkMailServer(settings, given.mailServer, given.accountName))
        return failure;
    // A URL for ETRN or a collection is refused here as the wizard's page refuses it.
    if (std::string problem = mailServerProblem(settings.mailServer); !problem.empty())
        return "mailServer=" + problem;
    if (const char* failure = checkPostbox(settings, given.postboxName, given.password))
        return failure;
    if (const char* failure = checkInstallFolder(settings, given.installFolder))
        return failure;
    if (const std::string problem = installFolderProblem(settings.installFolder); !problem.empty())
        return std::string(messages::kNoInstallFolder) + "\n" + problem;
    const char* failure = checkProgramGroup(settings, given.groupName, programsFolder(), answers.programsSelection);
    return failure ? failure : "";
}

}  // namespace

int runUnattended(const std::string& answersPath, const std::string& storePath, const std::string& storeOption)
{
    StderrUi ui;
    if (const LicenceText licence = readLicence(); licence.failure) {
        ui.showMessage(licence.failure);
        return 1;
    }
    std::string bytes;
    if (readWholeFile(answersPath, bytes) != WholeFile::Read) {
        std::fprintf(stderr, "setup: cannot read %s\n", answersPath.c_str());
        return 1;
    }
    SetupSettings settings = initialSetupSettings();
    std::string error;
    const auto answers = parseAnswers(bytes, settings, error);
    if (!answers) {
        std::fprintf(stderr, "setup: %s %s\n", answersPath.c_str(), error.c_str());
        return 1;
    }
    if (const std::string failure = checkAll(settings, *answers); !failure.empty()) {
        ui.showMessage(failure);
        return 1;
    }
    // What no page asks for comes from the answers as given.
    settings.moreProviders = answers->fields.moreProviders;
    settings.imapPort = answers->fields.imapPort;
    settings.imapsPort = answers->fields.imapsPort;
    return Installer(storePath, storeOption).run(settings, ui) ? 0 : 1;
}

}  // namespace postbox::setup
