#pragma once
// An InstallerUi that records what the engine shows.

#include <string>
#include <vector>

#include "setup/installer_ui.h"

namespace postbox::setup::testing {

class RecordingUi : public InstallerUi {
public:
    void showMessage(const std::string& text) override { messages.push_back(text); }
    void setProgress(int percent) override { progress.push_back(percent); }

    std::vector<std::string> messages;
    std::vector<int> progress;
};

}  // namespace postbox::setup::testing
