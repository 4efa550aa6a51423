#pragma once
// The control socket of the desktop gateway: the administration subcommands
// reach it as they reach the headless gateway, wait while "Maintain
// Postboxes" is open, and the window's tree shows what they changed.

#include <QMetaObject>

#include <chrono>
#include <optional>
#include <string>

#include "shell/admin_server.h"

namespace postbox {

class ConfigStore;
class GatewayWindow;
class ServerContext;

// How long a request waits for "Maintain Postboxes" to close; the client waits longer.
inline constexpr std::chrono::seconds kMaintenancePatience(60);

// What the client is told while its request waits for "Maintain Postboxes" to close.
inline constexpr const char* kMaintenanceOpenWaiting =
    "postbox: waiting for \"Maintain Postboxes\" to close in the gateway's window";

// The reply to a request that found "Maintain Postboxes" open throughout.
inline constexpr const char* kMaintenanceOpenRefused =
    "postbox: \"Maintain Postboxes\" is open in the gateway's window; close it and retry";

class DesktopAdministration {
public:
    // Listens on socketPath until the window's shutdown begins.
    DesktopAdministration(ServerContext& context, ConfigStore& store, GatewayWindow& window, std::string socketPath,
                          std::chrono::milliseconds patience = kMaintenancePatience);
    ~DesktopAdministration();
    DesktopAdministration(const DesktopAdministration&) = delete;
    DesktopAdministration& operator=(const DesktopAdministration&) = delete;

    bool listening() const { return server_ && server_->listening(); }
    const std::string& problem() const { return problem_; }
    // Takes no more requests; one in progress ends first.
    void stop() { server_.reset(); }

private:
    AdminReply carryOut(const AdminRequest& request, const AdminServer::Notice& notice);

    ServerContext& context_;
    ConfigStore& store_;
    GatewayWindow& window_;
    std::chrono::milliseconds patience_;
    std::string problem_;
    std::optional<AdminServer> server_;
    QMetaObject::Connection shutdownWatch_;
};

}  // namespace postbox
