#include "setup/installer.h"

#include <sys/stat.h>

#include "platform/file.h"
#include "setup/configuration_writer.h"
#include "setup/folder_levels.h"
#include "setup/image_list.h"
#include "setup/install_file.h"
#include "setup/install_folder_check.h"
#include "setup/launchers.h"
#include "setup/setup_messages.h"
#include "setup/whole_file.h"

namespace postbox::setup {

namespace {

// The install folder is also the gateway's mailbox folder: private to its owner.
constexpr mode_t kInstallFolderMode = 0700;
constexpr const char* kInstallFolderItself = "\\";

std::string targetFolder(const SetupSettings& settings, const ImageEntry& entry)
{
    if (entry.subFolder == kInstallFolderItself)
        return settings.installFolder;
    return settings.installFolder + "/" + entry.subFolder;
}

// Whether two paths name one file (or folder) that exists: same device and inode.
bool sameFile(const std::string& a, const std::string& b)
{
    struct stat first {}, second {};
    return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev == second.st_dev &&
           first.st_ino == second.st_ino;
}

// Whether installing would write over the medium itself: the install folder is
// the medium's folder (the current one), or a target is its own source.
bool writesOverTheMedium(const SetupSettings& settings, const std::vector<ImageEntry>& entries)
{
    if (sameFile(settings.installFolder, "."))
        return true;
    for (const ImageEntry& entry : entries)
        if (sameFile(entry.source, targetFolder(settings, entry) + "/" + entry.targetName))
            return true;
    return false;
}

}  // namespace

bool Installer::run(const SetupSettings& settings, InstallerUi& ui, InstallCure* cure) const
{
    InstallCure ignored = InstallCure::None;
    InstallCure& where = cure ? *cure : ignored;
    where = InstallCure::None;
    // A gateway running on the store would write its own configuration back
    // over this one: found before the first file is copied, and held off
    // until the configuration is written. A store that does not exist yet is
    // made (and locked) only after the files are in.
    StoreLock::Failure failure = StoreLock::Failure::None;
    auto lock = StoreLock::acquire(storePath_, false, failure);
    if (!lock && failure != StoreLock::Failure::Missing) {
        if (failure == StoreLock::Failure::Busy) {
            ui.showMessage(std::string(messages::kNoRegistry) + "\n" + messages::kStoreInUse + storePath_ +
                           messages::kStopTheGateway);
            where = InstallCure::Finish;
        } else {
            ui.showMessage(messages::kNoRegistry);
        }
        return false;
    }
    if (!copyFiles(settings, ui, where))
        return false;
    makeLaunchers(settings);
    if (lock)
        return writeConfig(settings, *lock, ui);
    makeFolders(folderOf(storePath_));
    const auto made = StoreLock::acquire(storePath_, true, failure);
    if (!made) {
        ui.showMessage(messages::kNoRegistry);
        return false;
    }
    return writeConfig(settings, *made, ui);
}

bool Installer::copyFiles(const SetupSettings& settings, InstallerUi& ui, InstallCure& cure) const
{
    std::string list;
    switch (readWholeFile(kImageListName, list)) {
    case WholeFile::Missing: ui.showMessage(messages::kNoImageList); return false;
    case WholeFile::NoMemory: ui.showMessage(messages::kMemoryError); return false;
    case WholeFile::Read: break;
    }
    const auto entries = parseImageList(list);
    if (writesOverTheMedium(settings, entries)) {
        ui.showMessage(std::string(messages::kCannotCreateTarget) + "\n" + messages::kMediumFolder);
        cure = InstallCure::InstallFolder;
        return false;
    }
    // The folder may have changed since its page was left.
    if (const std::string problem = installFolderProblem(settings.installFolder); !problem.empty()) {
        ui.showMessage(std::string(messages::kCannotCreateTarget) + "\n" + problem);
        cure = InstallCure::InstallFolder;
        return false;
    }
    createFolderLevels(settings.installFolder, kInstallFolderMode);
    const std::size_t n = entries.size();
    for (std::size_t k = 1; k <= n; ++k) {
        const ImageEntry& entry = entries[k - 1];
        const std::string folder = targetFolder(settings, entry);
        if (entry.subFolder != kInstallFolderItself)
            ::mkdir(folder.c_str(), kFolderMode);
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

bool Installer::writeConfig(const SetupSettings& settings, const StoreLock& lock, InstallerUi& ui) const
{
    switch (writeConfiguration(storePath_, settings, lock)) {
    case ConfigurationResult::Written: ui.showMessage(messages::kComplete); return true;
    case ConfigurationResult::NoStore: ui.showMessage(messages::kNoRegistry); return false;
    case ConfigurationResult::NoMemory: ui.showMessage(messages::kMemoryError); return false;
    }
    return false;
}

}  // namespace postbox::setup
