/*
 * Builds the text of two desktop entries and writes such text to disk. Text from outside passes
 * through two escapings in a fixed order: each argument is first quoted for Exec, then the
 * finished command line is escaped as a string value, because a desktop undoes them in the reverse
 * order. The text functions touch no file; writeLauncher takes whatever text it is handed.
 */
#include "setup/launchers.h"

#include "platform/file.h"

namespace postbox::setup {

namespace {

constexpr unsigned kLauncherMode = 0644;

std::string entryLine(const char* key, const std::string& value)
{
    return std::string(key) + "=" + value + "\n";
}

}  // namespace

std::string desktopString(const std::string& value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        // Blanks after the equals sign are ignored by readers, so a space in first place would be
        // lost unless written as \s.
        case ' ': out += i == 0 ? "\\s" : " "; break;
        default: out += c;
        }
    }
    return out;
}

std::string desktopExecArgument(const std::string& argument)
{
    std::string out = "\"";
    for (char c : argument) {
        // These four stay special inside double quotes. The backslash added here is doubled later
        // by desktopString: a$b becomes a\$b, then a\\$b in the file.
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            out += '\\';
        // A single % would start a field code such as %f, so 100% is written 100%%.
        if (c == '%')
            out += '%';
        out += c;
    }
    return out + "\"";
}

std::string gatewayLauncherText(const std::string& installFolder, const std::string& storeOption)
{
    std::string exec = desktopExecArgument(installFolder + "/" + kInstalledProgram);
    // Without a store option the launcher carries no --store at all.
    if (!storeOption.empty())
        exec += " --store " + desktopExecArgument(storeOption);
    return "[Desktop Entry]\n" + entryLine("Type", "Application") + entryLine("Name", "Wendmoor Postbox") +
           entryLine("Comment", "Shortcut to Wendmoor Postbox") + entryLine("Exec", desktopString(exec)) +
           entryLine("Path", desktopString(installFolder)) +
           entryLine("Icon", desktopString(installFolder + "/" + kInstalledIcon)) +
           entryLine("Terminal", "false") + entryLine("Categories", "Network;Email;");
}

std::string readmeLauncherText(const std::string& installFolder)
{
    const std::string exec = "xdg-open " + desktopExecArgument(installFolder + "/" + kInstalledReadme);
    return "[Desktop Entry]\n" + entryLine("Type", "Application") + entryLine("Name", "Readme") +
           entryLine("Comment", "Shortcut to Readme") + entryLine("Exec", desktopString(exec)) +
           entryLine("Icon", "text-html") + entryLine("Terminal", "false") +
           entryLine("Categories", "Network;Email;");
}

bool writeLauncher(const std::string& folder, const std::string& name, const std::string& text)
{
    std::string ignored;
    // The reason for a failure is dropped; the caller learns only that there was one.
    return replaceFile(joinPath(folder, name), text, kLauncherMode, ignored);
}

}  // namespace postbox::setup
