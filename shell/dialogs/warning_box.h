#pragma once
// The one kind of message the dialogs show: a warning box titled with the
// program's name, with a single OK button. Returns once the user has confirmed it.

class QString;
class QWidget;

namespace postbox {

void showWarning(QWidget* parent, const QString& text);

}  // namespace postbox
