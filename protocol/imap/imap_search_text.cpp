// Text for SEARCH: encoded words, transfer encodings and charsets undone with
// GMime and GLib, then a substring match with case folded (ASCII quickly,
// other UTF-8 through GLib's case folding).

#include "protocol/imap/imap_search_text.h"

#include <gmime/gmime.h>

#include <memory>

#include "protocol/imap/message_structure.h"
#include "protocol/imap/gmime_ready.h"
#include "protocol/imap/mime_header.h"

namespace postbox::imap {

namespace {

// GLib's strings must be released with g_free, not delete, so GText carries this deleter.
struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GText = std::unique_ptr<char, GFree>;

// Needle and haystack must both go through this folding to be comparable. Valid non-ASCII UTF-8
// gets full case folding, which can change the length: "Straße" becomes "strasse".
std::string fold(std::string_view text)
{
    // Validation with a length also rejects NUL bytes, so reading the folded result as a C string
    // below cannot cut it short. Text that fails has only A-Z lowered and its other bytes kept, so
    // it can still be searched.
    if (!isAscii(text) && g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        GText folded(g_utf8_casefold(text.data(), static_cast<gssize>(text.size())));
        if (folded)
            return folded.get();
    }
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return out;
}

char lowerAscii(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Whether the folded needle is in an ASCII haystack folded as fold() does,
// without making the folded copy: an ASCII text folds byte by byte.
bool containsFoldedAscii(std::string_view haystack, std::string_view needle)
{
    // Also keeps the subtraction for lastStart from wrapping around. The needle must not be empty,
    // because front() is read next; found() sees to that.
    if (needle.size() > haystack.size())
        return false;
    const char first = needle.front();
    const char firstUpper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 32) : first;
    // The last place where the needle still fits: 10 characters and a needle of 4 give starts 0 to
    // 6, so haystack[at + i] stays in range.
    const std::size_t lastStart = haystack.size() - needle.size();
    for (std::size_t at = 0; at <= lastStart; ++at) {
        // Comparing with both cases of the first character rejects most positions without lowering
        // anything.
        if (haystack[at] != first && haystack[at] != firstUpper)
            continue;
        std::size_t i = 1;
        while (i < needle.size() && lowerAscii(haystack[at + i]) == needle[i])
            ++i;
        if (i == needle.size())
            return true;
    }
    return false;
}

// The part's body with its transfer encoding undone.
std::string decodedBody(const BodyPart& part, std::string_view body)
{
    if (!part.encoding)
        return std::string(body);
    GMimeContentEncoding encoding = g_mime_content_encoding_from_string(part.encoding->c_str());
    // Only these encodings change the bytes. For others, such as 7bit, 8bit or binary, the body is
    // already the text.
    if (encoding != GMIME_CONTENT_ENCODING_BASE64 && encoding != GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE &&
        encoding != GMIME_CONTENT_ENCODING_UUENCODE)
        return std::string(body);
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, encoding);
    // The buffer is sized before decoding, from GMime's estimate plus some slack, because the
    // decoder writes straight into it.
    std::string out(g_mime_encoding_outlen(&state, body.size()) + 16, '\0');
    // The whole body goes through in one call, and flush also finishes what is pending at the end.
    // It returns the bytes written, to which the buffer is then cut.
    std::size_t n = g_mime_encoding_flush(&state, body.data(), body.size(), out.data());
    out.resize(n);
    return out;
}

// The text in UTF-8 where its charset names another one GLib knows.
std::string inUtf8(const BodyPart& part, std::string text)
{
    for (const auto& [name, value] : part.params) {
        if (!equalsNoCase(name, "charset") || equalsNoCase(value, "utf-8") || equalsNoCase(value, "us-ascii"))
            continue;
        gsize written = 0;
        // A charset GLib does not know, or bytes invalid in it, give null. The text then stays as
        // it was and is searched undecoded rather than dropped.
        GText converted(g_convert(text.data(), static_cast<gssize>(text.size()), "UTF-8", value.c_str(), nullptr,
                                  &written, nullptr));
        // Uses the length reported, since converted text may contain NUL bytes.
        if (converted)
            return std::string(converted.get(), written);
    }
    return text;
}

bool headerContains(std::string_view header, const TextMatcher& needle)
{
    HeaderReader reader(header);
    HeaderField field;
    while (reader.next(field)) {
        // The name is put back in front of the value, so TEXT can find "subject: hello" as well as
        // the value alone. Each field is tested by itself, so no match spans two fields.
        std::string text(field.name);
        text += ": ";
        text += decodeHeaderValue(unfold(field.rawValue));
        if (needle.found(text))
            return true;
    }
    return false;
}

} // namespace

