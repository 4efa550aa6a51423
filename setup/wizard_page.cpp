/*
 * Gives the wizard's pages their common base: a hidden child widget sized in dialog units, helpers
 * that place labels, edits and buttons in the same units, and the conversion between field text
 * and stored bytes. The helpers parent each control to the page, so Qt deletes it with the page
 * and callers must not.
 */
#include "setup/wizard_page.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "setup/setup_wizard.h"

namespace postbox::setup {

WizardPage::WizardPage(SetupWizard& wizard, const char* name, bool bold, int widthUnits, int heightUnits)
    : QWidget(&wizard), wizard_(wizard), units_(dialogFont(false))
{
    setObjectName(QString::fromLatin1(name));
    setFont(dialogFont(bold));
    resize(units_.x(widthUnits), units_.y(heightUnits));
    hide();
}

bool WizardPage::passes(const char* failure) const
{
    if (failure)
        wizard_.showMessage(failure);
    return failure == nullptr;
}

QLabel* WizardPage::addText(const QString& text, int x, int y, int width, int height)
{
    auto* label = new QLabel(text, this);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label->setGeometry(units_.rect(x, y, width, height));
    return label;
}

QLineEdit* WizardPage::addEdit(const char* name, int x, int y, int width, int height)
{
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setGeometry(units_.rect(x, y, width, height));
    return edit;
}

QPushButton* WizardPage::addButton(const char* name, const QString& text, int x, int y, int width, int height)
{
    auto* button = new QPushButton(text, this);
    button->setObjectName(QString::fromLatin1(name));
    // In a QDialog, push buttons are auto-default unless told otherwise, and Enter in a field
    // could press one.
    button->setAutoDefault(false);
    button->setGeometry(units_.rect(x, y, width, height));
    return button;
}

std::string fieldBytes(const QString& text)
{
    // Characters the local encoding lacks are lost here and do not come back through fieldText.
    return text.toLocal8Bit().toStdString();
}

QString fieldText(const std::string& bytes)
{
    return QString::fromLocal8Bit(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace postbox::setup
