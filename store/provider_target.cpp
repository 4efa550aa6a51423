#include "store/provider_target.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <string_view>

namespace postbox {

namespace {

constexpr std::uint16_t kFingerPort = 79;

struct Scheme {
    const char* name;
    ProviderTarget::Kind kind;
    std::uint16_t port;
    bool implicitTls;
};

constexpr Scheme kSchemes[] = {
    {"etrn", ProviderTarget::Kind::Etrn, 25, false},
    {"imaps", ProviderTarget::Kind::Imap, 993, true},
    {"imap", ProviderTarget::Kind::Imap, 143, false},
    {"pop3s", ProviderTarget::Kind::Pop3, 995, true},
    {"pop3", ProviderTarget::Kind::Pop3, 110, false},
};

constexpr const char* kKnownSchemes = "etrn://, imaps://, imap://, pop3s:// or pop3://";

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::optional<std::uint16_t> portNumber(std::string_view digits)
{
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    const unsigned long value = std::stoul(std::string(digits));
    if (value == 0 || value > 65535)
        return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

// Whether host is a loopback address written as such (127.0.0.0/8 or ::1);
// names are not, whatever they resolve to.
bool isLoopbackLiteral(const std::string& host)
{
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
        return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

bool hasControlByte(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

// %XX escapes decoded; none when an escape is broken.
std::optional<std::string> percentDecoded(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size())
            return std::nullopt;
        const int high = hexDigit(text[i + 1]), low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// HOST, [IPV6] or either with ":PORT"; false with error set when malformed.
bool parseAuthority(std::string_view authority, ProviderTarget& target, std::string& error)
{
    std::string_view portText;
    bool portGiven = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) {
            error = "the address in [ ] is not closed";
            return false;
        }
        target.host = std::string(authority.substr(1, close - 1));
        const std::string_view rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') {
                error = "only \":PORT\" may follow the address in [ ]";
                return false;
            }
            portText = rest.substr(1);
            portGiven = true;
        }
        in6_addr v6{};
        if (::inet_pton(AF_INET6, target.host.c_str(), &v6) != 1) {
            error = "\"" + target.host + "\" is not an IPv6 address";
            return false;
        }
    } else {
        const auto colon = authority.find(':');
        target.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) {
            portText = authority.substr(colon + 1);
            portGiven = true;
        }
    }
    if (target.host.empty()) {
        error = "no host name";
        return false;
    }
    for (char c : target.host) {
        if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == '\\' || c == 0x7f) {
            error = "\"" + target.host + "\" is not a host name";
            return false;
        }
    }
    if (portGiven) {
        const auto port = portNumber(portText);
        if (!port) {
            error = "\"" + std::string(portText) + "\" is not a port number";
            return false;
        }
        target.port = *port;
    }
    return true;
}

// ?folders=A,B: each name percent-decoded, none empty or twice.
bool folderList(std::string_view text, ProviderTarget& target, std::string& error)
{
    target.folders.clear();
    while (true) {
        const auto comma = text.find(',');
        const std::string_view raw = text.substr(0, comma);
        const auto folder = percentDecoded(raw);
        if (!folder || folder->empty() || hasControlByte(*folder)) {
            error = "\"" + std::string(raw) + "\" is not a folder name";
            return false;
        }
        for (const auto& earlier : target.folders)
            if (lower(earlier) == lower(*folder)) {
                error = "the folder " + *folder + " is named twice";
                return false;
            }
        target.folders.push_back(*folder);
        if (comma == std::string_view::npos)
            return true;
        text = text.substr(comma + 1);
    }
}

// One "name=value" of the query; false with error set when unknown or misplaced.
bool applyQueryItem(std::string_view item, ProviderTarget& target, bool& plainAsked, std::string& error)
{
    const auto equals = item.find('=');
    const std::string name = lower(item.substr(0, equals));
    const std::string value = equals == std::string_view::npos ? std::string() : lower(item.substr(equals + 1));
    const bool collecting = collects(target);
    if (name == "tls" && value == "none") {
        plainAsked = true;
        return true;
    }
    if (name == "keep" && (value == "yes" || value == "no") && collecting) {
        target.keep = value == "yes";
        return true;
    }
    if (name == "route" && value == "default" && collecting) {
        target.routeDefault = true;
        return true;
    }
    if (name == "junk" && (value == "inbox" || value == "leave" || value == "folder") && collecting) {
        target.junkToInbox = value == "inbox";
        target.junkLeave = value == "leave";
        return true;
    }
    if (name == "folders" && target.kind == ProviderTarget::Kind::Imap)
        return folderList(item.substr(equals == std::string_view::npos ? item.size() : equals + 1), target, error);
    if (name == "folders") {
        error = "?folders belongs to IMAP only";
        return false;
    }
    if ((name == "keep" || name == "route" || name == "junk") && !collecting) {
        error = "?" + name + " belongs to IMAP and POP3 only";
        return false;
    }
    error = "\"" + std::string(item) + "\" is not known (use tls=none, keep=yes, route=default, junk=inbox, junk=leave "
            "or folders=INBOX,Junk)";
    return false;
}

