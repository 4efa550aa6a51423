#pragma once
// What the installation engine needs of the window that runs it.

#include <string>

namespace postbox::setup {

class InstallerUi {
public:
    virtual ~InstallerUi() = default;
    // Shows a message and returns once the user has taken note of it.
    virtual void showMessage(const std::string& text) = 0;
    // Sets the progress bar (0 to 100) and brings the window up to date at once.
    virtual void setProgress(int percent) = 0;
};

}  // namespace postbox::setup
