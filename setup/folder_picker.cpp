#include "setup/folder_picker.h"

#include <QDir>
#include <QFileDialog>
#include <QSettings>
#include <QStringList>
#include <QUrl>

namespace postbox::setup {

namespace {

// Qt's file dialog keeps its history and layout in the user's QtProject.conf
// when it closes. Setup writes nothing before Finish: those settings are
// pointed at a place that can never hold a file (a folder below /dev/null), so
// the dialog's save fails quietly and reads nothing back; its history is kept
// here instead, for this run only.
void keepFileDialogSettingsOffDisk()
{
    static const bool pointed = [] {
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("/dev/null/no settings"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, QStringLiteral("/dev/null/no settings"));
        return true;
    }();
    (void)pointed;
}

QStringList& historyOfThisRun()
{
    static QStringList history;
    return history;
}

}  // namespace

std::optional<QString> browseForFolder(QWidget* owner, const QString& title)
{
    keepFileDialogSettingsOffDisk();
    QFileDialog dialog(owner, title, QDir::homePath());
    dialog.setObjectName(QStringLiteral("folderChooser"));
    // Qt's own chooser: a desktop's chooser keeps a history of its own on disk.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly);
    dialog.setHistory(historyOfThisRun());
    const int result = dialog.exec();
    historyOfThisRun() = dialog.history();
    if (result != QDialog::Accepted)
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
