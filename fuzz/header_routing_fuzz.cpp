// The routing of a collected message's whole header block: any bytes, split
// at the first byte into the account name (its length, up to 31) and the
// block. Routing must not fail, and what it finds must hold:
//  - each recipient is an address GMime read from one of the routing fields
//    (so it has no line end), and the postbox name it names has none either;
//  - the sender is empty or "<...>";
//  - routing the block again gives the same result (no state between calls);
//  - a block read back from a stored mail file routes as the block itself
//    when it holds no line that begins with "." and no empty line.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "protocol/provider/header_routing.h"
#include "protocol/mail_delivery.h"

namespace {

using namespace postbox;
using postbox::fuzz::ScratchFolder;

bool hasLineEnd(const std::string& text)
{
    return text.find_first_of("\r\n") != std::string::npos;
}

bool sameRoute(const HeaderRoute& a, const HeaderRoute& b)
{
    return a.recipients == b.recipients && a.sender == b.sender;
}

// Whether the stored form of the block reads back as the same bytes.
bool storesAsItself(std::string_view block)
{
    bool lineStart = true;
    for (char c : block) {
        if (lineStart && (c == '.' || c == '\r' || c == '\n'))
            return false;
        lineStart = c == '\n';
    }
    return block.find('\0') == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t accountLength = std::min<std::size_t>(data[0] & 31, size - 1);
    const std::string account(reinterpret_cast<const char*>(data) + 1, accountLength);
    const std::string_view block(reinterpret_cast<const char*>(data) + 1 + accountLength, size - 1 - accountLength);

    const HeaderRoute route = routeHeaderBlock(block, account);
    for (const auto& recipient : route.recipients) {
        FUZZ_CHECK(!recipient.empty());
        FUZZ_CHECK(!hasLineEnd(recipient));
        FUZZ_CHECK(!hasLineEnd(postboxNameOf(recipient)));
    }
    FUZZ_CHECK(route.sender.empty() || (route.sender.front() == '<' && route.sender.back() == '>'));
    FUZZ_CHECK(!hasLineEnd(route.sender));
    FUZZ_CHECK(sameRoute(route, routeHeaderBlock(block, account)));

    if (storesAsItself(block) && block.size() < kMaxHeaderBlock) {
        const std::string path = ScratchFolder::file("header.pof");
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
            out << "\r\n\r\nbody\r\n";
        }
        std::string expected(block);
        if (!expected.empty() && expected.back() != '\n')
            expected += "\r\n";
        FUZZ_CHECK(readHeaderBlock(path) == expected);
    }
    return 0;
}