// The URL as an error may show it: an account or password written into it
// (scheme://user:secret@host) is never repeated.
std::string shownUrl(const std::string& text, std::size_t separator)
{
    const std::size_t start = separator + 3;
    const std::size_t end = text.find_first_of("/?", start);
    const std::size_t at = text.rfind('@', end == std::string::npos ? std::string::npos : end);
    if (at == std::string::npos || at < start)
        return text;
    return text.substr(0, start) + "...@" + text.substr(at + 1);
}

std::optional<ProviderTarget> parseUrl(const std::string& url, std::string& error)
{
    const auto separator = url.find("://");
    const std::string text = shownUrl(url, separator);
    if (text != url) {
        error = text + ": the account goes into \"Host Name\" and its password is given on its own, never in the URL";
        return std::nullopt;
    }
    const std::string scheme = lower(std::string_view(text).substr(0, separator));
    const Scheme* found = nullptr;
    for (const Scheme& s : kSchemes)
        if (scheme == s.name)
            found = &s;
    if (found == nullptr) {
        error = "\"" + scheme + "://\" is no kind of mail server known here: use " + kKnownSchemes +
                ", or a host name for finger";
        return std::nullopt;
    }
    ProviderTarget target;
    target.kind = found->kind;
    target.port = found->port;
    target.implicitTls = found->implicitTls;

    std::string_view rest = std::string_view(text).substr(separator + 3);
    std::string_view query;
    if (const auto mark = rest.find('?'); mark != std::string_view::npos) {
        query = rest.substr(mark + 1);
        rest = rest.substr(0, mark);
    }
    std::string_view path;
    if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
        path = rest.substr(slash + 1);
        rest = rest.substr(0, slash);
    }
    if (!parseAuthority(rest, target, error)) {
        error = text + ": " + error;
        return std::nullopt;
    }
    if (!path.empty()) {
        if (target.kind != ProviderTarget::Kind::Imap) {
            error = text + ": a mailbox name belongs to IMAP only";
            return std::nullopt;
        }
        const auto mailbox = percentDecoded(path);
        if (!mailbox || mailbox->empty() || mailbox->find_first_of("\r\n") != std::string::npos) {
            error = text + ": \"" + std::string(path) + "\" is not a mailbox name";
            return std::nullopt;
        }
        target.mailbox = *mailbox;
    }
    bool plainAsked = false;
    while (!query.empty()) {
        const auto amp = query.find('&');
        const std::string_view item = query.substr(0, amp);
        if (!item.empty() && !applyQueryItem(item, target, plainAsked, error)) {
            error = text + ": " + error;
            return std::nullopt;
        }
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    }
    if (!target.folders.empty() && !path.empty()) {
        error = text + ": name the folders either in the path or with ?folders=, not both";
        return std::nullopt;
    }
    if (plainAsked) {
        if (!isLoopbackLiteral(target.host)) {
            error = text + ": ?tls=none is refused for " + target.host +
                    ": without TLS only 127.0.0.0/8 and ::1 may be asked";
            return std::nullopt;
        }
        target.plain = true;
        target.implicitTls = false;
    }
    return target;
}

}  // namespace

bool isJunkFolderName(const std::string& folder)
{
    const std::string name = lower(folder);
    return name == "junk" || name == "spam";
}

std::vector<std::string> collectedFolders(const ProviderTarget& target)
{
    if (!target.folders.empty())
        return target.folders;
    return {target.mailbox};
}

bool isProviderUrl(const std::string& mailServer)
{
    const auto separator = mailServer.find("://");
    if (separator == std::string::npos || separator == 0)
        return false;
    if (!std::isalpha(static_cast<unsigned char>(mailServer[0])))
        return false;
    for (std::size_t i = 0; i < separator; ++i) {
        const char c = mailServer[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return false;
    }
    return true;
}

bool parseMailServer(const std::string& mailServer, std::string& host, std::uint16_t& port)
{
    host = mailServer;
    port = kFingerPort;
    const auto colon = mailServer.rfind(':');
    if (colon == std::string::npos || mailServer.find(':') != colon)
        return true;  // no port, or an IPv6 literal
    const auto value = portNumber(std::string_view(mailServer).substr(colon + 1));
    if (!value)
        return false;
    host = mailServer.substr(0, colon);
    port = *value;
    return true;
}

std::optional<ProviderTarget> parseProviderTarget(const std::string& mailServer, std::string& error)
{
    if (isProviderUrl(mailServer))
        return parseUrl(mailServer, error);
    ProviderTarget target;
    if (!parseMailServer(mailServer, target.host, target.port)) {
        error = mailServer + ": \"" + mailServer.substr(mailServer.rfind(':') + 1) + "\" is not a port number";
        return std::nullopt;
    }
    if (target.host.empty()) {
        error = "no host name";
        return std::nullopt;
    }
    return target;
}

std::string mailServerProblem(const std::string& mailServer)
{
    if (!isProviderUrl(mailServer))
        return {};
    std::string error;
    return parseProviderTarget(mailServer, error) ? std::string() : error;
}

}  // namespace postbox
