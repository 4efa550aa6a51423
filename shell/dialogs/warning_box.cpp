#include "shell/dialogs/warning_box.h"

#include <QMessageBox>

#include "shell/dialogs/dialog_texts.h"

namespace postbox {

void showWarning(QWidget* parent, const QString& text)
{
    QMessageBox box(QMessageBox::Warning, QString::fromLatin1(dialog_texts::kMessageTitle), text,
                    QMessageBox::Ok, parent);
    // Over a window, it blocks that window only (the tray icon stays live).
    if (parent != nullptr)
        box.setWindowModality(Qt::WindowModal);
    box.exec();
}

}  // namespace postbox
