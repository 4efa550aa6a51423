#pragma once
// Which paths the gateway treats as its own mail files: a name of hexadecimal
// digits and ".pof", directly inside the mailbox folder. An index entry naming
// anything else is never opened, served or removed.

#include <string>

namespace postbox {

bool isMailFileName(const std::string& name);
bool isMailFileOf(const std::string& mailboxFolder, const std::string& path);

}  // namespace postbox
