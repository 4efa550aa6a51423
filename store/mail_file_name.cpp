#include "store/mail_file_name.h"

#include <string_view>

#include "platform/file.h"

namespace postbox {

namespace {

constexpr std::string_view kMailFileExtension = ".pof";
// The counter is 32 bits wide: eight digits at most, more for names from a
// wider counter elsewhere.
constexpr std::size_t kMaxDigits = 16;

}  // namespace

bool isMailFileName(const std::string& name)
{
    const std::string_view text(name);
    if (text.size() <= kMailFileExtension.size() ||
        text.substr(text.size() - kMailFileExtension.size()) != kMailFileExtension)
        return false;
    const std::string_view digits = text.substr(0, text.size() - kMailFileExtension.size());
    return digits.size() <= kMaxDigits && digits.find_first_not_of("0123456789ABCDEFabcdef") == std::string_view::npos;
}

bool isMailFileOf(const std::string& mailboxFolder, const std::string& path)
{
    if (mailboxFolder.empty())
        return false;
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return false;
    const std::string name = path.substr(slash + 1);
    // The path must be the folder and the name exactly as the gateway joins
    // them: no "..", no sub-folder, no other spelling of the folder.
    return isMailFileName(name) && joinPath(mailboxFolder, name) == path;
}

}  // namespace postbox
