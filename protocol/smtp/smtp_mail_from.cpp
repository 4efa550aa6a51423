/*
 * Splits the argument of MAIL FROM into a path and its parameters. The whole argument is the
 * sender, with status Ok, unless a bracketed path is followed by a space and a further word. From
 * there on the words between spaces are read one by one, and the first bad one ends the parse with
 * another status, so a caller has to check status before using size, which may already be set.
 */
#include "protocol/smtp/smtp_mail_from.h"

#include <charconv>

#include "store/text.h"

namespace postbox {

namespace {

bool decimal(const std::string& text, std::uint64_t& value)
{
    // The largest 64-bit value has 20 digits. A longer text is refused even if it only has leading
    // zeros.
    if (text.empty() || text.size() > 20)
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value past 64 bits sets ec, and "12x" stops at the x, short of the end; both are refused.
    return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

MailFrom parseMailFrom(const std::string& argument)
{
    MailFrom result;
    result.sender = argument;
    const std::size_t open = argument.find_first_not_of(' ');
    if (open == std::string::npos || argument[open] != '<')
        return result;
    const std::size_t close = argument.find('>', open);
    if (close == std::string::npos || close + 1 == argument.size())
        return result;
    if (argument[close + 1] != ' ' || argument.find_first_not_of(' ', close + 1) == std::string::npos)
        return result;  // no parameters: what follows the path is kept as it is
    // For "<a@b> SIZE=500" close is 4, so the sender is "<a@b>" and the loop reads the word from 6
    // to 14.
    result.sender = argument.substr(0, close + 1);

    bool bodySeen = false;
    std::size_t at = close + 1;
    while (at < argument.size()) {
        at = argument.find_first_not_of(' ', at);
        if (at == std::string::npos)
            break;
        std::size_t end = argument.find(' ', at);
        if (end == std::string::npos)
            end = argument.size();
        const std::string word = argument.substr(at, end - at);
        at = end;
        const std::size_t equals = word.find('=');
        // Without '=' the whole word is the keyword and the value is empty, which both branches
        // below refuse as BadSyntax.
        const std::string keyword = upperCase(word.substr(0, equals));
        const std::string value = equals == std::string::npos ? std::string() : word.substr(equals + 1);
        if (keyword == "SIZE") {
            std::uint64_t size = 0;
            if (result.size || !decimal(value, size)) {  // once at most
                result.status = MailFrom::Status::BadSyntax;
                return result;
            }
            result.size = size;
        } else if (keyword == "BODY") {
            const std::string body = upperCase(value);
            if (bodySeen || (body != "7BIT" && body != "8BITMIME")) {
                result.status = MailFrom::Status::BadSyntax;
                return result;
            }
            bodySeen = true;
        } else {
            result.status = MailFrom::Status::Unknown;
            return result;
        }
    }
    return result;
}

}  // namespace postbox
