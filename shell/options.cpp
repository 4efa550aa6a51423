/*
 * Turns the argument list into one CommandLine, or into a one-line error. The first pass walks the
 * arguments, stores option values as it meets them and collects the remaining words. The second
 * pass looks at those words: none means the gateway, otherwise the first names a subcommand, and
 * options that do not belong to the choice are refused. Ports kept in the store are merged later
 * by a separate step, which relies on flags set during parsing to know what the user gave.
 */
#include "shell/options.h"

#include <charconv>
#include <cstring>
#include <map>
#include <type_traits>

namespace postbox {

// The defaults quoted here are plain text that the parser does not read, so a changed default,
// limit or subcommand has to be changed here as well. The text is printed with fputs, so a percent
// sign in it would need no escaping.
const char* const kUsage =
    "usage: postbox [--headless] [OPTIONS]          run the gateway (with its window\n"
    "                                               where a display is available)\n"
    "       postbox SUBCOMMAND [ARGS] [--store FILE] maintain the store\n"
    "\n"
    "Gateway options:\n"
    "  --store FILE          configuration store (default $POSTBOX_STORE, else\n"
    "                        $XDG_CONFIG_HOME/wendmoor-postbox/store.sqlite)\n"
    "  --smtp-port N         SMTP port (default 25)\n"
    "  --pop3-port N         POP3 port (default 110)\n"
    "  --imap-port N         IMAP port, with STARTTLS (default: the store's\n"
    "                        \"IMAP Port\", else 143; 0: off)\n"
    "  --listen ADDR         listen on one address only (default: all)\n"
    "  --max-sessions N      clients each server serves at once (default 10)\n"
    "  --max-sessions-per-address N\n"
    "                        clients from one address each server serves at once\n"
    "                        (default 0: no limit but --max-sessions)\n"
    "  --handshake-timeout S seconds a TLS handshake, and a new client's first\n"
    "                        command line, may take (default 30)\n"
    "  --smtp-timeout S      seconds an SMTP client may take for a command line\n"
    "                        (default 300) or stay silent while sending mail data (600)\n"
    "  --smtp-min-data-rate BYTES_PER_S\n"
    "                        slowest mail data taken, averaged over the whole\n"
    "                        message after its first 30 s (default 500; 0: any)\n"
    "  --smtp-rate-grace S   seconds before the lowest rate counts (default 30)\n"
    "  --max-message-size BYTES\n"
    "                        largest message taken (default 67108864; 0: any)\n"
    "  --min-free-space BYTES\n"
    "                        free space the mailbox folder keeps; below it mail\n"
    "                        is refused for now (default 268435456; 0: no check)\n"
    "  --pop3-timeout S      seconds a POP3 client may take for a command line\n"
    "                        (default 600)\n"
    "  --finger-timeout S    seconds a finger or ETRN request waits to connect or\n"
    "                        for an answer line (default 30 and 60)\n"
    "  --collect-every MIN   ask the mail server (finger, ETRN or collect) at the\n"
    "                        start and every MIN minutes (default 0: only when asked)\n"
    "  --smtp-allow LIST     addresses and CIDR blocks (comma-separated) that may\n"
    "                        deliver by SMTP (default: anyone)\n"
    "  --recipient-delimiter C\n"
    "                        a recipient whose local part names no postbox names\n"
    "                        the postbox before the first C (default +: fred+news\n"
    "                        is fred); empty: off\n"
    "  --shutdown-grace S    seconds a shutdown lets a message being received or\n"
    "                        sent finish (default 20)\n"
    "  --tls-cert FILE --tls-key FILE\n"
    "                        certificate chain and key (PEM) for TLS (default: a\n"
    "                        self-signed pair beside the store, made at first start)\n"
    "  --smtps-port N        SMTP over TLS port (default: none; 465 is usual)\n"
    "  --pop3s-port N        POP3 over TLS port (default: none; 995 is usual)\n"
    "  --imaps-port N        IMAP over TLS port (default: the store's\n"
    "                        \"IMAPS Port\", else none; 993 is usual)\n"
    "  --require-tls         POP3 and IMAP logins from other machines only over TLS\n"
    "  --no-trace-fields     store mail exactly as received, without the\n"
    "                        Return-Path and Received fields put on top\n"
    "  --help, --version\n"
    "\n"
    "Subcommands:\n"
    "  postboxes                         list the postboxes\n"
    "  add-postbox NAME [--create]       add a postbox (--create: make the store\n"
    "                                    first when there is none yet, and take the\n"
    "                                    current folder as a missing mailbox folder,\n"
    "                                    which otherwise the gateway's first start\n"
    "                                    writes); an existing NAME.box is taken over\n"
    "  remove-postbox NAME               remove an empty postbox\n"
    "  set-default NAME                  make NAME the default postbox\n"
    "  set-password NAME                 set the password (read from the terminal\n"
    "                                    or standard input; empty clears it)\n"
    "  set-names NAME --full-name TEXT --email TEXT\n"
    "  mail-server [SERVER [ACCOUNT]] [--password] [--ca FILE | --fingerprint SHA256]\n"
    "                                    show or set the mail server and account:\n"
    "                                    a host name (finger), etrn://HOST[:PORT],\n"
    "                                    imaps://, imap://, pop3s:// or pop3://\n"
    "                                    HOST[:PORT]; --password reads the account's\n"
    "                                    password as set-password does; --ca and\n"
    "                                    --fingerprint trust the provider's certificate\n"
    "  add-provider URL ACCOUNT [--postbox NAME] [--password] [--ca FILE | --fingerprint SHA256]\n"
    "                                    collect one more provider mailbox (or change\n"
    "                                    the one of this URL and ACCOUNT): URL as for\n"
    "                                    mail-server (imaps://, imap://, pop3s://,\n"
    "                                    pop3://; ?keep=yes, ?route=default,\n"
    "                                    ?folders=INBOX,Junk, ?junk=inbox); --postbox:\n"
    "                                    all its mail into NAME (\"\": by the headers)\n"
    "  remove-provider URL ACCOUNT       stop collecting that mailbox (its mail stays)\n"
    "  providers                         list the provider mailboxes: URL, account,\n"
    "                                    postbox or \"by headers\", password stored or\n"
    "                                    not, time and outcome of the last collection\n"
    "  tls-fingerprint [--md5] [--tls-cert FILE]\n"
    "                                    print the SHA-256 (or MD5, for fetchmail)\n"
    "                                    fingerprint of the TLS certificate (also\n"
    "                                    while the gateway runs)\n"
    "\n"
    "While the gateway runs: SIGUSR1 asks the mail server (finger, ETRN or collect)\n"
    "and collects every provider mailbox, SIGTERM or SIGINT shuts it down, and the\n"
    "subcommands that maintain the postboxes, the mail server and the provider\n"
    "mailboxes reach it through the control socket beside its store. See postbox(8).\n";

namespace {

// The number is the most positional arguments a subcommand takes after its own name. It is also
// the least, except for mail-server, which may have none. A new subcommand needs an entry here or
// it is refused as unknown.
const std::map<std::string, std::size_t> kSubcommandWords = {
    {"postboxes", 0},   {"add-postbox", 1},  {"remove-postbox", 1}, {"set-default", 1},
    {"set-password", 1}, {"set-names", 1},   {"mail-server", 2}, {"tls-fingerprint", 0},
    {"add-provider", 2}, {"remove-provider", 2}, {"providers", 0},
};

// The subcommands that take --password, --ca and --fingerprint.
bool takesProviderAccess(const std::string& subcommand)
{
    return subcommand == "mail-server" || subcommand == "add-provider";
}

bool parseNumber(const std::string& text, unsigned long long max, unsigned long long& value)
{
    // The whole text must be digits. "25x" fails because end stops at the x, an empty text or "-1"
    // fails with an error code, and a number too large for the type fails as out of range. A
    // number above max has already been written to value when false is returned, so callers must
    // not use value after a failure.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size() && value <= max;
}

}  // namespace

std::vector<std::string> applyStoredPorts(const CommandLine& commandLine, const StoredPorts& stored,
                                          ServiceOptions& service)
{
    // What counts is whether the option was given, not its value: "--imap-port 0" therefore stays
    // 0 even when the store holds another port. Without the option, a stored port replaces the one
    // in service, and an absent one leaves it alone.
    if (!commandLine.imapPortGiven && stored.imap)
        service.imapPort = *stored.imap;
    if (!commandLine.imapsPortGiven && stored.imaps)
        service.imapsPort = *stored.imaps;
    // The problems are handed back rather than logged, because the headless start calls this
    // before its server context, and so its log, exists.
    return stored.problems;
}

std::optional<CommandLine> parseCommandLine(int argc, char** argv, std::string& error)
{
    CommandLine cl;
    std::vector<std::string> words;
    // Starts behind the program name. The value lambda below also moves i forward, so an option's
    // value is not looked at as an argument of its own.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Takes the next argument as it stands, even when it is empty or begins with a dash. When
        // there is none, error is set and out is left untouched. The other lambdas build on this
        // one, so each must return false at once when it fails, to keep its message.
        auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        auto port = [&](std::uint16_t& out) {
            std::string text;
            unsigned long long n = 0;
            if (!value(text))
                return false;
            // 0 passes this check, and the IMAP options use it to mean off. The limit of 65535
            // makes the cast to 16 bits below lossless.
            if (!parseNumber(text, 65535, n)) {
                error = "option " + arg + " needs a port number, not '" + text + "'";
                return false;
            }
            out = static_cast<std::uint16_t>(n);
            return true;
        };
        // Stores one number in one or two timeouts. The second is a pointer so that callers can
        // pass null for options that set a single field. Zero is refused unless the caller allows
        // it, as the two grace periods do.
        auto seconds = [&](std::chrono::milliseconds& a, std::chrono::milliseconds* b, bool zeroAllowed = false) {
            std::string text;
            unsigned long long n = 0;
            if (!value(text))
                return false;
            // The upper limit is 31536000 seconds, a year of 365 days. In milliseconds that is
            // 31536000000, more than 32 bits hold but well within the range of
            // std::chrono::milliseconds.
            if (!parseNumber(text, 86400 * 365, n) || (n == 0 && !zeroAllowed)) {
                error = "option " + arg + " needs a number of seconds, not '" + text + "'";
                return false;
            }
            a = std::chrono::seconds(n);
            if (b)
                *b = std::chrono::seconds(n);
            return true;
        };
        // Generic over the field's type, so one lambda serves all the counted options. The range
        // is checked before the cast, which means that most must fit the type of the field passed
        // as out. The what text completes the error message.
        auto count = [&](auto& out, unsigned long long least, unsigned long long most, const char* what) {
            std::string text;
            unsigned long long n = 0;
            if (!value(text))
                return false;
            if (!parseNumber(text, most, n) || n < least) {
                error = "option " + arg + " needs " + what + ", not '" + text + "'";
                return false;
            }
            out = static_cast<std::remove_reference_t<decltype(out)>>(n);
            return true;
        };

        // Stays true for options without a value. A branch that can fail stores its result here,
        // and the single test at the end of the loop body turns false into a refusal.
        bool ok = true;
        if (arg == "--help" || arg == "-h") {
            // Returns at once, so later arguments are not examined: "--help --bogus" prints the
            // help, while "--bogus --help" is an error.
            cl.mode = CommandLine::Mode::Help;
            return cl;
        } else if (arg == "--version") {
            cl.mode = CommandLine::Mode::Version;
            return cl;
        } else if (arg == "--headless") {
            cl.headless = true;
        } else if (arg == "--store") {
            ok = value(cl.storeOption);
        } else if (arg == "--smtp-port") {
            ok = port(cl.service.smtpPort);
        } else if (arg == "--pop3-port") {
            ok = port(cl.service.pop3Port);
        } else if (arg == "--imap-port") {
            ok = port(cl.service.imapPort);
            // Remembered for applyStoredPorts, which cannot tell a port typed by the user from a
            // default by looking at the number. It is set even when the port was bad, but then the
            // parse is refused below anyway.
            cl.imapPortGiven = true;
        } else if (arg == "--imaps-port") {
            ok = port(cl.service.imapsPort);
            cl.imapsPortGiven = true;
        } else if (arg == "--listen") {
            ok = value(cl.service.listenAddress);
        } else if (arg == "--smtp-timeout") {
            // One number replaces both timeouts: "--smtp-timeout 120" gives 120 seconds for a
            // command line and for silence during mail data, although their defaults differ.
            ok = seconds(cl.service.smtpCommandTimeout, &cl.service.smtpDataTimeout);
        } else if (arg == "--max-sessions") {
            ok = count(cl.service.maxSessions, 1, 10000, "a number of sessions from 1 to 10000");
        } else if (arg == "--max-sessions-per-address") {
            ok = count(cl.service.maxSessionsPerAddress, 0, 10000, "a number of sessions from 0 to 10000");
        } else if (arg == "--handshake-timeout") {
            ok = seconds(cl.service.handshakeTimeout, nullptr);
        } else if (arg == "--smtp-min-data-rate") {
            ok = count(cl.service.smtpMinDataRate, 0, ~0ull, "a number of bytes a second");
        } else if (arg == "--smtp-rate-grace") {
            ok = seconds(cl.service.smtpRateGrace, nullptr, true);
        } else if (arg == "--max-message-size") {
            ok = count(cl.service.maxMessageSize, 0, ~0ull / 4, "a number of bytes");
        } else if (arg == "--min-free-space") {
            ok = count(cl.service.minFreeSpace, 0, ~0ull, "a number of bytes");
        } else if (arg == "--shutdown-grace") {
            ok = seconds(cl.service.shutdownGrace, nullptr, true);
        } else if (arg == "--tls-cert") {
            ok = value(cl.service.tlsCertFile);
        } else if (arg == "--tls-key") {
            ok = value(cl.service.tlsKeyFile);
        } else if (arg == "--smtps-port") {
            ok = port(cl.service.smtpsPort);
        } else if (arg == "--pop3s-port") {
            ok = port(cl.service.pop3sPort);
        } else if (arg == "--require-tls") {
            cl.service.requireTls = true;
        } else if (arg == "--no-trace-fields") {
            cl.service.traceFields = false;
        } else if (arg == "--md5") {
            cl.md5Fingerprint = true;
        } else if (arg == "--create") {
            cl.create = true;
        } else if (arg == "--pop3-timeout") {
            ok = seconds(cl.service.pop3Timeout, nullptr);
        } else if (arg == "--finger-timeout") {
            ok = seconds(cl.service.fingerConnectTimeout, &cl.service.fingerReadTimeout);
        } else if (arg == "--collect-every") {
            unsigned long long minutes = 0;
            // The limit is 527040 minutes, or 366 days. On failure minutes is still 0, and the
            // assignment that follows has no effect because the parse is refused.
            ok = count(minutes, 0, 60ull * 24 * 366, "a number of minutes");
            cl.service.collectEvery = std::chrono::minutes(minutes);
        } else if (arg == "--smtp-allow") {
            std::string text;
            ok = value(text);
            // The list is parsed only when there was a value; otherwise the message about the
            // missing value would be replaced. The parser's own message gets the option's name in
            // front.
            if (ok) {
                auto list = AddressList::parse(text, error);
                ok = list.has_value();
                if (ok)
                    cl.service.smtpAllow = std::move(*list);
                else
                    error = "option --smtp-allow: " + error;
            }
        } else if (arg == "--recipient-delimiter") {
            ok = value(cl.service.recipientDelimiter);
            const std::string& c = cl.service.recipientDelimiter;
            // Empty is accepted and turns the feature off. A single character must lie between '!'
            // and '~' and not be '@', which rules out blanks and control characters. The two
            // comparisons together also refuse bytes above 127, whether char is signed or not. A
            // letter that takes two bytes in UTF-8 already fails the size test.
            if (ok && (c.size() > 1 || (c.size() == 1 && (c[0] <= ' ' || c[0] > '~' || c[0] == '@')))) {
                error = "option --recipient-delimiter needs one character (not '@' or a blank) or nothing, not '" +
                        c + "'";
                ok = false;
            }
        } else if (arg == "--password") {
            cl.providerPassword = true;
        } else if (arg == "--ca") {
            std::string text;
            ok = value(text);
            cl.providerCa = text;
        } else if (arg == "--fingerprint") {
            std::string text;
            ok = value(text);
            cl.providerFingerprint = text;
        } else if (arg == "--postbox") {
            std::string text;
            ok = value(text);
            // An empty value still counts as given: --postbox "" is different from leaving the
            // option out, and the usage text gives it the meaning "by the headers". The checks
            // after the loop test for presence, not for content.
            cl.targetPostbox = text;
        } else if (arg == "--full-name") {
            std::string text;
            ok = value(text);
            cl.fullName = text;
        } else if (arg == "--email") {
            std::string text;
            ok = value(text);
            cl.email = text;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" does not come here: it is shorter than two characters and is kept as a
            // word.
            error = "unknown option '" + arg + "'";
            ok = false;
        } else {
            // Words and options may be mixed in any order: "--store F add-postbox fred" and
            // "add-postbox fred --store F" collect the same two words.
            words.push_back(arg);
        }
        if (!ok)
            return std::nullopt;
    }

