#pragma once
// The installation in one call: the medium's files copied into the install
// folder, the launchers made, the configuration written, the outcome shown.

#include <string>

#include "platform/store_lock.h"
#include "setup/installer_ui.h"
#include "setup/setup_settings.h"

namespace postbox::setup {

// Where a refused installation is put right, nothing having been written: the
// last page, to press Finish again once the gateway running on the store has
// stopped, or the install folder page.
enum class InstallCure { None, Finish, InstallFolder };

class Installer {
public:
    // storePath: the configuration store to write; storeOption: the store the
    // gateway's launcher names (empty: the gateway's own default).
    Installer(std::string storePath, std::string storeOption)
        : storePath_(std::move(storePath)), storeOption_(std::move(storeOption))
    {
    }

    // Reads "image.lst" from the current folder and installs. Stops at the first
    // failure with one message and returns false; what was done before stays.
    // A store in use, an installation that would write over the medium's own
    // files, and an install folder that cannot be made are refused before
    // anything is written: the message then has a second line with the cause
    // and the cure, and cure (when given) says where the cure is.
    // True once the final message has been shown.
    bool run(const SetupSettings& settings, InstallerUi& ui, InstallCure* cure = nullptr) const;

private:
    bool copyFiles(const SetupSettings& settings, InstallerUi& ui, InstallCure& cure) const;
    void makeLaunchers(const SetupSettings& settings) const;
    // Writes the configuration and shows the final message.
    bool writeConfig(const SetupSettings& settings, const StoreLock& lock, InstallerUi& ui) const;

    std::string storePath_;
    std::string storeOption_;
};

}  // namespace postbox::setup
