#pragma once
// Every message setup shows, exactly as the user sees it.

namespace postbox::setup::messages {

// Licence file
inline constexpr const char* kNoLicence = "Cannot Find License Agreement - Quitting Setup";
inline constexpr const char* kMemoryError = "Memory error  - Close down some programs and retry";

// Page checks
inline constexpr const char* kAcceptLicence = "Please acknowledge your agreement to the license";
inline constexpr const char* kNoMailServer = "Please enter a mail server address";
inline constexpr const char* kNoAccountName = "Please enter an account name at the mail server";
inline constexpr const char* kNoPostboxName = "Please enter a name for the default postbox";
// The gateway's "Add Postbox" words: its title line, then its rule as one
// sentence that the message box wraps.
inline constexpr const char* kBadPostboxName =
    "Post Box Name Not Allowed\nA postbox name has 1 to 127 characters, none of them '/', '\\' or a control "
    "character, and is not '.' or '..'";
// A password the gateway could never be given at a mail reader's prompt.
inline constexpr const char* kBadPassword = "Password Not Allowed\nA password must not contain a control character";
inline constexpr const char* kNoInstallFolder = "Please enter a valid folder address";
inline constexpr const char* kInvalidGroup =
    "Invalid Program Group.\nLeave the Program Group blank if you are unsure how to complete this step";

// Installation
inline constexpr const char* kNoImageList =
    "Fatal Error\nA file is missing from your installation disks.\nContact your vendor for a new set of "
    "installation disks";
inline constexpr const char* kCannotCreateTarget =
    "Error Creating File\nSetup could not create a file on your computer.\nThe file may be in use by anothe "
    "program.\n Close down all programs and try again";
inline constexpr const char* kCannotOpenSource =
    "Error Opening File\nA file may be missing from your installation disks.\nContact your vendor for a new "
    "set of installation disks";
inline constexpr const char* kCopyFailed =
    "Error Creating File\nThey may be insufficient space on your disk.  Check the disk and retry";
inline constexpr const char* kNoRegistry =
    "Could not create required registry entries\n Close down all programs and try again";
inline constexpr const char* kComplete =
    "Setup is now complete\nBefore using Wendmoor Postbox you should read the README file\nwhich is provided. "
    "This will help you set-up your mail reader\nto use Wendmoor Postbox";

}  // namespace postbox::setup::messages
