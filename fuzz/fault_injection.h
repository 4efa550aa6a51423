#pragma once
// Failures on demand for the session targets. The targets are linked with
// -Wl,--wrap for send, sendfile, write, pwrite, fsync, fdatasync, rename, open
// and unlink, so every call the gateway's code makes to them passes through
// here first.
//
// A plan names the k-th send on the server's end of the connection (from then
// on every send there fails with EPIPE, as after a peer that went away) and the
// k-th file operation (open, write to a file, fsync, fdatasync, rename, unlink;
// that one call fails with ENOSPC, EIO, EACCES or EBUSY). Zero means never.

#include <cstddef>
#include <cstdint>

namespace postbox::fuzz {

struct FaultPlan {
    std::uint8_t failSendAt = 0;
    std::uint8_t failFileAt = 0;
};

// Applies the plan to the server's socket until disarmed.
void armFaults(int serverFd, FaultPlan plan);
void disarmFaults();
// Whether a file operation was made to fail since the last arming.
bool fileFaultInjected();

}  // namespace postbox::fuzz
