#include "setup/installer.h"

#include <sys/stat.h>

#include "setup/configuration_writer.h"
#include "setup/folder_levels.h"
#include "setup/image_list.h"
#include "setup/install_file.h"
#include "setup/launchers.h"
#include "setup/setup_messages.h"
#include "setup/whole_file.h"

namespace postbox::setup {

namespace {

// The install folder is also the gateway's mailbox folder: private to its owner.
constexpr mode_t kInstallFolderMode = 0700;
constexpr const char* kInstallFolderItself = "\\";

}  // namespace

bool Installer::run(const SetupSettings& settings, InstallerUi& ui) const
{
    if (!copyFiles(settings, ui))
        return false;
    makeLaunchers(settings);
    if (!writeConfig(settings, ui))
        return false;
    ui.showMessage(messages::kComplete);
    return true;
}

bool Installer::copyFiles(const SetupSettings& settings, InstallerUi& ui) const
{
    std::string list;
    switch (readWholeFile(kImageListName, list)) {
    case WholeFile::Missing: ui.showMessage(messages::kNoImageList); return false;
    case WholeFile::NoMemory: ui.showMessage(messages::kMemoryError); return false;
    case WholeFile::Read: break;
    }
    const auto entries = parseImageList(list);
    createFolderLevels(settings.installFolder, kInstallFolderMode);
    const std::size_t n = entries.size();
    for (std::size_t k = 1; k <= n; ++k) {
        const ImageEntry& entry = entries[k - 1];
        std::string folder = settings.installFolder;
        if (entry.subFolder != kInstallFolderItself) {
            folder += "/" + entry.subFolder;
            ::mkdir(folder.c_str(), kFolderMode);
        }
        auto target = createTarget(folder + "/" + entry.targetName);
        if (!target) {
            ui.showMessage(messages::kCannotCreateTarget);
            return false;
        }
        auto source = openSource(entry.source);
        if (!source) {
            ui.showMessage(messages::kCannotOpenSource);
            return false;
        }
        const bool copied = copyInstallFile(source->get(), target->get());
        source->close();
        if (!target->close() || !copied) {
            ui.showMessage(messages::kCopyFailed);
            return false;
        }
        ui.setProgress(static_cast<int>(100 * k / n));
    }
    return true;
}

void Installer::makeLaunchers(const SetupSettings& settings) const
{
    // Without a Programs folder there is no place for the launchers.
    if (settings.groupFolder.empty())
        return;
    createFolderLevels(settings.groupFolder, kFolderMode);
    writeLauncher(settings.groupFolder, kGatewayLauncherName,
                  gatewayLauncherText(settings.installFolder, storeOption_));
    writeLauncher(settings.groupFolder, kReadmeLauncherName, readmeLauncherText(settings.installFolder));
}

bool Installer::writeConfig(const SetupSettings& settings, InstallerUi& ui) const
{
    switch (writeConfiguration(storePath_, settings)) {
    case ConfigurationResult::Written: return true;
    case ConfigurationResult::NoStore: ui.showMessage(messages::kNoRegistry); return false;
    case ConfigurationResult::NoMemory: ui.showMessage(messages::kMemoryError); return false;
    }
    return false;
}

}  // namespace postbox::setup
