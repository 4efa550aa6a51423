/*
 * Reports the service's state as sd_notify messages, all through send(), which drops them when the
 * constructor found no socket named.
 */
#include "shell/sd_notify.h"

#include <cstdlib>

#if POSTBOX_WITH_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace postbox {

ServiceNotifier::ServiceNotifier()
{
    const char* socket = std::getenv("NOTIFY_SOCKET");
    // An empty variable counts as unset.
    active_ = socket != nullptr && *socket != '\0';
}

void ServiceNotifier::ready(const std::string& status)
{
    // Remembered so that a later status() with the same text sends nothing.
    lastStatus_ = status;
    send("READY=1\nSTATUS=" + status);
}

void ServiceNotifier::status(const std::string& status)
{
    if (status == lastStatus_)
        return;
    lastStatus_ = status;
    send("STATUS=" + status);
}

void ServiceNotifier::stopping()
{
    send("STOPPING=1\nSTATUS=Shutting down");
}

void ServiceNotifier::send(const std::string& state)
{
    if (!active_)
        return;
#if POSTBOX_WITH_SYSTEMD
    // A service manager that does not answer is no reason to stop serving mail.
    (void)sd_notify(0, state.c_str());
#else
    (void)state;
#endif
}

std::string postboxStatusText(std::size_t postboxes, std::size_t messages)
{
    // The singular is for exactly 1: the counts 1 and 0 give "1 postbox, 0 messages".
    auto counted = [](std::size_t n, const char* one, const char* many) {
        return std::to_string(n) + " " + (n == 1 ? one : many);
    };
    return counted(postboxes, "postbox", "postboxes") + ", " + counted(messages, "message", "messages");
}

}  // namespace postbox