bool isAscii(std::string_view text)
{
    // Reads the bytes as unsigned: where char is signed, bytes from 0x80 up would be negative and
    // pass as ASCII.
    for (unsigned char c : text)
        if (c >= 0x80)
            return false;
    return true;
}

std::string foldCase(std::string_view text)
{
    // The same folding the matcher applies to its needle, so text folded here can be given to
    // foundFolded().
    return fold(text);
}

// Folds the needle once, so that testing many messages folds only their text.
TextMatcher::TextMatcher(std::string_view needle) : needle_(fold(needle)) {}

bool TextMatcher::found(std::string_view haystack) const
{
    // An empty needle is found everywhere, and must be answered here because containsFoldedAscii()
    // reads its first character.
    if (needle_.empty())
        return true;
    if (isAscii(haystack))
        return containsFoldedAscii(haystack, needle_);
    return fold(haystack).find(needle_) != std::string::npos;
}

bool TextMatcher::foundFolded(std::string_view folded) const
{
    // The caller must pass text already folded: the needle "hello" is not found in "Hello" here.
    return needle_.empty() || folded.find(needle_) != std::string_view::npos;
}

bool hasEncodedWords(std::string_view value)
{
    // A quick test for the opening of an encoded word. It may say yes to plain text such as
    // "a=?b", which costs only a run of the decoder.
    return value.find("=?") != std::string_view::npos;
}

std::string decodeHeaderValue(std::string_view value)
{
    if (!hasEncodedWords(value))
        return std::string(value);
    gmimeReady();
    // GMime wants a NUL-terminated string, which a view does not promise, hence the copy.
    std::string input(value);
    GText decoded(g_mime_utils_header_decode_text(nullptr, input.c_str()));
    return decoded ? std::string(decoded.get()) : input;
}

bool messageContains(const MessageStructure& structure, std::string_view message, const TextMatcher& needle,
                     bool header, bool body)
{
    const auto& parts = structure.parts();
    // Clamps both offsets to the message and keeps the end from falling before the start, so
    // substr() cannot throw. In a message of 100 bytes, 80 to 120 gives the last 20 and 150 to 160
    // gives nothing.
    auto bytes = [&](std::uint32_t from, std::uint32_t to) {
        from = std::min<std::uint32_t>(from, static_cast<std::uint32_t>(message.size()));
        to = std::min<std::uint32_t>(std::max(from, to), static_cast<std::uint32_t>(message.size()));
        return message.substr(from, to - from);
    };
    if (header && headerContains(bytes(parts[0].headerStart, parts[0].bodyStart), needle))
        return true;
    if (!body)
        return false;
    gmimeReady();
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const BodyPart& p = parts[i];
        // Headers of messages inside the message are part of its body.
        if (i > 0 && p.envelope && headerContains(bytes(p.headerStart, p.bodyStart), needle))
            return true;
        // Containers are skipped since their children are in the same list, and parts that are not
        // text, such as images, are not searched.
        if (p.childCount > 0 || !equalsNoCase(p.type, "text"))
            continue;
        // The order matters: the transfer encoding is undone first, as the charset describes the
        // decoded bytes, and folding comes last, on UTF-8.
        if (needle.found(inUtf8(p, decodedBody(p, bytes(p.bodyStart, p.bodyEnd)))))
            return true;
    }
    return false;
}

} // namespace postbox::imap
