#pragma once
// Where a sorted list box puts a new name: the lists keep their names in
// alphabetical order regardless of letter case.

#include <QStringList>

namespace postbox {

// The index at which name goes into names, which are already in that order.
int sortedPosition(const QStringList& names, const QString& name);

}  // namespace postbox
