// The setup wizard's pages, buttons and rules, offscreen.

#include <cctype>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include "setup/launchers.h"
#include "setup/setup_message_box.h"
#include "setup/setup_messages.h"
#include "store/postbox_name.h"
#include "tests/setup/wizard_fixture.h"

using namespace postbox::setup;
using postbox::setup::testing::exists;
using postbox::setup::testing::WizardFixture;

// Drives a real SetupWizard with simulated clicks and keys, then checks its page index, button
// states, recorded messages, settings and the files on disk. Pages count from 0: welcome, licence,
// mail server, postbox, install folder and program group. Each test builds its own wizard in a
// temporary folder, so no wizard state passes from one test to the next. goTo presses Next through
// the earlier pages, so a test that starts on a later page has passed those checks with acceptable
// values. The last test skips the fixture, whose callback replaces the message box, to look at the
// box itself.
class WizardTest : public QObject {
    Q_OBJECT
private slots:
    void backAndNextFollowThePage();
    void licenceMustBeAcceptedOnceForTheRun();
    void missingLicenceEndsSetupBeforeTheWizardShows();
    void mailServerIsCheckedFirst();
    void mailServerUrlsAreCheckedAsTheGatewayReadsThem();
    void postboxNameIsCheckedPasswordMayBeEmpty();
    void changedFieldsAreKeptAfterBack();
    void relativeInstallFolderIsRefused();
    void enterOnlyPressesAFocusedButton();
    void refusedProgramGroupKeepsTheWizardOnItsPage();
    void cancelInstallsNothing_data();
    void cancelInstallsNothing();
    void finishInstallsShowingProgressWithTheButtonsDisabled();
    void messagesAreWarningsWithOneOk();
};

void WizardTest::backAndNextFollowThePage()
{
    WizardFixture f;
    QVERIFY(f.start());
    QCOMPARE(f.wizard->pageIndex(), 0);
    QVERIFY(!f.button("backButton")->isEnabled());
    QCOMPARE(f.button("nextButton")->text(), QStringLiteral("&Next >"));
    // Back is disabled on page 0, so this click must do nothing rather than step to a page before
    // the first.
    f.click("backButton");
    QCOMPARE(f.wizard->pageIndex(), 0);

    f.click("nextButton");
    QCOMPARE(f.wizard->pageIndex(), 1);
    QVERIFY(f.button("backButton")->isEnabled());
    f.click("backButton");
    QCOMPARE(f.wizard->pageIndex(), 0);
    QVERIFY(!f.button("backButton")->isEnabled());

    // goTo keeps pressing Next until the index reaches 5, so whatever the passed pages hold must
    // be acceptable. It presses Accept on page 1 and types the install folder on page 4; the other
    // fields keep their defaults. The empty message list at the end of the test confirms that no
    // page objected.
    f.goTo(5);
    QCOMPARE(f.button("nextButton")->text(), QStringLiteral("Finish"));
    QVERIFY(f.wizard->findChild<QWidget*>("programGroupPage")->isVisible());
    f.click("backButton");
    QCOMPARE(f.wizard->pageIndex(), 4);
    QCOMPARE(f.button("nextButton")->text(), QStringLiteral("&Next >"));
    // isVisible() is true only when the parents are shown too, so these checks depend on start()
    // having shown the wizard. Checking both pages proves that the old one was hidden as well as
    // the new one shown.
    QVERIFY(!f.wizard->findChild<QWidget*>("programGroupPage")->isVisible());
    QVERIFY(f.wizard->findChild<QWidget*>("installFolderPage")->isVisible());
    QVERIFY(f.messages.empty());
}

void WizardTest::licenceMustBeAcceptedOnceForTheRun()
{
    WizardFixture f;
    QVERIFY(f.start());
    f.click("nextButton");
    QCOMPARE(f.wizard->findChild<QPlainTextEdit*>("licenceText")->toPlainText(),
             QStringLiteral("THE LICENCE\nsecond line"));
    QVERIFY(f.wizard->findChild<QPlainTextEdit*>("licenceText")->isReadOnly());
    // Next without an acceptance gives one message and leaves the wizard on page 1.
    f.click("nextButton");
    QCOMPARE(f.messages, std::vector<std::string>{messages::kAcceptLicence});
    QCOMPARE(f.wizard->pageIndex(), 1);

    f.click("acceptButton");
    QVERIFY(!f.button("acceptButton")->isEnabled());
    QVERIFY(!f.button("doNotAcceptButton")->isEnabled());
    // Goes 1 to 2, back to 1, back to 0 and on to 1 again. Both licence buttons must still be
    // disabled, so the acceptance lasts beyond the visit in which it was given.
    f.click("nextButton");
    f.click("backButton");
    f.click("backButton");
    f.click("nextButton");
    QVERIFY(!f.button("acceptButton")->isEnabled());
    QVERIFY(!f.button("doNotAcceptButton")->isEnabled());
    // No second Accept is pressed. The one message counted below is the refusal from before the
    // acceptance.
    f.click("nextButton");
    QCOMPARE(f.wizard->pageIndex(), 2);
    QCOMPARE(f.messages.size(), std::size_t(1));
}

