// Header routing with GMime: the header block is parsed as a message without
// a body, and each field that may carry recipients is parsed as an address list.

#include "protocol/provider/header_routing.h"

#include <algorithm>
#include <string_view>
#include <gmime/gmime.h>

#include <mutex>
#include <optional>

#include "platform/file.h"
#include "protocol/mail_delivery.h"
#include "store/text.h"

namespace postbox {

namespace {

// A GObject reference given back on every way out.
template <typename T>
class GObjectRef {
public:
    // Takes over the caller's reference without adding one, so it must be given only objects the
    // caller owns, not ones borrowed from a GMime list.
    explicit GObjectRef(T* object = nullptr) : object_(object) {}
    ~GObjectRef()
    {
        if (object_)
            g_object_unref(object_);
    }
    // A copy would give the same reference back twice.
    GObjectRef(const GObjectRef&) = delete;
    GObjectRef& operator=(const GObjectRef&) = delete;
    T* get() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T* object_;
};

// Parser options are no GObject: they have a free function of their own, so GObjectRef cannot hold
// them.
class ParserOptions {
public:
    ParserOptions() : options_(g_mime_parser_options_new()) {}
    ~ParserOptions() { g_mime_parser_options_free(options_); }
    ParserOptions(const ParserOptions&) = delete;
    ParserOptions& operator=(const ParserOptions&) = delete;
    GMimeParserOptions* get() const { return options_; }

private:
    GMimeParserOptions* options_;
};

void initialiseGMime()
{
    // Mail may be routed on several threads at once; call_once makes the later callers wait until
    // g_mime_init has finished.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

bool sameText(std::string_view a, std::string_view b)
{
    // The cheap size test comes first, so that texts of different length are told apart without
    // making two upper-case copies.
    return a.size() == b.size() && upperCase(std::string(a)) == upperCase(std::string(b));
}

bool hasControlByte(std::string_view text)
{
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
    // and so counted as below 0x20.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

std::string localPart(const std::string& address)
{
    return postboxNameOf(address);
}

bool isAccountAddress(const std::string& address, const std::string& account)
{
    // Without an account name no address is the account's own, and firstTier keeps whatever
    // Delivered-To holds.
    if (account.empty())
        return false;
    if (account.find('@') == std::string::npos)
        return sameText(localPart(address), account);
    return sameText(address, account);
}

// Appends the mailboxes of a list in their order, going into groups one level deep: members are
// collected with depth 1, where a further group is passed over, which bounds the recursion.
void collectMailboxes(InternetAddressList* list, std::vector<std::string>& out, int depth = 0)
{
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* address = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(address)) {
            const char* text = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(address));
            // A control byte (a bare CR inside a quoted string, say) makes it
            // no address that names a postbox: it is passed over.
            if (text && *text && !hasControlByte(text))
                out.push_back(text);
        } else if (INTERNET_ADDRESS_IS_GROUP(address) && depth == 0) {
            collectMailboxes(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(address)), out, 1);
        }
    }
}

// The addresses of one field's value.
std::vector<std::string> addressesOf(GMimeParserOptions* options, GMimeHeader* header)
{
    std::vector<std::string> out;
    const char* raw = g_mime_header_get_raw_value(header);
    if (!raw)
        return out;
    // The parse gives null when the value holds no address; the caller then gets an empty vector,
    // the same as for a field without a value.
    GObjectRef<InternetAddressList> list(internet_address_list_parse(options, raw));
    if (list)
        collectMailboxes(list.get(), out);
    return out;
}

struct Field {
    std::string name;
    GMimeHeader* header;
};

// Tries the envelope fields in the order of kSingle and returns the first that yields an address.
// The null entry marks the place of Delivered-To, second in that order, because it is gathered
// from all its occurrences.
std::vector<std::string> firstTier(GMimeParserOptions* options, const std::vector<Field>& fields,
                                   const std::string& account)
{
    // Fields whose first occurrence counts, and Delivered-To, whose every occurrence does.
    static const char* const kSingle[] = {"X-Original-To", nullptr, "Envelope-To", "X-Envelope-To"};
    for (const char* single : kSingle) {
        std::vector<std::string> found;
        for (const Field& field : fields) {
            if (single && sameText(field.name, single)) {
                found = addressesOf(options, field.header);
                // Only the first occurrence is looked at, even when it yields nothing; the search
                // then goes on to the next field name.
                break;
            }
            if (!single && sameText(field.name, "Delivered-To")) {
                for (auto& address : addressesOf(options, field.header))
                    if (!isAccountAddress(address, account))
                        found.push_back(std::move(address));
            }
        }
        if (!found.empty())
            return found;
    }
    return {};
}

