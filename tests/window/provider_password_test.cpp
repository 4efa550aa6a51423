// The finger button with a "Mail Server" that names a collection: the
// password is asked for first, on the window's thread, in a dialog of its own;
// Cancel starts nothing, OK starts the request with the password given, and a
// known password is not asked for again, unless the provider refused it and
// it was not to be remembered. Finger and ETRN never ask. Every account of
// the list is asked for in turn, and asked again after its own refusal.

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <functional>
#include <vector>

#include "shell/dialogs/provider_password_dialog.h"
#include "shell/window/log_list.h"
#include "support/line_client.h"
#include "support/refusing_pop3.h"
#include "window/gateway_fixture.h"

using namespace postbox;
using namespace postbox::testing;

namespace {

// Upper bound in milliseconds for each QTRY wait below; a wait ends as soon as its condition
// holds, so the size costs time only in a failing run.
constexpr int kWait = 20000;

// Handles the next modal dialog with step once it is up; records whether one came.
class NextDialog {
public:
    // Create this before the click that opens the dialog: the step runs from a timer, so it is
    // reached even if the click does not return until the dialog has closed. The owner must
    // outlive this object, since both would otherwise delete the timer.
    NextDialog(QObject& owner, std::function<void(QDialog&)> step) : poll_(new QTimer(&owner))
    {
        // With poll_ as the context object, deleting the timer also drops this connection and its
        // captured this.
        QObject::connect(poll_, &QTimer::timeout, poll_, [this, step] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || seen_)
                return;
            // Set before the step runs: a step that lets events through would otherwise be entered
            // again by the next tick.
            seen_ = true;
            // Read before the step, which may close the dialog. The name comes from the
            // meta-object and includes the namespace.
            className_ = dialog->metaObject()->className();
            step(*dialog);
        });
        poll_->start(10);
    }
    // Ends the polling with the scope; left to its owner, the timer would go on calling into a
    // destroyed object.
    ~NextDialog() { delete poll_; }
    bool seen() const { return seen_; }
    QString className() const { return className_; }

private:
    QTimer* poll_;
    bool seen_ = false;
    QString className_;
};

// The dialog must have a button of that object name, as the lookup result is used unchecked.
void click(QDialog& dialog, const char* name)
{
    dialog.findChild<QPushButton*>(QString::fromLatin1(name))->click();
}

// Answers every password dialog that comes up with "pw ACCOUNT" for this run
// only, recording its prompt and the refusal it shows.
class PasswordAnswers {
public:
    // Unlike NextDialog, this goes on answering for its whole lifetime, so one instance can serve
    // several dialogs and several rounds.
    explicit PasswordAnswers(QObject& owner) : poll_(new QTimer(&owner))
    {
        QObject::connect(poll_, &QTimer::timeout, poll_, [this] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            // The mark sits on the dialog itself: one still up at the next tick is skipped, while
            // a new dialog has no such property, reads as false and is answered.
            if (dialog == nullptr || dialog->property("answered").toBool())
                return;
            dialog->setProperty("answered", true);
            const QString prompt = dialog->findChild<QLabel*>(QStringLiteral("passwordPrompt"))->text();
            auto* refusal = dialog->findChild<QLabel*>(QStringLiteral("refusalText"));
            // A dialog without a refusal label is recorded by its prompt alone, otherwise as
            // "PROMPT / REFUSAL".
            seen_ << prompt + (refusal ? " / " + refusal->text() : QString());
            dialog->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))
                ->setText("pw " + prompt.section(QLatin1Char(' '), 2, 2));
            dialog->findChild<QCheckBox*>(QStringLiteral("rememberCheck"))->setChecked(false);
            click(*dialog, "okButton");
        });
        poll_->start(10);
    }
    ~PasswordAnswers() { delete poll_; }
    QStringList seen() const { return seen_; }

private:
    QTimer* poll_;
    QStringList seen_;
};

// Counts over the whole log, so the result grows with each collection. The prefix match accepts
// whatever follows the host.
int collecting(GatewayWindow& window, const QString& host)
{
    auto* log = window.findChild<LogList*>(QStringLiteral("logList"));
    return static_cast<int>(log->findItems(QStringLiteral("Collecting from ") + host, Qt::MatchStartsWith).size());
}

}  // namespace

// Each slot builds its own fixture or context, so no slot depends on what another left behind.
class ProviderPasswordTest : public QObject {
    Q_OBJECT
private slots:
    void aCollectionAsksForThePasswordOnce();
    void aRefusedPasswordNotRememberedIsAskedForAgain();
    void eachAccountIsAskedForAndAskedAgainAfterItsRefusal();
    void fingerAndEtrnNeverAsk();
};

