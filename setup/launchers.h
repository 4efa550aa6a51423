#pragma once
// The two launchers setup leaves in the program group: freedesktop desktop
// entries, one starting the gateway, one opening its read-me document.

#include <string>

namespace postbox::setup {

inline constexpr const char* kGatewayLauncherName = "Wendmoor Postbox.desktop";
inline constexpr const char* kReadmeLauncherName = "Readme.desktop";
inline constexpr const char* kInstalledProgram = "postbox";
inline constexpr const char* kInstalledReadme = "Readme.html";
inline constexpr const char* kInstalledIcon = "postbox.png";

// Runs installFolder/postbox in installFolder; with a store named, the gateway
// is told to use it, so that it finds what setup wrote there.
std::string gatewayLauncherText(const std::string& installFolder, const std::string& storeOption);

// Opens installFolder/Readme.html with the desktop's viewer.
std::string readmeLauncherText(const std::string& installFolder);

// Writes a launcher file in place (through a temporary name, so that a menu
// never reads half of one); false when it cannot be written.
bool writeLauncher(const std::string& folder, const std::string& name, const std::string& text);

// One Exec argument, quoted and escaped by the desktop entry rules.
std::string desktopExecArgument(const std::string& argument);

// A value of string type, escaped by the desktop entry rules.
std::string desktopString(const std::string& value);

}  // namespace postbox::setup
