/*
 * Turns the configured ports into messages for the user: probeServerPorts tries to listen on each
 * port that is not 0 and stores the outcome, which line() puts into words.
 */
#include "shell/window/listen_report.h"

#include <cstdint>
#include <system_error>

#include "platform/socket.h"

namespace postbox {

namespace {

std::string where(const ServiceOptions& options, std::uint16_t port)
{
    if (options.listenAddress.empty())
        return "port " + std::to_string(port) + " of every local address";
    // A colon marks an IPv6 address, bracketed to set it apart from the port: ::1 with port 2525
    // gives [::1]:2525.
    const bool v6 = options.listenAddress.find(':') != std::string::npos;
    return (v6 ? "[" + options.listenAddress + "]" : options.listenAddress) + ":" + std::to_string(port);
}

}  // namespace

std::string ServerListen::line() const
{
    if (problem.empty())
        return name + " server listening on " + where;
    return name + " server cannot listen on " + where + ": " + problem;
}

std::vector<ServerListen> probeServerPorts(const ServiceOptions& options)
{
    const std::pair<const char*, std::uint16_t> servers[] = {
        {"SMTP", options.smtpPort}, {"POP3", options.pop3Port}, {"IMAP", options.imapPort}};
    std::vector<ServerListen> result;
    for (const auto& [name, port] : servers) {
        if (port == 0)
            continue;  // turned off
        int error = 0;
        // The result of listenOn is a temporary, gone by the end of this statement; error is used
        // only when it held no value.
        const bool free = listenOn(options.listenAddress, port, 1, error).has_value();
        result.push_back({name, where(options, port), free ? std::string() : std::generic_category().message(error)});
    }
    return result;
}

}  // namespace postbox
