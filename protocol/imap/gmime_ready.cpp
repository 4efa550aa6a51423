/*
 * Initialises GMime exactly once, holding concurrent callers until that is done.
 */
#include "protocol/imap/gmime_ready.h"

#include <gmime/gmime.h>

#include <mutex>

namespace postbox::imap {

void gmimeReady()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

} // namespace postbox::imap
