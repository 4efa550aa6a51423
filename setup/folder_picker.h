#pragma once
// The folder chooser that Browse opens.

#include <QString>
#include <optional>

class QWidget;

namespace postbox::setup {

// Asks for a folder with Qt's own folder chooser, which writes nothing to disk
// (its history lasts for this run); none when the user cancels or picks an
// item without a local path.
std::optional<QString> browseForFolder(QWidget* owner, const QString& title);

}  // namespace postbox::setup
