#pragma once
// setup --unattended FILE: the same checks and the same installation as the
// wizard, without any window; every message goes to standard error.

#include <string>

namespace postbox::setup {

// Returns the process's exit status: 0 when the installation completed, 1 otherwise.
int runUnattended(const std::string& answersPath, const std::string& storePath, const std::string& storeOption);

}  // namespace postbox::setup
