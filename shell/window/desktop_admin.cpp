#include "shell/window/desktop_admin.h"

#include <set>

#include "core/server_context.h"
#include "shell/admin.h"
#include "shell/window/gateway_window.h"

namespace postbox {

namespace {

// The subcommands after which the tree shows other postboxes or another default.
const std::set<std::string> kTreeChanges = {"add-postbox", "remove-postbox", "set-default"};

}  // namespace

DesktopAdministration::DesktopAdministration(ServerContext& context, ConfigStore& store, GatewayWindow& window,
                                             std::string socketPath, std::chrono::milliseconds patience)
    : context_(context), store_(store), window_(window), patience_(patience)
{
    server_.emplace(std::move(socketPath), AdminServer::NoticingHandler(
                                               [this](const AdminRequest& request, const AdminServer::Notice& notice) {
                                                   return carryOut(request, notice);
                                               }));
    problem_ = server_->problem();
    // No change reaches the directory once its last save has begun.
    shutdownWatch_ = QObject::connect(&window_, &GatewayWindow::shutdownBeginning, &window_, [this] { stop(); });
}

DesktopAdministration::~DesktopAdministration()
{
    QObject::disconnect(shutdownWatch_);
}

AdminReply DesktopAdministration::carryOut(const AdminRequest& request, const AdminServer::Notice& notice)
{
    AdminReply reply;
    const auto work = [&] { reply = runAdminOnGateway(context_, store_, request); };
    // Said at once, so that the subcommand's user knows what it waits for.
    const auto waiting = [&] { notice(kMaintenanceOpenWaiting); };
    if (!window_.maintenanceGate().runWhenClosed(patience_, work, waiting))
        return AdminReply{1, {}, kMaintenanceOpenRefused};
    if (reply.status == 0 && kTreeChanges.count(request.subcommand) != 0)
        context_.notify(NotifyDirectoryChanged, std::string());
    return reply;
}

}  // namespace postbox
