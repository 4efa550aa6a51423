#pragma once
#include "platform/config_store.h"
#include "core/server_context.h"
#include "shell/admin_protocol.h"
#include "shell/options.h"

namespace postbox {

// Runs one administration subcommand on the store, through the same store code
// the gateway's dialogs use. Returns the exit code: 0, or 1 with a one-line error.
// While a gateway runs on the store, the postbox and settings subcommands
// are handed to it through its control socket.
int runAdmin(const CommandLine& commandLine);

// Where a provider password given with a request is kept: sealed in the
// store, or in memory for this run only (the window's dialogs offer both; the
// control socket always stores it).
enum class GivenPassword { Stored, ThisRunOnly };

// Carries out one subcommand a client sent to the running gateway: under the
// directory lock, with the same checks and messages, saved to the store at once.
AdminReply runAdminOnGateway(ServerContext& context, ConfigStore& store, const AdminRequest& request,
                             GivenPassword given = GivenPassword::Stored);

}  // namespace postbox
