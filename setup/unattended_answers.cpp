/*
 * Turns the bytes of an answers file into settings, one name=value line at a time. parseAnswers
 * starts from the initial settings, so a name left out keeps its initial value, and sorts each
 * line by name into the folder selection, a provider, a port or a text field. The first bad line
 * ends the parse with its number in the error. Providers are matched with the postbox only after
 * the last line, so the order of the lines does not matter.
 */
#include "setup/unattended_answers.h"

#include <charconv>
#include <map>

#include "store/password_rule.h"
#include "store/provider_target.h"

namespace postbox::setup {

namespace {

using Field = std::string SetupSettings::*;

// Maps each name to a member pointer, so one assignment in parseAnswers serves all the text
// fields.
const std::map<std::string, Field> kFieldNames = {
    {"mailServer", &SetupSettings::mailServer},
    {"accountName", &SetupSettings::accountName},
    {"postboxName", &SetupSettings::postboxName},
    {"password", &SetupSettings::password},
    {"installFolder", &SetupSettings::installFolder},
    {"groupName", &SetupSettings::groupName},
};
const char* const kSelectionName = "programsSubFolder";
const char* const kProviderName = "provider";

using Port = std::optional<std::uint16_t> SetupSettings::*;

const std::map<std::string, Port> kPortNames = {
    {"imapPort", &SetupSettings::imapPort},
    {"imapsPort", &SetupSettings::imapsPort},
};

// A port number from 0 (off) to 65535, in decimal digits only.
std::optional<std::uint16_t> portAnswer(const std::string& value)
{
    unsigned number = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The end test refuses trailing characters, as in "143x". 65536 still fits in unsigned, so the
    // range test catches it before the cast could wrap it to 0.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || number > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(number);
}

// "URL ACCOUNT" or "URL ACCOUNT POSTBOX": a mailbox to collect; empty error when it can be.
ProviderAnswer providerAnswer(const std::string& value, std::string& error)
{
    ProviderAnswer answer;
    const std::size_t blank = value.find(' ');
    answer.url = value.substr(0, blank);
    if (blank != std::string::npos) {
        const std::size_t next = value.find(' ', blank + 1);
        answer.account = value.substr(blank + 1, next == std::string::npos ? std::string::npos : next - blank - 1);
        if (next != std::string::npos)
            answer.postbox = value.substr(next + 1);
    }
    std::string problem;
    const auto target = parseProviderTarget(answer.url, problem);
    if (answer.account.empty() || hasControlCharacter(value))
        error = "provider takes URL ACCOUNT [POSTBOX]";
    else if (!target || !collects(*target))
        error = "provider " + (problem.empty() ? answer.url + ": not an imaps://, imap://, pop3s:// or pop3:// URL"
                                               : problem);
    return answer;
}

std::vector<std::string> splitFolders(const std::string& path)
{
    std::vector<std::string> names;
    std::size_t pos = 0;
    // Empty names are dropped, so "/a//b/" gives "a" and "b", and an empty path gives no names.
    // Each pass moves pos beyond a slash or beyond the end, so the loop terminates.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos)
            slash = path.size();
        if (slash > pos)
            names.push_back(path.substr(pos, slash - pos));
        pos = slash + 1;
    }
    return names;
}

}  // namespace

std::optional<Answers> parseAnswers(const std::string& bytes, const SetupSettings& initial, std::string& error)
{
    Answers answers{initial, {}};
    std::size_t pos = 0;
    // Blank lines and comments are counted too, so the number in an error matches the one an
    // editor shows.
    for (int number = 1; pos < bytes.size(); ++number) {
        std::size_t end = bytes.find('\n', pos);
        if (end == std::string::npos)
            end = bytes.size();
        std::string line = bytes.substr(pos, end - pos);
        pos = end + 1;
        // Accepts files with CRLF line ends.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        // Only the first '=' separates, so "password=a=b" gives the value "a=b". Nothing is
        // trimmed: a blank before the '=' becomes part of the name, which is then unknown.
        const std::size_t equals = line.find('=');
        if (equals == std::string::npos) {
            error = "line " + std::to_string(number) + ": expected name=value";
            return std::nullopt;
        }
        const std::string name = line.substr(0, equals);
        const std::string value = line.substr(equals + 1);
        if (name == kSelectionName) {
            answers.programsSelection = splitFolders(value);
        } else if (name == kProviderName) {
            std::string problem;
            // Providers add up over several lines, whereas a repeated port, field or folder
            // selection replaces the earlier one.
            answers.fields.moreProviders.push_back(providerAnswer(value, problem));
            if (!problem.empty()) {
                error = "line " + std::to_string(number) + ": " + problem;
                return std::nullopt;
            }
        } else if (auto port = kPortNames.find(name); port != kPortNames.end()) {
            answers.fields.*(port->second) = portAnswer(value);
            // Tests whether a port is present, not its value: 0 passes, and only a refused answer
            // is empty.
            if (!(answers.fields.*(port->second))) {
                error = "line " + std::to_string(number) + ": " + name + " takes a port number from 0 to 65535";
                return std::nullopt;
            }
        } else if (auto field = kFieldNames.find(name); field != kFieldNames.end()) {
            answers.fields.*(field->second) = value;
        } else {
            error = "line " + std::to_string(number) + ": unknown name '" + name + "'";
            return std::nullopt;
        }
    }
    // Setup makes one postbox: only it can take an account's mail.
    for (const ProviderAnswer& provider : answers.fields.moreProviders)
        if (!provider.postbox.empty() && provider.postbox != answers.fields.postboxName) {
            // postboxName is still the initial value if no line gave one, so a provider naming
            // another postbox is refused then as well.
            error = "provider " + provider.account + " at " + provider.url + ": the postbox " + provider.postbox +
                    " is not the one setup makes (" + answers.fields.postboxName + ")";
            return std::nullopt;
        }
    return answers;
}

}  // namespace postbox::setup
