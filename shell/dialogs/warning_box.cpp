#include "shell/dialogs/warning_box.h"

#include <QMessageBox>

#include "shell/dialogs/dialog_texts.h"

namespace postbox {

void showWarning(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, QString::fromLatin1(dialog_texts::kMessageTitle), text,
                    QMessageBox::Ok, parent);
    box.exec();
}

}  // namespace postbox
