#pragma once
// A real gateway for the window tests: a store in a private temporary folder,
// the service core with its SMTP and POP3 servers on free ports of 127.0.0.1,
// and the window on top, set up as the program does it.

#include <QTreeWidget>

#include <memory>
#include <string>
#include <vector>

#include "core/gateway_service.h"
#include "core/server_context.h"
#include "platform/config_store.h"
#include "protocol/workers.h"
#include "store/mailfile.h"
#include "shell/window/gateway_window.h"
#include "support/line_client.h"
#include "support/temp_folder.h"
#include "support/thread_state.h"

namespace postbox::testing {

// The name of the gateway's server and session threads.
inline constexpr const char* kWorkerName = "gw-worker";

struct EntrySpec {
    std::string sender;
    MailEntryState state = MailEntryState::Present;
};

class GatewayFixture {
public:
    GatewayFixture()
    {
        store = ConfigStore::open(folder.file("store.sqlite"));
        ServiceOptions options;
        options.listenAddress = "127.0.0.1";
        std::tie(options.smtpPort, options.pop3Port) = twoFreePorts();
        options.imapPort = 0;  // these tests read the SMTP and POP3 servers only
        context = std::make_unique<ServerContext>(options);
        service = std::make_unique<GatewayService>(*context, store, gatewayWorkers());
        std::string message;
        loaded = store && service->loadStore(StoreDefaults{}, message);
    }

    // Before start(): a postbox with entries given oldest first, each with a mail file.
    std::shared_ptr<Postbox> addPostbox(const std::string& name, const std::vector<EntrySpec>& entries = {})
    {
        auto postbox = context->directory().createPostbox(name, "", "", "", folder.file(name + ".box"));
        postbox->loadIndex();
        for (const auto& entry : entries) {
            // A mail file of the mailbox folder, named as the gateway names them
            // (numbers far above those deliveries take): POP3 serves no other.
            const std::string mail =
                joinPath(context->settings().mailboxPath, mailFileName(0xF0000000u + ++mailFiles_));
            std::FILE* file = std::fopen(mail.c_str(), "w");
            std::fputs("Subject: kept\r\n\r\nbody\r\n", file);
            std::fclose(file);
            postbox->addEntry(entry.sender, mail, 0, entry.state);
        }
        return postbox;
    }

    // The window built from the store, then the servers started, as at start-up.
    GatewayWindow& start()
    {
        window = std::make_unique<GatewayWindow>(*context, *service, *store);
        window->OnInitDialog();
        // The server threads, and the session threads they start, carry a name
        // of their own, so that a test can see them wait for the directory lock.
        ThreadNameScope named(kWorkerName);
        service->startServers();
        return *window;
    }

    std::uint16_t smtpPort() const { return context->options().smtpPort; }
    std::uint16_t pop3Port() const { return context->options().pop3Port; }

    QTreeWidget& tree() const { return *window->findChild<QTreeWidget*>(QStringLiteral("postboxTree")); }

    // Declared in the order they are needed; they go in the reverse order.
    TempFolder folder;
    std::shared_ptr<ConfigStore> store;
    std::unique_ptr<ServerContext> context;
    std::unique_ptr<GatewayService> service;
    std::unique_ptr<GatewayWindow> window;
    bool loaded = false;

private:
    int mailFiles_ = 0;
};

}  // namespace postbox::testing
