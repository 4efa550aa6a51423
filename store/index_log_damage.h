#pragma once
// What is done with an index log found damaged: a copy of it is kept beside
// it, since the rewrite of the index that follows drops the log and with it
// the bytes that still name mail files, and the load says what it found.

#include <string>
#include <vector>

#include "store/index_log.h"

namespace postbox {

// Keeps a copy of the damaged log at logPath (once per content) and returns
// the log line that reports the damage: the file, each damaged stretch's
// offset and length, what was done about it, and where the copy is.
std::string keepDamagedIndexLog(const std::string& logPath, const IndexLogContents& contents);

// The copies kept beside the log at logPath.
std::vector<std::string> damagedIndexLogCopies(const std::string& logPath);

}  // namespace postbox
