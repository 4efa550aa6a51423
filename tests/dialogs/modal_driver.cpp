/*
 * Answers modal windows from a polling timer, which keeps firing while the tested code is blocked
 * in a window's own event loop. then() and the helpers built on it queue steps; poll() matches
 * each newly seen modal window with the front step and runs it, and closes windows that are
 * unexpected or stay open too long, noting them in problems_. Steps must be queued before the
 * action that opens their windows, and finished() and report() are read after it.
 */
#include "modal_driver.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace postbox::testing {

namespace {

constexpr int kPollMs = 5;
// A step that leaves its window open this long has failed; the window is closed.
constexpr qint64 kStuckMs = 20000;

void closeWindow(QWidget* window)
{
    // A dialog is rejected because its closeEvent() may ignore close(), as QMessageBox does when
    // it has no escape button.
    if (auto* dialog = qobject_cast<QDialog*>(window))
        dialog->reject();
    else
        window->close();
}

QString describe(QWidget* window)
{
    QString text = QString::fromLatin1(window->metaObject()->className()) + " \"" + window->windowTitle() + "\"";
    if (auto* box = qobject_cast<QMessageBox*>(window))
        text += ": " + box->text();
    return text;
}

}  // namespace

void clickButton(QWidget* window, const char* objectName)
{
    // Without such a button the window is closed, so the blocked caller returns and the test can
    // fail instead of hanging.
    if (auto* button = window->findChild<QAbstractButton*>(QString::fromLatin1(objectName)))
        button->click();
    else
        closeWindow(window);
}

ModalDriver::ModalDriver()
{
    timer_.setInterval(kPollMs);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
}

ModalDriver::~ModalDriver() = default;

void ModalDriver::then(const char* className, Step step)
{
    steps_.emplace_back(QByteArray(className), std::move(step));
}

void ModalDriver::warning(QString* text)
{
    then("QMessageBox", [this, text](QWidget* window) {
        // The cast holds because poll() runs a step only on a window that inherits the class named
        // in then().
        auto* box = static_cast<QMessageBox*>(window);
        if (text)
            *text = box->text();
        if (box->windowTitle() != QLatin1String("postbox") || box->icon() != QMessageBox::Warning ||
            box->buttons().size() != 1 || box->standardButtons() != QMessageBox::Ok)
            problem("not a warning box titled postbox with one OK button: " + describe(box));
        box->button(QMessageBox::Ok)->click();
    });
}

void ModalDriver::addPostbox(const QString& name)
{
    // inherits() compares full class names, so the namespace is part of the name.
    then("postbox::AddPostboxDialog", [name](QWidget* window) {
        if (auto* field = window->findChild<QLineEdit*>(QStringLiteral("nameEdit")))
            field->setText(name);
        clickButton(window, "okButton");
    });
}

void ModalDriver::cancelAddPostbox(QString* shownName)
{
    then("postbox::AddPostboxDialog", [shownName](QWidget* window) {
        if (auto* field = window->findChild<QLineEdit*>(QStringLiteral("nameEdit")); field && shownName)
            *shownName = field->text();
        clickButton(window, "cancelButton");
    });
}

QString ModalDriver::report() const
{
    QStringList lines = problems_;
    if (!steps_.empty())
        lines.append(QString::number(steps_.size()) + " expected window(s) never appeared, first " +
                     QString::fromLatin1(steps_.front().first));
    return lines.join('\n');
}

void ModalDriver::poll()
{
    // Once a poll has seen a window hidden, showing it again makes it new, and it takes the next
    // step.
    std::erase_if(handled_, [](const Handled& h) { return h.window.isNull() || !h.window->isVisible(); });
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr || !modal->isVisible())
        return;
    auto known = std::find_if(handled_.begin(), handled_.end(), [modal](const Handled& h) { return h.window == modal; });
    if (known != handled_.end()) {
        if (known->since.elapsed() > kStuckMs) {
            problem("a step left its window open: " + describe(modal));
            closeWindow(modal);
        }
        return;
    }
    handled_.push_back({modal, {}});
    handled_.back().since.start();
    if (steps_.empty() || !modal->inherits(steps_.front().first.constData())) {
        problem("unexpected window " + describe(modal));
        closeWindow(modal);
        return;
    }
    Step step = std::move(steps_.front().second);
    // Removed before it runs, so that a window opened by this step meets the following one at the
    // front.
    steps_.pop_front();
    // Run from a timer of its own: a window the step opens in turn is then
    // handled too (a timer does not fire again while its own slot runs).
    QPointer<QWidget> target = modal;
    // With modal as the context object, the call is dropped if the window is destroyed first.
    QTimer::singleShot(0, modal, [step = std::move(step), target] {
        if (target)
            step(target);
    });
}

}  // namespace postbox::testing