// The result follows the order of the fields in the header, not that of kNames, and an address
// named in both To and Cc appears twice.
std::vector<std::string> headerRecipients(GMimeParserOptions* options, const std::vector<Field>& fields)
{
    static const char* const kNames[] = {"To", "Cc", "Resent-To", "Resent-Cc"};
    std::vector<std::string> found;
    for (const Field& field : fields)
        for (const char* name : kNames)
            if (sameText(field.name, name)) {
                for (auto& address : addressesOf(options, field.header))
                    found.push_back(std::move(address));
                break;
            }
    return found;
}

std::string senderOf(GMimeParserOptions* options, const std::vector<Field>& fields)
{
    // Return-Path is looked for through all fields before From is considered. An occurrence with
    // neither an address nor "<>" ends the search for that name.
    for (const char* name : {"Return-Path", "From"}) {
        for (const Field& field : fields) {
            if (!sameText(field.name, name))
                continue;
            const auto addresses = addressesOf(options, field.header);
            if (!addresses.empty())
                return "<" + addresses.front() + ">";
            const char* raw = g_mime_header_get_raw_value(field.header);
            std::string value = raw ? raw : "";
            // For a value of nothing but blanks the search gives npos, and erase then empties the
            // string.
            value.erase(0, value.find_first_not_of(" \t\r\n"));
            if (value.rfind("<>", 0) == 0)
                return "<>";  // the null sender of a bounce
            break;
        }
    }
    return {};
}

}  // namespace

// Gives an empty route when the parser returns no message. The block need not end in a line break:
// "To: a@b" gets one for its line and another for the empty line.
HeaderRoute routeHeaderBlock(std::string_view block, const std::string& account)
{
    initialiseGMime();
    HeaderRoute route;
    // Only the header block goes to the parser, ended by an empty line.
    std::string text(block);
    if (!text.empty() && text.back() != '\n')
        text += "\r\n";
    text += "\r\n";
    GObjectRef<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(text.data(), text.size()));
    GObjectRef<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    ParserOptions options;
    GObjectRef<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options.get()));
    if (!message)
        return route;
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
    // The header pointers are borrowed from the message, so fields must not be used after message
    // is released.
    std::vector<Field> fields;
    const int count = g_mime_header_list_get_count(headers);
    for (int i = 0; i < count; ++i) {
        GMimeHeader* header = g_mime_header_list_get_header_at(headers, i);
        const char* name = g_mime_header_get_name(header);
        fields.push_back({name ? name : "", header});
    }
    route.recipients = firstTier(options.get(), fields, account);
    // To and Cc show what the sender wrote, not where the server delivered, so they serve only
    // when the envelope fields gave nothing.
    if (route.recipients.empty())
        route.recipients = headerRecipients(options.get(), fields);
    route.sender = senderOf(options.get(), fields);
    return route;
}

std::string readHeaderBlock(const std::string& mailFilePath, std::size_t limit)
{
    FileErrorKind error{};
    auto file = File::open(mailFilePath, FileAccess::Read, FileShare::ReadWrite, error);
    if (!file)
        throw FileError(error, 0, "open");
    // Field by field (a line and the folded lines after it): each is kept
    // whole while the block has room for it, else passed over, and the
    // fields after it are still read, however long it is.
    std::string block;
    std::string field;
    bool fieldTooLong = false;
    // Closes the current field. With a limit of 10 and 6 bytes in the block, a field of 5 is left
    // out, yet a following one of 4 still goes in.
    auto endField = [&] {
        if (!fieldTooLong && block.size() + field.size() <= limit)
            block += field;
        field.clear();
        fieldTooLong = false;
    };
    char buffer[8192];
    bool lineStart = true;
    // Set for the one character after a removed period, so that of ".." the second period is kept
    // as text.
    bool periodTaken = false;
    while (true) {
        const std::size_t got = file->read(buffer, sizeof buffer);
        if (got == 0)
            break;
        for (std::size_t i = 0; i < got; ++i) {
            const char c = buffer[i];
            if (lineStart && c == '.' && !periodTaken) {  // the transparency period
                periodTaken = true;
                continue;
            }
            if (lineStart) {
                // After a removed period a line break does not count as the empty line, since the
                // stored line was not empty.
                if (!periodTaken && (c == '\r' || c == '\n')) {  // the empty line after the header
                    endField();
                    return block;
                }
                // A blank or tab at the start of a line continues the field; anything else begins
                // a new one, so the field before it is settled first.
                if (c != ' ' && c != '\t')
                    endField();
            }
            periodTaken = false;
            if (!fieldTooLong) {
                field += c;
                fieldTooLong = field.size() > limit;
                // Dropping the text at once keeps memory within the limit; the rest of the field
                // is still scanned for line starts.
                if (fieldTooLong)
                    field.clear();
            }
            lineStart = c == '\n';
        }
    }
    endField();  // a message that is all header
    return block;
}

}  // namespace postbox