void WizardTest::missingLicenceEndsSetupBeforeTheWizardShows()
{
    WizardFixture f(false);
    // Without license.tx_ in the folder initialise() returns false, and start() returns before it
    // reaches show().
    QVERIFY(!f.start());
    QCOMPARE(f.messages, std::vector<std::string>{messages::kNoLicence});
    QVERIFY(!f.wizard->isVisible());
}

void WizardTest::mailServerIsCheckedFirst()
{
    WizardFixture f;
    QVERIFY(f.start());
    f.goTo(2);
    QCOMPARE(f.edit("mailServerEdit")->text(), QStringLiteral("mail.provider.example"));
    QCOMPARE(f.edit("accountNameEdit")->text(), QStringLiteral("my_account"));
    // Both fields are emptied so that two checks could fail. Only the mail server's message may
    // appear, which fixes the order of the checks.
    f.edit("mailServerEdit")->clear();
    f.edit("accountNameEdit")->clear();
    f.click("nextButton");
    QCOMPARE(f.messages, std::vector<std::string>{messages::kNoMailServer});
    // The account field is not read after the mail server's check failed.
    QCOMPARE(f.wizard->settings().mailServer, std::string());
    // The settings still hold the account name the wizard began with, although its field is empty.
    // The mail server was copied into the settings even though it was refused.
    QCOMPARE(f.wizard->settings().accountName, std::string("my_account"));

    f.messages.clear();
    // Spaces count as text: three of them pass the mail server's check and are stored untrimmed,
    // so the check goes on to the account field, which is still empty from above.
    f.type("mailServerEdit", QStringLiteral("   "));
    f.click("nextButton");
    QCOMPARE(f.messages, std::vector<std::string>{messages::kNoAccountName});
    QCOMPARE(f.wizard->settings().mailServer, std::string("   "));
    QCOMPARE(f.wizard->pageIndex(), 2);

    f.messages.clear();
    // One space is enough for the account name too, and the page is left without a message.
    f.type("accountNameEdit", QStringLiteral(" "));
    f.click("nextButton");
    QVERIFY(f.messages.empty());
    QCOMPARE(f.wizard->pageIndex(), 3);
}

void WizardTest::mailServerUrlsAreCheckedAsTheGatewayReadsThem()
{
    WizardFixture f;
    QVERIFY(f.start());
    f.goTo(2);
    f.type("accountNameEdit", QStringLiteral("office.example"));
    f.type("mailServerEdit", QStringLiteral("pop3://pop.provider.example?tls=none"));
    f.click("nextButton");
    QCOMPARE(f.messages.size(), std::size_t(1));
    // Only a part of the message is compared, the part that names both the option and the host.
    QVERIFY(f.messages[0].find("?tls=none is refused for pop.provider.example") != std::string::npos);
    QCOMPARE(f.wizard->pageIndex(), 2);

    f.messages.clear();
    // The account name typed above stays in its field, so this click tests the new URL alone. The
    // URL is stored as typed, with its scheme and port.
    f.type("mailServerEdit", QStringLiteral("etrn://mx.provider.example:2525"));
    f.click("nextButton");
    QVERIFY(f.messages.empty());
    QCOMPARE(f.wizard->pageIndex(), 3);
    QCOMPARE(f.wizard->settings().mailServer, std::string("etrn://mx.provider.example:2525"));
}

