#pragma once
// The texts of the gateway's dialogs, exactly as the user sees them.

namespace postbox::dialog_texts {

inline constexpr const char* kMessageTitle = "postbox";
inline constexpr const char* kOk = "OK";
inline constexpr const char* kCancel = "Cancel";

// "Maintain Postboxes"
inline constexpr const char* kMaintainTitle = "Maintain Postboxes";
inline constexpr const char* kAdd = "Add";
inline constexpr const char* kDelete = "Delete";
inline constexpr const char* kPostboxLabel = "Postbox";
inline constexpr const char* kUserNameLabel = "User Name";
inline constexpr const char* kEmailLabel = "Email";
inline constexpr const char* kPasswordLabel = "Password";
inline constexpr const char* kDefaultPostbox = "Default Postbox";
inline constexpr const char* kCannotDeleteDefault = "Cannot delete default postbox.\nChange default and retry.";
inline constexpr const char* kContainsMail = "Postbox contains mail.\nPickup mail and retry.";
inline constexpr const char* kSaveFailed = "The postboxes could not be saved: ";

// "Add Postbox"
inline constexpr const char* kAddTitle = "Add Postbox";
inline constexpr const char* kPostboxNameLabel = "Postbox Name";
inline constexpr const char* kNameNotAllowed = "Post Box Name Not Allowed\n";

// "Setup SMTP POP3 Gateway"
inline constexpr const char* kMailServerTitle = "Setup SMTP POP3 Gateway";
inline constexpr const char* kMailServerLabel = "SMTP Mail Server";
inline constexpr const char* kHostNameLabel = "Host Name";

// The provider account's password, asked before the first collection that needs it
inline constexpr const char* kProviderPasswordTitle = "Mail Server Password";
inline constexpr const char* kProviderPasswordFormat = "Password for %1 at %2";  // the account, the host
inline constexpr const char* kRemember = "Remember";

// "Provider Mailboxes", while "Mail Server" names a finger or ETRN request (%1) and no mailbox
inline constexpr const char* kFingerEtrnHint =
    "Finger and ETRN (%1) stay under \"Setup Mail Server\" (\"Setup SMTP POP3 Gateway\").";

}  // namespace postbox::dialog_texts
