/*
 * Shows setup's modal warnings under the program file's own name, so renaming the file changes the
 * title.
 */
#include "setup/setup_message_box.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace postbox::setup {

QString setupMessageTitle()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void showSetupMessage(QWidget* parent, const std::string& text)
{
    QMessageBox box(QMessageBox::Warning, setupMessageTitle(), QString::fromLocal8Bit(text), QMessageBox::Ok,
                    parent);
    box.setObjectName(QStringLiteral("setupMessage"));
    // Otherwise Qt guesses the format, and text resembling markup would be rendered as such.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace postbox::setup
