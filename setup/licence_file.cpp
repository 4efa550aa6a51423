/*
 * Turns the outcome of reading the licence into text plus a message pointer, which stays null only
 * when the file was read.
 */
#include "setup/licence_file.h"

#include "setup/setup_messages.h"
#include "setup/whole_file.h"

namespace postbox::setup {

LicenceText readLicence(const std::string& path)
{
    LicenceText licence;
    switch (readWholeFile(path, licence.text)) {
    case WholeFile::Read: break;
    case WholeFile::Missing: licence.failure = messages::kNoLicence; break;
    case WholeFile::NoMemory: licence.failure = messages::kMemoryError; break;
    }
    return licence;
}

}  // namespace postbox::setup