// Clicks three times: Cancel, then a typed password, then no question at all. Only the start of a
// collection is checked, by its log line, so no answering provider is set up.
void ProviderPasswordTest::aCollectionAsksForThePasswordOnce()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    const std::string server = "imaps://127.0.0.1:" + std::to_string(freePort());
    gw.context->setFingerTarget(server, "office");
    GatewayWindow& window = gw.start();
    window.openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* button = window.findChild<QPushButton*>(QStringLiteral("fingerButton"));

    QString prompt;
    bool masked = false, rememberedByDefault = false;
    {
        // The step only copies values out; they are compared after the dialog is done, because a
        // failing check inside the lambda would return from the lambda and not from the test.
        NextDialog cancel(window, [&](QDialog& dialog) {
            prompt = dialog.findChild<QLabel*>(QStringLiteral("passwordPrompt"))->text();
            masked = dialog.findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->echoMode() == QLineEdit::Password;
            rememberedByDefault = dialog.findChild<QCheckBox*>(QStringLiteral("rememberCheck"))->isChecked();
            click(dialog, "cancelButton");
        });
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(cancel.seen(), kWait);
        QCOMPARE(cancel.className(), QStringLiteral("postbox::ProviderPasswordDialog"));
    }
    QCOMPARE(prompt, QStringLiteral("Password for office at 127.0.0.1"));
    QVERIFY(masked);
    QVERIFY(rememberedByDefault);
    // Cancel leaves no password behind, which is why the second click has to ask again.
    QVERIFY(gw.context->providerCredentials().password.empty());

    {
        NextDialog give(window, [](QDialog& dialog) {
            auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("passwordEdit"));
            click(dialog, "okButton");  // empty: refused, the dialog stays
            QVERIFY(dialog.isVisible());
            field->setText(QStringLiteral("typed once"));
            dialog.findChild<QCheckBox*>(QStringLiteral("rememberCheck"))->setChecked(false);
            click(dialog, "okButton");
        });
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(give.seen(), kWait);
    }
    // The request after Cancel never ran: this is the first collection.
    QTRY_COMPARE_WITH_TIMEOUT(collecting(window, QStringLiteral("127.0.0.1")), 1, kWait);
    // Not remembering does not mean forgetting at once: without a refusal the password stays in
    // the context, and the third click relies on that.
    const ProviderCredentials credentials = gw.context->providerCredentials();
    QCOMPARE(credentials.password, std::string("typed once"));
    QVERIFY(!credentials.rememberPassword);

    // The password is known now: the next click, once the first request has
    // ended and the button takes clicks again, starts the request at once.
    NextDialog none(window, [](QDialog& dialog) { dialog.reject(); });
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), kWait);
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(collecting(window, QStringLiteral("127.0.0.1")), 2, kWait);
    // Checked only after the second collection has started, since a question would have come
    // before it.
    QVERIFY(!none.seen());
}

void ProviderPasswordTest::aRefusedPasswordNotRememberedIsAskedForAgain()
{
    // Declared before the fixture and so destroyed after it: the provider is there as long as the
    // window can make requests.
    RefusingPop3 provider;
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    gw.context->setFingerTarget("pop3://127.0.0.1:" + std::to_string(provider.port()) + "?tls=none", "office");
    GatewayWindow& window = gw.start();
    window.openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* button = window.findChild<QPushButton*>(QStringLiteral("fingerButton"));
    // Writes refusalShown only if the dialog has a refusal label. The string is still empty after
    // the first call, so the text found after the second must come from the second dialog.
    auto give = [&](const char* password, bool remember, QString* refusalShown) {
        NextDialog dialog(window, [=](QDialog& d) {
            if (auto* refusal = d.findChild<QLabel*>(QStringLiteral("refusalText")))
                *refusalShown = refusal->text();
            d.findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(QString::fromLatin1(password));
            d.findChild<QCheckBox*>(QStringLiteral("rememberCheck"))->setChecked(remember);
            click(d, "okButton");
        });
        QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), kWait);  // the request before has ended
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(dialog.seen(), kWait);
    };
    // Counts every refusal logged so far, hence the expected 1, 2 and 3 in turn.
    auto refusedLines = [&] {
        auto* log = window.findChild<LogList*>(QStringLiteral("logList"));
        return log->findItems(QStringLiteral("The provider refused the password for office at 127.0.0.1"),
                              Qt::MatchStartsWith)
            .size();
    };

    QString refusal;
    give("for this run", false, &refusal);
    QVERIFY(refusal.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(refusedLines(), 1, kWait);
    QCOMPARE(provider.passwords(), std::vector<std::string>{"for this run"});
    // The refusal cleared the password because it was given with the box unticked.
    QVERIFY(gw.context->providerCredentials().password.empty());

    // Asked again, with the server's words; a remembered one is kept when refused.
    give("remembered", true, &refusal);
    QCOMPARE(refusal, QString::fromLatin1(RefusingPop3::kRefusal));
    QTRY_COMPARE_WITH_TIMEOUT(refusedLines(), 2, kWait);
    QCOMPARE(gw.context->providerCredentials().password, std::string("remembered"));
    NextDialog none(window, [](QDialog& dialog) { dialog.reject(); });
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), kWait);
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(refusedLines(), 3, kWait);
    QVERIFY(!none.seen());
    // "remembered" appears twice: once typed, once sent again by the third click without a dialog.
    QCOMPARE(provider.passwords(), (std::vector<std::string>{"for this run", "remembered", "remembered"}));
}

