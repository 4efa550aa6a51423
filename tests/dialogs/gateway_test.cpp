// The dialogs against a real gateway in this process: servers on ephemeral
// ports of 127.0.0.1, real clients in threads, a finger responder.

#include <QLineEdit>
#include <QTest>

#include <atomic>
#include <sys/socket.h>
#include <mutex>
#include <thread>
#include <vector>

#include "core/gateway_service.h"
#include "support/finger_responder.h"
#include "support/line_client.h"
#include "modal_driver.h"
#include "protocol/workers.h"
#include "shell/dialogs/mail_server_dialog.h"
#include "shell/dialogs/maintain_postboxes_dialog.h"
#include "support/temp_folder.h"
#include "support/thread_state.h"

using namespace postbox;
using namespace postbox::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kWorkerName = "gw-worker";
constexpr int kPatienceMs = 30000;

// The gateway's service core on a store in a private folder; it can be shut
// down and started again on the same store.
struct Gateway {
    TempFolder folder;
    std::shared_ptr<ConfigStore> store = ConfigStore::open(folder.file("store.sqlite"));
    ServiceOptions options;
    std::unique_ptr<ServerContext> context;
    std::unique_ptr<GatewayService> service;

    Gateway()
    {
        options.listenAddress = "127.0.0.1";
        options.smtpPort = freePort();
        options.pop3Port = freePort();
        options.imapPort = 0;  // these tests read the SMTP and POP3 servers only
    }
    ~Gateway() { service.reset(); }

    bool start(bool servers)
    {
        context = std::make_unique<ServerContext>(options);
        service = std::make_unique<GatewayService>(*context, store, gatewayWorkers());
        std::string message;
        if (!service->loadStore(StoreDefaults{}, message))
            return false;
        if (!servers)
            return true;
        {
            // The server threads carry this name, so the test can tell them apart.
            ThreadNameScope named(kWorkerName);
            service->startServers();
        }
        return greets(options.smtpPort, "220 ") && greets(options.pop3Port, "+OK ");
    }
    bool stop()
    {
        std::string message;
        return service->shutdown(message);
    }
    static bool greets(std::uint16_t port, const std::string& start)
    {
        return QTest::qWaitFor([&] {
            LineClient probe(port);
            auto greeting = probe.readLine(2s);
            return greeting && greeting->rfind(start, 0) == 0;
        }, kPatienceMs);
    }
};

// Joins client threads when the test ends, after the dialog has given the lock back.
struct Clients {
    std::vector<std::thread> threads;
    ~Clients()
    {
        for (auto& t : threads)
            t.join();
    }
};

// Replies one client thread has had, shared with the test.
struct Transcript {
    std::mutex mutex;
    std::vector<std::string> replies;
    std::atomic<bool> firstReply{false};
    std::atomic<bool> ended{false};

    void add(const std::optional<std::string>& reply)
    {
        std::lock_guard lock(mutex);
        replies.push_back(reply.value_or("(no reply)"));
        firstReply = true;
    }
    std::vector<std::string> all()
    {
        std::lock_guard lock(mutex);
        return replies;
    }
};

bool startsWith(const std::string& text, const std::string& start)
{
    return text.rfind(start, 0) == 0;
}

}  // namespace

