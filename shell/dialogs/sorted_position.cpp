#include "shell/dialogs/sorted_position.h"

#include <algorithm>

namespace postbox {

int sortedPosition(const QStringList& names, const QString& name)
{
    // After every name that sorts before it or equal to it: equal names keep the order they came in.
    const auto at = std::upper_bound(names.begin(), names.end(), name, [](const QString& a, const QString& b) {
        return QString::compare(a, b, Qt::CaseInsensitive) < 0;
    });
    return static_cast<int>(at - names.begin());
}

}  // namespace postbox
