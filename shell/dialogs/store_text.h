#pragma once
// Store texts are byte strings. The dialogs show them in the locale's encoding
// (UTF-8) when they are valid in it, and otherwise byte for byte as Latin-1, so
// that no byte is ever replaced; a text shown and not edited is never written back.

#include <QString>
#include <QStringDecoder>
#include <string>

namespace postbox {

inline QString fromStoreText(const std::string& text)
{
    const QByteArrayView bytes(text.data(), static_cast<qsizetype>(text.size()));
    QStringDecoder decode(QStringDecoder::System, QStringDecoder::Flag::Stateless);
    QString shown = decode(bytes);
    if (decode.hasError())
        return QString::fromLatin1(bytes);
    return shown;
}

inline std::string toStoreText(const QString& text)
{
    return text.toLocal8Bit().toStdString();
}

}  // namespace postbox