// Two accounts on one server: office from the finger target, fred from the provider list.
void ProviderPasswordTest::eachAccountIsAskedForAndAskedAgainAfterItsRefusal()
{
    RefusingPop3 provider;
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    const std::string url = provider.url();
    gw.context->setFingerTarget(url, "office");
    gw.context->setProviderList({}, {ProviderEntry{url, "fred", {}, {}, {}}});
    GatewayWindow& window = gw.start();
    window.openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* button = window.findChild<QPushButton*>(QStringLiteral("fingerButton"));
    auto refused = [&](const char* account) {
        auto* log = window.findChild<LogList*>(QStringLiteral("logList"));
        return log->findItems(QStringLiteral("The provider refused the password for %1 at 127.0.0.1").arg(account),
                              Qt::MatchStartsWith)
            .size();
    };

    // Serves both rounds, so its record holds two entries after the first click and four after the
    // second.
    PasswordAnswers answers(window);
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(refused("office") == 1 && refused("fred") == 1, kWait);
    QCOMPARE(answers.seen(), (QStringList{"Password for office at 127.0.0.1", "Password for fred at 127.0.0.1"}));
    // Sorted because the order in which the passwords reach the provider is not under test; the
    // order of the questions is, and is compared unsorted above.
    auto sorted = provider.passwords();
    std::sort(sorted.begin(), sorted.end());
    QCOMPARE(sorted, (std::vector<std::string>{"pw fred", "pw office"}));
    for (const ProviderEntry& entry : gw.context->collectingAccounts())
        QVERIFY(entry.credentials.password.empty());

    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), kWait);
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(refused("office") == 2 && refused("fred") == 2, kWait);
    const QString refusal = QString(" / ") + RefusingPop3::kRefusal;
    // mid(2) skips the two entries of the first round; the remaining two must each carry the
    // refusal text.
    QCOMPARE(answers.seen().mid(2), (QStringList{"Password for office at 127.0.0.1" + refusal,
                                                 "Password for fred at 127.0.0.1" + refusal}));
}

// Calls providerPasswordNeeded directly on a bare context, so neither a window nor a request is
// involved.
void ProviderPasswordTest::fingerAndEtrnNeverAsk()
{
    ServerContext context;
    struct Case {
        const char* mailServer;
        bool asks;
    };
    const Case cases[] = {
        {"mail.provider.example", false},
        {"etrn://mx.provider.example", false},
        {"imaps://bad:port", false},  // unusable: the request logs why
        {"imaps://imap.provider.example/Office", true},
        {"pop3://127.0.0.1?tls=none", true},
    };
    for (const Case& c : cases) {
        context.setFingerTarget(c.mailServer, "office");
        const auto wanted = providerPasswordNeeded(context);
        QCOMPARE(wanted.has_value(), c.asks);
        if (wanted)
            QCOMPARE(wanted->account, std::string("office"));
    }
    context.setFingerTarget("pop3s://pop.provider.example", "office");
    QCOMPARE(providerPasswordNeeded(context)->host, std::string("pop.provider.example"));
    // The same target needed a password one line earlier; knowing one is what turns the answer to
    // none.
    context.setProviderPassword("known", true);
    QVERIFY(!providerPasswordNeeded(context));
}

// Supplies main with a QApplication and runs the private slots. The moc include follows because
// the Q_OBJECT class is defined in this source file and must be complete by then.
QTEST_MAIN(ProviderPasswordTest)
#include "provider_password_test.moc"