void WizardTest::postboxNameIsCheckedPasswordMayBeEmpty()
{
    WizardFixture f;
    QVERIFY(f.start());
    f.goTo(3);
    QCOMPARE(f.edit("postboxNameEdit")->text(), QStringLiteral("my_name"));
    QCOMPARE(f.edit("passwordEdit")->echoMode(), QLineEdit::Password);
    QCOMPARE(f.edit("passwordEdit")->text(), QString());

    // Each name is paired with its message: an empty one has its own, the others share one. The
    // last name is 128 plain letters, so only its length can be the reason for refusing it.
    const std::pair<QString, const char*> refused[] = {
        {QString(), messages::kNoPostboxName},
        {QStringLiteral("fred/smith"), messages::kBadPostboxName},
        {QStringLiteral(".."), messages::kBadPostboxName},
        {QString(128, QLatin1Char('n')), messages::kBadPostboxName},
    };
    // Worded as the gateway's own refusal: its title line, then its rule as one sentence.
    std::string rule = postbox::kPostboxNameRule;
    // std::toupper is defined only for values that fit an unsigned char (and EOF), so the char is
    // converted before the call and back after it.
    rule[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(rule[0])));
    QCOMPARE(std::string(messages::kBadPostboxName), "Post Box Name Not Allowed\n" + rule);
    for (const auto& [name, message] : refused) {
        f.messages.clear();
        f.type("postboxNameEdit", name);
        // A password is typed beside each bad name to show that it is not read: the name fails
        // first, and the password in the settings stays empty.
        f.type("passwordEdit", QStringLiteral("typed"));
        f.click("nextButton");
        QCOMPARE(f.messages, std::vector<std::string>{message});
        QCOMPARE(f.wizard->pageIndex(), 3);
        // The refused name is in the settings all the same, as with the mail server: the field is
        // copied first and checked afterwards.
        QCOMPARE(f.wizard->settings().postboxName, name.toStdString());
        QCOMPARE(f.wizard->settings().password, std::string());
    }
    // A password that could never be typed at a mail reader's prompt.
    for (const QString& password : {QStringLiteral("tab\there"), QStringLiteral("esc\x1b"), QString(QChar(0))}) {
        // The name is good in this loop, so the password is what gets refused. QString(QChar(0))
        // is a string of one NUL character, not an empty string, which would be accepted.
        f.messages.clear();
        f.type("postboxNameEdit", QStringLiteral("Fred"));
        f.edit("passwordEdit")->setText(password);  // pasted: keys cannot type them
        f.click("nextButton");
        QCOMPARE(f.messages, std::vector<std::string>{messages::kBadPassword});
        QCOMPARE(f.wizard->pageIndex(), 3);
    }
    f.messages.clear();
    f.type("postboxNameEdit", QStringLiteral("Fred Smith"));
    // An empty password is allowed, and none of the refused ones may be left in the settings.
    f.edit("passwordEdit")->clear();
    f.click("nextButton");
    QVERIFY(f.messages.empty());
    QCOMPARE(f.wizard->pageIndex(), 4);
    QCOMPARE(f.wizard->settings().password, std::string());
}

void WizardTest::changedFieldsAreKeptAfterBack()
{
    WizardFixture f;
    QVERIFY(f.start());
    f.goTo(2);
    f.type("mailServerEdit", QStringLiteral("smtp.one.example"));
    f.click("nextButton");
    f.type("postboxNameEdit", QStringLiteral("mary"));
    // From page 3 back to 2 and 1, then forward again to 2 and 3. Next passes page 1 because goTo
    // accepted the licence on the way. The postbox name was typed but never confirmed with Next,
    // and must still be there.
    f.click("backButton");
    f.click("backButton");
    f.click("nextButton");
    f.click("nextButton");
    QCOMPARE(f.edit("mailServerEdit")->text(), QStringLiteral("smtp.one.example"));
    QCOMPARE(f.edit("postboxNameEdit")->text(), QStringLiteral("mary"));
    QCOMPARE(f.wizard->pageIndex(), 3);
    f.click("backButton");
    f.type("mailServerEdit", QStringLiteral("smtp.two.example"));
    f.click("nextButton");
    QCOMPARE(f.wizard->settings().mailServer, std::string("smtp.two.example"));
    // A new mail server on page 2 must not reset what was typed on the page after it.
    QCOMPARE(f.edit("postboxNameEdit")->text(), QStringLiteral("mary"));
}