    // tls-fingerprint reads the certificate alone.
    const bool fingerprintOnly = !words.empty() && words.front() == "tls-fingerprint";
    // The two comparisons differ exactly when one file is named and the other is not. Both empty
    // and both set pass. An option given with an empty value counts as not given here.
    if (!fingerprintOnly && cl.service.tlsCertFile.empty() != cl.service.tlsKeyFile.empty()) {
        error = "--tls-cert and --tls-key go together";
        return std::nullopt;
    }
    // No subcommand: mode keeps the value it started with. Options that only a subcommand uses are
    // refused rather than silently ignored, so a forgotten subcommand does not start the gateway
    // by mistake.
    if (words.empty()) {
        if (cl.fullName || cl.email) {
            error = "--full-name and --email belong to set-names";
            return std::nullopt;
        }
        if (cl.create) {
            error = "--create belongs to add-postbox";
            return std::nullopt;
        }
        if (cl.md5Fingerprint) {
            error = "--md5 belongs to tls-fingerprint";
            return std::nullopt;
        }
        if (cl.providerPassword || cl.providerCa || cl.providerFingerprint) {
            error = "--password, --ca and --fingerprint belong to mail-server and add-provider";
            return std::nullopt;
        }
        if (cl.targetPostbox) {
            error = "--postbox belongs to add-provider";
            return std::nullopt;
        }
        return cl;
    }
    auto sub = kSubcommandWords.find(words.front());
    if (sub == kSubcommandWords.end()) {
        error = "unknown subcommand '" + words.front() + "'";
        return std::nullopt;
    }
    cl.mode = CommandLine::Mode::Admin;
    cl.subcommand = words.front();
    cl.arguments.assign(words.begin() + 1, words.end());
    const std::size_t most = sub->second;
    // For example "add-provider URL" has one argument where least and most are both 2, and is
    // refused. "mail-server" alone passes with 0, and with a server and an account it reaches its
    // most of 2.
    const std::size_t least = cl.subcommand == "mail-server" ? 0 : most;
    if (cl.arguments.size() < least || cl.arguments.size() > most) {
        error = cl.subcommand + ": wrong number of arguments";
        return std::nullopt;
    }
    // Both options must be present, but either may be empty, so --email "" passes.
    if (cl.subcommand == "set-names" && (!cl.fullName || !cl.email)) {
        error = "set-names needs --full-name TEXT and --email TEXT";
        return std::nullopt;
    }
    // From here on each group of options is checked against the subcommands that use it. An option
    // added for a subcommand needs a test here and another in the branch without words above.
    if (cl.subcommand != "set-names" && (cl.fullName || cl.email)) {
        error = "--full-name and --email belong to set-names";
        return std::nullopt;
    }
    if (cl.subcommand != "tls-fingerprint" && cl.md5Fingerprint) {
        error = "--md5 belongs to tls-fingerprint";
        return std::nullopt;
    }
    if (!takesProviderAccess(cl.subcommand) && (cl.providerPassword || cl.providerCa || cl.providerFingerprint)) {
        error = "--password, --ca and --fingerprint belong to mail-server and add-provider";
        return std::nullopt;
    }
    // Comes after the test of who may use these options, so the subcommand named in this message
    // is mail-server or add-provider.
    if (cl.providerCa && cl.providerFingerprint) {
        error = cl.subcommand + " takes --ca or --fingerprint, not both";
        return std::nullopt;
    }
    if (cl.subcommand != "add-provider" && cl.targetPostbox) {
        error = "--postbox belongs to add-provider";
        return std::nullopt;
    }
    if (cl.subcommand != "add-postbox" && cl.create) {
        error = "--create belongs to add-postbox";
        return std::nullopt;
    }
    return cl;
}

}  // namespace postbox
