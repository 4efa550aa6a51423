// The three dialogs as their templates lay them out, and their keyboard.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <memory>

#include "directory_fixture.h"
#include "shell/dialogs/add_postbox_dialog.h"
#include "shell/dialogs/dialog_units.h"
#include "shell/dialogs/mail_server_dialog.h"
#include "shell/dialogs/maintain_postboxes_dialog.h"

using namespace postbox;
using namespace postbox::testing;

namespace {

// Covers push buttons and check boxes through their shared base class. Any other control, such as
// a line edit or the frame, gives a null string, which compares equal to the "" in its data row.
QString textOf(const QWidget* control)
{
    if (auto* button = qobject_cast<const QAbstractButton*>(control))
        return button->text();
    if (auto* label = qobject_cast<const QLabel*>(control))
        return label->text();
    return QString();
}

// The widget a focus change lands on, named as the test knows it.
QString focusName(const QWidget* widget)
{
    // In an editable combo box the focus rests on its line edit child, so one step up to the
    // parent gives the name that the tab order lists use. A null widget gives an empty name.
    if (widget && widget->parentWidget() && qobject_cast<const QComboBox*>(widget->parentWidget()))
        widget = widget->parentWidget();  // the combo box's own edit field
    return widget ? widget->objectName() : QString();
}

}  // namespace

// Qt Test calls init() before and cleanup() after each data row, so every row gets its own
// fixture, and nothing a dialog changes in the context or store reaches the next row.
class LayoutTest : public QObject {
    Q_OBJECT
    std::unique_ptr<DirectoryFixture> f;

    // Builds the dialog on the fixture's context and store, so the caller's local must end before
    // cleanup() resets f, as it does in each test here. A name other than "maintain" or "add"
    // falls through to the mail server dialog, which the rows call "mailServer".
    std::unique_ptr<QDialog> make(const QString& which)
    {
        if (which == "maintain")
            return std::make_unique<MaintainPostboxesDialog>(f->context, *f->store);
        if (which == "add")
            return std::make_unique<AddPostboxDialog>();
        return std::make_unique<MailServerDialog>(f->context);
    }

private slots:
    void init()
    {
        f = std::make_unique<DirectoryFixture>();
        // Gives the mail server dialog two filled fields to open with.
        f->context.setFingerTarget("mail.provider.example", "office");
    }
    void cleanup() { f.reset(); }