void WizardTest::relativeInstallFolderIsRefused()
{
    WizardFixture f;
    QVERIFY(f.start());
    f.goTo(4);
    // An empty folder, a bare name and one starting with a tilde are refused alike: the tilde is
    // not expanded to the home folder, so that path does not count as absolute.
    for (const QString& folder : {QString(), QStringLiteral("postbox"), QStringLiteral("~/postbox")}) {
        f.messages.clear();
        f.type("installFolderEdit", folder);
        f.click("nextButton");
        QCOMPARE(f.messages, std::vector<std::string>{messages::kNoInstallFolder});
        QCOMPARE(f.wizard->pageIndex(), 4);
    }
    // A folder typed with slashes at its end is that folder.
    f.messages.clear();
    // Next on this page only stores the path, here with both closing slashes removed. Nothing is
    // written to the folder, since installing waits for Finish on page 5.
    f.type("installFolderEdit", QStringLiteral("/opt/wendmoor/postbox//"));
    f.click("nextButton");
    QVERIFY(f.messages.empty());
    QCOMPARE(f.wizard->settings().installFolder, std::string("/opt/wendmoor/postbox"));
}

void WizardTest::enterOnlyPressesAFocusedButton()
{
    WizardFixture f;
    QVERIFY(f.start());
    f.goTo(2);
    // Return in a text field must not act as Next, or a user ending an entry with Enter would
    // leave the page early.
    f.edit("mailServerEdit")->setFocus();
    QTest::keyClick(f.edit("mailServerEdit"), Qt::Key_Return);
    QCOMPARE(f.wizard->pageIndex(), 2);
    f.button("nextButton")->setFocus();
    QTest::keyClick(f.button("nextButton"), Qt::Key_Return);
    QCOMPARE(f.wizard->pageIndex(), 3);
}

void WizardTest::refusedProgramGroupKeepsTheWizardOnItsPage()
{
    WizardFixture f;
    QVERIFY(f.start());
    f.goTo(5);
    // The name has a slash in it, and Finish refuses it. The wizard stays open with the name still
    // in its field, so the user can correct it.
    f.type("groupNameEdit", QStringLiteral("missing/group"));
    f.click("nextButton");
    QCOMPARE(f.messages, std::vector<std::string>{messages::kInvalidGroup});
    QVERIFY(f.wizard->isVisible());
    QCOMPARE(f.wizard->pageIndex(), 5);
    QCOMPARE(f.edit("groupNameEdit")->text(), QStringLiteral("missing/group"));
    // The refusal leaves no install folder behind, so pressing Finish again starts from an
    // untouched disk.
    QVERIFY(!exists(f.installFolder));
}

void WizardTest::cancelInstallsNothing_data()
{
    QTest::addColumn<int>("page");
    QTest::addColumn<QString>("how");
    // Row names count pages from 1 while the data counts from 0: page 0 becomes "Cancel on page 1"
    // and page 5 "Cancel on page 6".
    for (int page = 0; page < 6; ++page)
        QTest::addRow("Cancel on page %d", page + 1) << page << QStringLiteral("cancelButton");
    // The second column is either the object name of a button to click or one of the words
    // "escape" and "close", which cancelInstallsNothing handles itself. Do Not Accept needs page
    // 1, where the licence is shown.
    QTest::addRow("Do Not Accept") << 1 << QStringLiteral("doNotAcceptButton");
    QTest::addRow("Escape") << 3 << QStringLiteral("escape");
    QTest::addRow("close box") << 5 << QStringLiteral("close");
}

void WizardTest::cancelInstallsNothing()
{
    QFETCH(int, page);
    QFETCH(QString, how);
    WizardFixture f;
    QVERIFY(f.start());
    // For page 5 this has already typed the install folder and passed its page, so the checks
    // below also show that Next alone creates nothing.
    f.goTo(page);
    if (how == QLatin1String("escape"))
        QTest::keyClick(f.wizard.get(), Qt::Key_Escape);
    else if (how == QLatin1String("close"))
        f.wizard->close();
    else
        f.click(how.toLatin1().constData());
    QVERIFY(!f.wizard->isVisible());
    QVERIFY(!f.wizard->installed());
    QVERIFY(f.messages.empty());
    QVERIFY(!exists(f.installFolder));
    QVERIFY(!exists(f.store));
    // The Programs folder is under data/applications because the fixture points XDG_DATA_HOME at
    // the temporary folder's data.
    QVERIFY(!exists(f.temp.file("data/applications/Wendmoor Postbox")));
}

