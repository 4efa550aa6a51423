#pragma once
// Setup's message box: a warning icon, one OK button, titled with the name of
// the program's file without its extension.

#include <QString>
#include <string>

class QWidget;

namespace postbox::setup {

QString setupMessageTitle();

// Shows text (8-bit, "\n" breaks lines) modally over parent and returns after OK.
void showSetupMessage(QWidget* parent, const std::string& text);

}  // namespace postbox::setup