    void controlsSitWhereTheTemplatesPutThem_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QRect>("units");  // left, top, width, height
        // Names each row after dialog and control, as in "maintain okButton". The dialog's name is
        // needed because control names repeat: all three dialogs have an okButton.
        auto row = [](const char* dialog, const char* control, const char* kind, const char* text, QRect units) {
            QTest::addRow("%s %s", dialog, control) << dialog << control << kind << text << units;
        };
        row("maintain", "okButton", "QPushButton", "OK", {164, 4, 40, 16});
        row("maintain", "addButton", "QPushButton", "Add", {164, 31, 40, 16});
        // A height of 40 from top 4 would reach down to 44, right across the password row at 28.
        // It counts the opened list, so the test asks only that the closed field be lower than
        // this.
        row("maintain", "postboxCombo", "QComboBox", "", {48, 4, 104, 40});
        row("maintain", "postboxLabel", "QLabel", "Postbox", {5, 7, 40, 8});
        row("maintain", "userNameEdit", "QLineEdit", "", {48, 44, 96, 12});
        row("maintain", "userNameLabel", "QLabel", "User Name", {8, 44, 36, 8});
        row("maintain", "emailEdit", "QLineEdit", "", {48, 60, 96, 12});
        row("maintain", "emailLabel", "QLabel", "Email", {8, 60, 36, 8});
        row("maintain", "passwordEdit", "QLineEdit", "", {48, 28, 96, 12});
        row("maintain", "passwordLabel", "QLabel", "Password", {8, 28, 32, 8});
        row("maintain", "deleteButton", "QPushButton", "Delete", {164, 59, 40, 16});
        row("maintain", "defaultCheck", "QCheckBox", "Default Postbox", {8, 80, 80, 12});
        // Spans 4 to 152 across and 24 to 96 down, and so surrounds the password, user name, email
        // and default box rows, which lie between 28 and 92.
        row("maintain", "postboxFrame", "QFrame", "", {4, 24, 148, 72});
        row("add", "okButton", "QPushButton", "OK", {8, 36, 44, 16});
        row("add", "nameEdit", "QLineEdit", "", {8, 16, 100, 12});
        row("add", "nameLabel", "QLabel", "Postbox Name", {4, 4, 60, 8});
        row("add", "cancelButton", "QPushButton", "Cancel", {64, 36, 44, 16});
        row("mailServer", "okButton", "QPushButton", "OK", {16, 64, 52, 16});
        row("mailServer", "cancelButton", "QPushButton", "Cancel", {92, 64, 52, 16});
        row("mailServer", "mailServerEdit", "QLineEdit", "", {68, 8, 84, 12});
        row("mailServer", "mailServerLabel", "QLabel", "SMTP Mail Server", {4, 8, 64, 8});
        row("mailServer", "hostNameEdit", "QLineEdit", "", {68, 28, 84, 12});
        row("mailServer", "hostNameLabel", "QLabel", "Host Name", {4, 28, 64, 8});
    }
    void controlsSitWhereTheTemplatesPutThem()
    {
        QFETCH(QString, dialog);
        QFETCH(QString, control);
        QFETCH(QString, kind);
        QFETCH(QString, text);
        QFETCH(QRect, units);
        auto window = make(dialog);
        auto* widget = window->findChild<QWidget*>(control);
        QVERIFY(widget);
        // inherits() climbs the chain of base classes, so a subclass of the expected kind passes
        // as well.
        QVERIFY(widget->inherits(kind.toLatin1().constData()));
        QCOMPARE(textOf(widget), text);
        // Dialog units scale with the font, so the expected pixels have to come from the same font
        // that the control is checked for at the end.
        const DialogUnits du(dialogFont(true));
        const QRect expected = du.rect(units.x(), units.y(), units.width(), units.height());
        if (kind == "QComboBox") {
            // The template's height holds the field and its drop-down list.
            QCOMPARE(widget->geometry().topLeft(), expected.topLeft());
            QCOMPARE(widget->width(), expected.width());
            QVERIFY(widget->height() < expected.height());
        } else {
            QCOMPARE(widget->geometry(), expected);
        }
        QCOMPARE(widget->font(), dialogFont(true));
    }

    void dialogsHaveTheirCaptionSizeAndTabOrder_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QSize>("units");
        QTest::addColumn<bool>("closeBox");
        QTest::addColumn<QStringList>("tabOrder");
        // The order is not the one down the window: passwordEdit sits highest of the three fields,
        // at 28, yet comes after those at 44 and 60.
        QTest::newRow("maintain") << "maintain" << "Maintain Postboxes" << QSize(209, 108) << false
                                  << QStringList{"okButton", "addButton", "postboxCombo", "userNameEdit",
                                                 "emailEdit", "passwordEdit", "deleteButton", "defaultCheck"};
        QTest::newRow("add") << "add" << "Add Postbox" << QSize(115, 55) << true
                             << QStringList{"okButton", "nameEdit", "cancelButton"};
        // Both buttons come before the fields here, although they sit below them.
        QTest::newRow("mailServer") << "mailServer" << "Setup SMTP POP3 Gateway" << QSize(160, 85) << true
                                    << QStringList{"okButton", "cancelButton", "mailServerEdit", "hostNameEdit"};
    }
    void dialogsHaveTheirCaptionSizeAndTabOrder()
    {
        QFETCH(QString, dialog);
        QFETCH(QString, title);
        QFETCH(QSize, units);
        QFETCH(bool, closeBox);
        QFETCH(QStringList, tabOrder);
        auto window = make(dialog);
        QCOMPARE(window->windowTitle(), title);
        const DialogUnits du(dialogFont(true));
        // size() leaves out the window's frame, so the units describe the client area. For
        // "maintain" its width of 209 leaves 5 units to the right of the buttons, which end at 164
        // + 40 = 204.
        QCOMPARE(window->size(), QSize(du.x(units.width()), du.y(units.height())));
        // Equal limits mean that the user cannot resize the window, which keeps the fixed control
        // positions valid.
        QCOMPARE(window->minimumSize(), window->maximumSize());
        // The two hints go together: "maintain" must have neither, the other two dialogs both.
        QCOMPARE(bool(window->windowFlags() & Qt::WindowCloseButtonHint), closeBox);
        QCOMPARE(bool(window->windowFlags() & Qt::WindowSystemMenuHint), closeBox);
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        // QDialog can make an auto-default button the default one as it is shown, so this check
        // has to come after show(). What Enter does is tested in enterIsOkAndEscapeIsCancel().
        for (auto* button : window->findChildren<QPushButton*>())
            QVERIFY2(!button->isDefault(), qPrintable(button->objectName()));
        // Starting from a set control makes the walk independent of where the dialog puts the
        // focus when it opens.
        window->findChild<QWidget*>(tabOrder.first())->setFocus();
        QStringList visited;
        for (int i = 0; i < tabOrder.size(); ++i) {
            // The name is recorded before Tab is pressed, so the last press leads one past the end
            // of the list. For "add" the loop records okButton, nameEdit and cancelButton, and the
            // focus is then back on okButton.
            visited.append(focusName(window->focusWidget()));
            QTest::keyClick(window->focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(visited, tabOrder);
        QCOMPARE(focusName(window->focusWidget()), tabOrder.first());  // and round again
    }

    void aDialogOpensTenUnitsIntoItsOwner()
    {
        QWidget owner;
        // Away from the screen's origin, a dialog placed relative to the screen instead of its
        // owner would miss the expected point.
        owner.setGeometry(200, 100, 400, 300);
        owner.show();
        QVERIFY(QTest::qWaitForWindowExposed(&owner));
        MailServerDialog dialog(f->context, &owner);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const DialogUnits du(dialogFont(true));
        // The window with its frame, placed inside the owner's client area.
        QCOMPARE(dialog.pos(), owner.mapToGlobal(QPoint(du.x(10), du.y(10))));
    }

    void thePasswordIsMasked()
    {
        MaintainPostboxesDialog dialog(f->context, *f->store);
        // This mode hides the characters even while they are typed; PasswordEchoOnEdit, which
        // shows them during editing, would fail here.
        QCOMPARE(dialog.findChild<QLineEdit*>("passwordEdit")->echoMode(), QLineEdit::Password);
    }

    // The check box's text stands left of its box and starts where the labels
    // above it start; the box sits at the control's right end.
    void theDefaultBoxTextStartsInTheLabelColumn()
    {
        MaintainPostboxesDialog dialog(f->context, *f->store);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The first and last columns with drawn pixels (text, the box's edge),
        // in the dialog's coordinates.
        auto ink = [](QWidget* control) {
            // Grabs the control as it is painted, since the positions of text and box inside a
            // check box cannot be read from its geometry. A gray value under 200 of 255 counts as
            // drawn, which passes over a light background and faint smoothing at the edges.
            const QImage image = control->grab().toImage();
            int first = -1, last = -1;
            for (int x = 0; x < image.width(); ++x)
                for (int y = 0; y < image.height(); ++y)
                    if (qGray(image.pixel(x, y)) < 200) {
                        // Columns are scanned from left to right, so first keeps the earliest hit
                        // while last is overwritten until the rightmost one remains.
                        first = first < 0 ? x : first;
                        last = x;
                    }
            // Adding x() moves both columns from the control's own coordinates to its parent's, so
            // that label and check box can be compared.
            return std::pair{control->x() + first, control->x() + last};
        };
        auto* check = dialog.findChild<QCheckBox*>("defaultCheck");
        const auto [labelStart, labelEnd] = ink(dialog.findChild<QLabel*>("userNameLabel"));
        const auto [checkStart, checkEnd] = ink(check);
        QVERIFY2(labelStart > 0 && checkStart > 0, "no text drawn");
        // The texts begin with different letters, "U" and "D", whose strokes need not start at
        // exactly the same distance from the edge; hence one pixel of tolerance.
        QVERIFY2(std::abs(checkStart - labelStart) <= 1, qPrintable(QString("%1 %2").arg(checkStart).arg(labelStart)));
        // right() is x + width - 1, the control's last column, so the box's edge may lie at most
        // two columns inside it.
        QVERIFY2(checkEnd >= check->geometry().right() - 2, qPrintable(QString::number(checkEnd)));
        const QFontMetrics metrics(check->font());
        // Ink wider than the text's own advance shows that more than the text was drawn, namely
        // the box beyond it.
        QVERIFY(checkEnd - checkStart > metrics.horizontalAdvance(check->text()));
        // A click on the text is a click on the box.
        QSignalSpy clicked(check, &QCheckBox::clicked);
        // Two pixels from the left edge is on the text, as the box is at the other end. A button
        // reports a click only where its hitButton() accepts the position.
        QTest::mouseClick(check, Qt::LeftButton, {}, QPoint(2, check->height() / 2));
        QCOMPARE(clicked.count(), 1);
    }

    void enterIsOkAndEscapeIsCancel_data()
    {
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("focus");
        QTest::addColumn<int>("key");
        QTest::addColumn<int>("result");
        // Plain ints, because QFETCH needs exactly the type that the column was declared with; the
        // keys are cast to int for the same reason.
        const int ok = QDialog::Accepted, cancel = QDialog::Rejected;
        QTest::newRow("add: Enter in the name") << "add" << "nameEdit" << int(Qt::Key_Return) << ok;
        QTest::newRow("add: Escape") << "add" << "nameEdit" << int(Qt::Key_Escape) << cancel;
        // A focused Cancel button takes Enter for itself, while from a field the same key means
        // OK.
        QTest::newRow("add: Enter on Cancel") << "add" << "cancelButton" << int(Qt::Key_Return) << cancel;
        QTest::newRow("mail server: keypad Enter") << "mailServer" << "hostNameEdit" << int(Qt::Key_Enter) << ok;
        QTest::newRow("mail server: Enter on Cancel") << "mailServer" << "cancelButton" << int(Qt::Key_Return)
                                                      << cancel;
        QTest::newRow("maintain: Enter in the list") << "maintain" << "postboxCombo" << int(Qt::Key_Return) << ok;
        QTest::newRow("maintain: Escape in the list") << "maintain" << "postboxCombo" << int(Qt::Key_Escape)
                                                      << cancel;
        QTest::newRow("maintain: Enter on the check box") << "maintain" << "defaultCheck" << int(Qt::Key_Return)
                                                          << ok;
    }
    void enterIsOkAndEscapeIsCancel()
    {
        QFETCH(QString, dialog);
        QFETCH(QString, focus);
        QFETCH(int, key);
        QFETCH(int, result);
        auto window = make(dialog);
        // Only the "add" dialog has this field. Filling it makes the outcome depend on the key
        // alone, not on how OK treats an empty name.
        if (auto* name = window->findChild<QLineEdit*>("nameEdit"))
            name->setText("fred");
        window->show();
        QVERIFY(QTest::qWaitForWindowExposed(window.get()));
        QWidget* target = window->findChild<QWidget*>(focus);
        target->setFocus();
        target = window->focusWidget();  // the combo box's edit field for the combo box
        // Qt reports the keypad's Enter as Key_Enter with the keypad modifier and the main one as
        // Key_Return without it, so the simulated press carries the same pair.
        const auto modifiers = key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier;
        QTest::keyClick(target, Qt::Key(key), modifiers);
        // result() is 0 before a dialog has finished, the same value as Rejected, so in the cancel
        // rows it is the hidden window that proves the key worked.
        QVERIFY(!window->isVisible());
        QCOMPARE(window->result(), result);
    }
};

// Creates the QApplication that widgets need. The .moc file is included below because the Q_OBJECT
// class is defined in a source file, not in a header.
QTEST_MAIN(LayoutTest)
#include "layout_test.moc"
