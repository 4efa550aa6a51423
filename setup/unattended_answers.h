#pragma once
// The answers file of an unattended install: "name=value" lines for the
// fields the wizard's pages collect, and optionally the Programs sub-folder
// that would be selected in the tree ("Office/Mail"), provider mailboxes to
// collect ("provider=URL ACCOUNT [POSTBOX]", once each) and the IMAP ports
// ("imapPort=1143", "imapsPort=993"; 0 turns one off).

#include <optional>
#include <string>
#include <vector>

#include "setup/setup_settings.h"

namespace postbox::setup {

struct Answers {
    // Starts from the wizard's initial values; a name given replaces its field.
    SetupSettings fields;
    std::vector<std::string> programsSelection;
};

// Lines end in LF (a CR before it is dropped); blank lines and lines starting
// with "#" are skipped; the value is everything after the first "=", kept as
// it is. None with error set for a line without "=" or with an unknown name.
std::optional<Answers> parseAnswers(const std::string& bytes, const SetupSettings& initial, std::string& error);

}  // namespace postbox::setup
