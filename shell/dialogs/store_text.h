#pragma once
// Store texts are byte strings; the dialogs show and read them in the locale's 8-bit encoding.

#include <QString>
#include <string>

namespace postbox {

inline QString fromStoreText(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

inline std::string toStoreText(const QString& text)
{
    return text.toLocal8Bit().toStdString();
}

}  // namespace postbox
