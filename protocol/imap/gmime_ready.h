#pragma once
// GMime set up once for the IMAP pieces that call it (dates, encoded words,
// transfer encodings), whichever session thread comes first.

namespace postbox::imap {

void gmimeReady();

} // namespace postbox::imap
