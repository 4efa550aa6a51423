#pragma once
// What the gateway's dialogs share: the templates' font, a fixed client area
// and control rectangles in dialog units, the place 10,10 units into the
// owner, and the keyboard convention of a dialog without a default button:
// Enter is the OK command, Escape is cancel.

#include <QDialog>

#include "shell/dialogs/dialog_units.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace postbox {

class TemplateDialog : public QDialog {
    Q_OBJECT
public:
    // width and height: the client area in dialog units. Without closeBox the
    // caption has neither system menu nor close box.
    TemplateDialog(QWidget* parent, const char* title, int width, int height, bool closeBox);

    // What OK (the button or Enter) does; ends the dialog with OK unless overridden.
    virtual void okCommand() { accept(); }

protected:
    const DialogUnits& units() const { return units_; }
    // Puts a control at its template rectangle.
    void place(QWidget* control, int left, int top, int width, int height) const;
    // Controls at their template rectangles, made in template order (the tab
    // order). Push buttons never become the default: Enter on a push button
    // with the focus presses it, anywhere else it is OK.
    QPushButton* pushButton(const char* text, const char* name, int left, int top, int width, int height);
    QLineEdit* editField(const char* name, int left, int top, int width, int height);
    QLabel* label(const char* text, const char* name, int left, int top, int width, int height);

    void keyPressEvent(QKeyEvent* event) override;

private:
    DialogUnits units_;
};

}  // namespace postbox
