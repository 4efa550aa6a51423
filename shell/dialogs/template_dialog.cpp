/*
 * Lays out dialogs of a fixed size whose measures are all given in dialog units. The constructor
 * builds units_ from the dialog font, and the control makers then turn template rectangles into
 * pixels through place(), which reads the same units_. Key presses that no child has consumed end
 * in keyPressEvent(), which separates a plain Enter from the rest.
 */
#include "shell/dialogs/template_dialog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

namespace postbox {

namespace {

constexpr int kTemplateLeft = 10;
constexpr int kTemplateTop = 10;

bool isEnter(const QKeyEvent& event)
{
    // Enter on the keypad carries KeypadModifier, so that bit is masked out first. Shift+Enter
    // keeps its modifier and goes to QDialog instead.
    const auto modifiers = event.modifiers() & ~Qt::KeypadModifier;
    return modifiers == Qt::NoModifier && (event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter);
}

}  // namespace

TemplateDialog::TemplateDialog(QWidget* parent, const char* title, int width, int height, bool closeBox)
    : QDialog(parent), units_(dialogFont(true))
{
    // CustomizeWindowHint switches off the default title bar hints, so the close box appears only
    // when it is asked for below.
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    if (closeBox)
        flags |= Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    setWindowFlags(flags);
    setWindowTitle(QString::fromLatin1(title));
    setFont(dialogFont(true));
    setFixedSize(units_.x(width), units_.y(height));
    // A dialog with an owner blocks that owner's window only, so the gateway's
    // tray icon stays live while it runs. The templates give a place inside
    // the owner rather than the middle of it.
    if (parent != nullptr) {
        setWindowModality(Qt::WindowModal);
        move(parent->window()->mapToGlobal(QPoint(units_.x(kTemplateLeft), units_.y(kTemplateTop))));
    }
}

void TemplateDialog::place(QWidget* control, int left, int top, int width, int height) const
{
    control->setGeometry(units_.rect(left, top, width, height));
}

QPushButton* TemplateDialog::pushButton(const char* text, const char* name, int left, int top, int width,
                                        int height)
{
    auto* button = new QPushButton(QString::fromLatin1(text), this);
    button->setObjectName(QString::fromLatin1(name));
    // A push button inside a QDialog is auto-default unless told otherwise, and could then claim
    // Enter for itself.
    button->setAutoDefault(false);
    place(button, left, top, width, height);
    return button;
}

QLineEdit* TemplateDialog::editField(const char* name, int left, int top, int width, int height)
{
    auto* field = new QLineEdit(this);
    field->setObjectName(QString::fromLatin1(name));
    place(field, left, top, width, height);
    return field;
}

QLabel* TemplateDialog::label(const char* text, const char* name, int left, int top, int width, int height)
{
    auto* control = new QLabel(QString::fromLatin1(text), this);
    control->setObjectName(QString::fromLatin1(name));
    place(control, left, top, width, height);
    return control;
}

void TemplateDialog::keyPressEvent(QKeyEvent* event)
{
    if (!isEnter(*event)) {
        QDialog::keyPressEvent(event);
        return;
    }
    // With no focused widget the cast gives null, so Enter counts as OK.
    if (auto* button = qobject_cast<QPushButton*>(focusWidget()))
        button->click();
    else
        okCommand();
}

}  // namespace postbox
