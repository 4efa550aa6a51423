/*
 * Tests names meant for new postboxes and folds names to the key under which two spellings that
 * differ only in case meet.
 */
#include "store/postbox_name.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cstdint>

#include "store/password_rule.h"
#include "store/text.h"

namespace postbox {

bool isAcceptablePostboxName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxPostboxName || name == "." || name == "..")
        return false;
    return !hasControlCharacter(name) && name.find_first_of("/\\") == std::string::npos;
}

std::string postboxNameKey(const std::string& name)
{
    std::string folded;
    folded.reserve(name.size());
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
    const auto length = static_cast<std::int32_t>(name.size());
    std::int32_t at = 0;
    while (at < length) {
        const std::int32_t start = at;
        UChar32 c = 0;
        U8_NEXT(bytes, at, length, c);
        // U8_NEXT has already moved at past an ill-formed sequence when it gives a negative c, so
        // the bytes from start up to at are copied unfolded and the loop still advances.
        if (c < 0) {
            folded.append(name, static_cast<std::size_t>(start), static_cast<std::size_t>(at - start));
            continue;
        }
        // A folded character is a valid one, so it always fits.
        std::uint8_t out[U8_MAX_LENGTH];
        std::int32_t written = 0;
        U8_APPEND_UNSAFE(out, written, u_foldCase(c, U_FOLD_CASE_DEFAULT));
        folded.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(written));
    }
    // Folding turns "Fred" into "fred", and this last pass makes it "FRED".
    return upperCase(std::move(folded));
}

}  // namespace postbox
