#pragma once
// One page of the setup wizard: a child of the wizard without caption,
// created hidden. Pages in the bold font are laid out in the wizard's dialog
// units all the same, so that their wider text stays inside the wizard.

#include <QWidget>

#include "shell/dialogs/dialog_units.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace postbox::setup {

class SetupWizard;

class WizardPage : public QWidget {
public:
    // Pages are 250 x 186 units unless they say otherwise.
    WizardPage(SetupWizard& wizard, const char* name, bool bold, int widthUnits = 250, int heightUnits = 186);

    // Runs once, when the wizard creates the page: loads its fields from the
    // settings. False when setup cannot go on (the page has said why).
    virtual bool initialise() { return true; }
    // Called by Next: copies the fields into the settings; false (after a
    // message) when the wizard must stay on the page.
    virtual bool validate() { return true; }

protected:
    SetupWizard& wizard() const { return wizard_; }
    const DialogUnits& units() const { return units_; }
    // Shows the message of a failed check; true when there is none.
    bool passes(const char* failure) const;

    QLabel* addText(const QString& text, int x, int y, int width, int height);
    QLineEdit* addEdit(const char* name, int x, int y, int width, int height = 12);
    QPushButton* addButton(const char* name, const QString& text, int x, int y, int width = 61, int height = 16);

private:
    SetupWizard& wizard_;
    DialogUnits units_;
};

// A field's text as the 8-bit bytes the settings hold, and back.
std::string fieldBytes(const QString& text);
QString fieldText(const std::string& bytes);

}  // namespace postbox::setup
