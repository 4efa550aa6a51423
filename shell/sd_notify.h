#pragma once
// Tells systemd how the gateway is doing when it runs as a Type=notify
// service (NOTIFY_SOCKET set): ready, a status line, stopping. Without
// NOTIFY_SOCKET, or built without libsystemd, every call does nothing.

#include <string>

namespace postbox {

class ServiceNotifier {
public:
    ServiceNotifier();
    // Whether a service manager listens.
    bool active() const { return active_; }
    // Both servers listen and the store is loaded.
    void ready(const std::string& status);
    // A status line that systemctl status shows; sent only when it changed.
    void status(const std::string& status);
    // Shutdown has begun.
    void stopping();

private:
    void send(const std::string& state);
    bool active_ = false;
    std::string lastStatus_;
};

// "12 postboxes, 340 messages".
std::string postboxStatusText(std::size_t postboxes, std::size_t messages);

}  // namespace postbox
