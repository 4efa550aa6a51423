#pragma once
// The texts the desktop gateway shows, exactly as the user sees them.

namespace postbox::texts {

inline constexpr const char* kWindowCaption = "Postbox";
inline constexpr const char* kFingerButton = "Finger Mail Server";
inline constexpr const char* kTrayTip = "SMTP - POP3 Gateway";
// Followed by the "Mail Server" setting.
inline constexpr const char* kLogRequestStarted = "Request to the mail server started: ";

inline constexpr const char* kPopupMenu = "Popup menu";
inline constexpr const char* kCommandOpen = "Open";
inline constexpr const char* kCommandMaintain = "Maintain Postboxes";
inline constexpr const char* kCommandMailServer = "Setup Mail Server";
inline constexpr const char* kCommandProviders = "Provider Mailboxes";
inline constexpr const char* kCommandShutdown = "Shutdown";

}  // namespace postbox::texts