void WizardTest::finishInstallsShowingProgressWithTheButtonsDisabled()
{
    WizardFixture f;
    QVERIFY(f.start());
    f.goTo(5);
    // The starting values are the opposite of what is expected, so the checks fail if the callback
    // never runs. Only closedWhileInstalling starts at its expected value; the check on the
    // recorded message covers that case.
    struct Seen {
        bool buttonsEnabled = true, pageVisible = true, progressVisible = false, captionVisible = false;
        int progress = -1;
        bool closedWhileInstalling = false;
    } seen;
    // Runs inside the wizard's own call to show the completion message, while the installation has
    // not yet returned. This is the moment to look, because the wizard is hidden once the click
    // below comes back.
    f.onMessage = [&](const std::string&) {
        seen.buttonsEnabled = f.button("backButton")->isEnabled() || f.button("nextButton")->isEnabled() ||
                              f.button("cancelButton")->isEnabled();
        seen.pageVisible = f.wizard->findChild<QWidget*>("programGroupPage")->isVisible();
        seen.progressVisible = f.wizard->findChild<QProgressBar*>("progressBar")->isVisible();
        seen.captionVisible = f.wizard->findChild<QLabel*>("progressCaption")->isVisible();
        seen.progress = f.wizard->findChild<QProgressBar*>("progressBar")->value();
        // Neither Cancel nor the close box end an installation under way.
        f.wizard->close();
        seen.closedWhileInstalling = !f.wizard->isVisible();
    };
    QVERIFY(!f.wizard->findChild<QProgressBar*>("progressBar")->isVisible());
    // The whole installation runs within this click, so the results can be checked on the next
    // line without waiting.
    f.click("nextButton");
    QCOMPARE(f.messages, std::vector<std::string>{messages::kComplete});
    QVERIFY(!seen.buttonsEnabled);
    QVERIFY(!seen.pageVisible);
    QVERIFY(seen.progressVisible);
    QVERIFY(seen.captionVisible);
    QCOMPARE(seen.progress, 100);
    QVERIFY(!seen.closedWhileInstalling);
    QVERIFY(!f.wizard->isVisible());
    QVERIFY(f.wizard->installed());
    // The file "a" is the one the fixture lists in image.lst, so its arrival shows that the list
    // was followed.
    QVERIFY(exists(f.installFolder + "/a"));
    QVERIFY(exists(f.temp.file("data/applications/Wendmoor Postbox/") + kGatewayLauncherName));
    QVERIFY(exists(f.store));
}

void WizardTest::messagesAreWarningsWithOneOk()
{
    postbox::testing::TempFolder temp;
    postbox::setup::testing::writeFile(temp.file("license.tx_"), "licence");
    // No message callback is passed, so the wizard shows its own message box.
    SetupWizard wizard(temp.file("store.sqlite"), "");
    QVERIFY(wizard.initialise());
    wizard.show();
    QString title, text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QList<QAbstractButton*> buttons;
    QWidget* parent = nullptr;
    // Moves from the welcome page to the licence. The second click, without an acceptance, is the
    // one that brings up the message.
    QTest::mouseClick(wizard.findChild<QPushButton*>("nextButton"), Qt::LeftButton);
    // Runs inside the message box's own event loop.
    QTimer::singleShot(0, [&] {
        // With no message box open this returns at once, and the empty title then fails the
        // comparisons below instead of crashing here.
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box)
            return;
        title = box->windowTitle();
        text = box->text();
        icon = box->icon();
        // These pointers belong to the box, so afterwards they are only counted, not followed.
        buttons = box->buttons();
        parent = box->parentWidget();
        // Ends the box's event loop. Without this click the mouseClick below would never return.
        box->button(QMessageBox::Ok)->click();
    });
    // Blocks until the box is closed, which is why the timer has to be set before it.
    QTest::mouseClick(wizard.findChild<QPushButton*>("nextButton"), Qt::LeftButton);
    QCOMPARE(title, setupMessageTitle());
    QCOMPARE(title, QStringLiteral("setup_wizard_test"));
    QCOMPARE(text, QString::fromLatin1(messages::kAcceptLicence));
    QCOMPARE(icon, QMessageBox::Warning);
    QCOMPARE(buttons.size(), 1);
    QCOMPARE(parent, &wizard);
}

// Supplies main(), which creates the application object and runs the private slots. The moc file
// is included after it because a Q_OBJECT class declared in a .cpp file needs its generated code
// in the same translation unit.
QTEST_MAIN(WizardTest)
#include "wizard_test.moc"