class GatewayTest : public QObject {
    Q_OBJECT

private slots:
    void serversWaitWhileMaintainPostboxesIsOpen_data()
    {
        QTest::addColumn<int>("closingKey");
        QTest::newRow("OK") << int(Qt::Key_Return);
        QTest::newRow("Escape") << int(Qt::Key_Escape);
    }
    void serversWaitWhileMaintainPostboxesIsOpen()
    {
        QFETCH(int, closingKey);
        Gateway gateway;
        QVERIFY(gateway.start(true));
        // The SMTP client is at DATA and the POP3 client has its greeting.
        LineClient smtp(gateway.options.smtpPort);
        QVERIFY(startsWith(smtp.readLine().value_or(""), "220 "));
        QVERIFY(startsWith(smtp.command("HELO client.example").value_or(""), "250 "));
        QVERIFY(smtp.command("MAIL FROM:<sender@example.org>"));
        QVERIFY(smtp.command("RCPT TO:<anyone@office.example>"));
        LineClient pop3(gateway.options.pop3Port);
        QVERIFY(startsWith(pop3.readLine().value_or(""), "+OK "));

        Transcript smtpSide, pop3Side;
        Clients clients;
        MaintainPostboxesDialog dialog(*gateway.context, *gateway.store);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        clients.threads.emplace_back([&] {
            smtpSide.add(smtp.command("DATA"));
            smtp.send("Subject: waited\r\n\r\nsent while the postboxes were maintained\r\n.\r\n");
            smtpSide.add(smtp.readLine());
            smtpSide.add(smtp.command("QUIT"));
            smtpSide.ended = true;
        });
        clients.threads.emplace_back([&] {
            pop3Side.add(pop3.command("USER anyone"));
            pop3Side.add(pop3.command("PASS anything"));
            pop3Side.add(pop3.command("QUIT"));
            pop3Side.ended = true;
        });
        // Both server threads block on the directory lock, and no client has its
        // answer (USER takes no lock: the POP3 client waits for its PASS).
        QVERIFY(QTest::qWaitFor([] { return countWaitingOnFutex(threadsNamed(kWorkerName)) == 2; }, kPatienceMs));
        QVERIFY(!smtpSide.firstReply);
        QCOMPARE(pop3Side.all().size(), std::size_t(1));

        QTest::keyClick(dialog.findChild<QLineEdit*>("userNameEdit"), Qt::Key(closingKey));
        QVERIFY(!dialog.isVisible());
        // The dialog object still lives; the lock went with its end.
        QVERIFY(QTest::qWaitFor([&] { return smtpSide.ended && pop3Side.ended; }, kPatienceMs));
        const auto smtpReplies = smtpSide.all();
        QCOMPARE(smtpReplies.size(), std::size_t(3));
        QCOMPARE(smtpReplies[0], std::string("354 Ready to receive data"));
        QCOMPARE(smtpReplies[1], std::string("250 OK"));
        const auto pop3Replies = pop3Side.all();
        QCOMPARE(pop3Replies.size(), std::size_t(3));
        QCOMPARE(pop3Replies[0], std::string("+OK User name accepted"));
        QVERIFY(startsWith(pop3Replies[1], "+OK "));
        QVERIFY(gateway.stop());
    }

    void aNewMailServerIsFingeredAtOnceAndAfterARestart()
    {
        FingerResponder responder;
        QVERIFY(responder.port() != 0);
        const std::string target = "127.0.0.1:" + std::to_string(responder.port());
        Gateway gateway;
        QVERIFY(gateway.start(false));
        {
            MailServerDialog dialog(*gateway.context);
            dialog.findChild<QLineEdit*>("mailServerEdit")->setText(QString::fromStdString(target));
            dialog.findChild<QLineEdit*>("hostNameEdit")->setText("office account");
            clickButton(&dialog, "okButton");
            QCOMPARE(dialog.result(), int(QDialog::Accepted));
        }
        gateway.service->startFinger();
        QVERIFY(QTest::qWaitFor([&] { return responder.queries().size() == 1; }, kPatienceMs));
        QCOMPARE(responder.queries()[0], std::string("office account\r\n"));
        QVERIFY(gateway.stop());

        QVERIFY(gateway.start(false));
        QCOMPARE(gateway.context->fingerTarget(), std::make_pair(target, std::string("office account")));
        gateway.service->startFinger();
        QVERIFY(QTest::qWaitFor([&] { return responder.queries().size() == 2; }, kPatienceMs));
        QCOMPARE(responder.queries()[1], std::string("office account\r\n"));
        QVERIFY(gateway.stop());
    }
};

QTEST_MAIN(GatewayTest)
#include "gateway_test.moc"
