#pragma once
// Flag names as a client writes them, taken into the form the store keeps:
// the system flags in their usual case, keywords as atoms.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/imap/imap_parser.h"

namespace postbox {

// The flags of a list (or a single flag); none when one of them cannot be
// stored (\Recent, an unknown system flag, a keyword that is no atom).
std::optional<std::set<std::string>> storableFlags(const std::vector<imap::Argument>& items);

}  // namespace postbox
