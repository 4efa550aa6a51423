#include "setup/folder_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QUrl>

namespace postbox::setup {

std::optional<QString> browseForFolder(QWidget* owner, const QString& title)
{
    QFileDialog dialog(owner, title, QDir::homePath());
    dialog.setObjectName(QStringLiteral("folderChooser"));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QList<QUrl> chosen = dialog.selectedUrls();
    if (chosen.isEmpty() || !chosen.front().isLocalFile())
        return std::nullopt;
    const QString path = chosen.front().toLocalFile();
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

}  // namespace postbox::setup
