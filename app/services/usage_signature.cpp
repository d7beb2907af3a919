/*
 * Builds the text a usage report is signed over and its HMAC-SHA256 in hex, and writes a nonce and
 * an install id as text. The signed text's field order and forms are part of the signature, so a
 * change to any of them changes every signature.
 */
#include "app/services/usage_signature.h"

#include <QMessageAuthenticationCode>
#include <QStringList>

namespace zelk::app {

QString usageSignedText(const QString& installId, int64_t ts, const QString& nonce, const UsageReport& report) {
    // An absent name, address or protocol still takes its place as an empty field, so there are
    // always nine fields and eight "|".
    const QStringList fields = {
        installId,
        QString::number(ts),
        nonce,
        QString::number(report.rxBytes),
        QString::number(report.txBytes),
        report.serverName.value_or(QString()),
        report.serverAddress.value_or(QString()),
        report.protocol.value_or(QString()),
        report.connected ? QStringLiteral("1") : QStringLiteral("0"),
    };
    return fields.join(QLatin1Char('|'));
}

QString hmacSha256Hex(const QString& key, const QString& text) {
    const QByteArray mac = QMessageAuthenticationCode::hash(text.toUtf8(), key.toUtf8(), QCryptographicHash::Sha256);
    return QString::fromLatin1(mac.toHex());
}

QString nonceText(const QByteArray& twelveBytes) {
    return QString::fromLatin1(twelveBytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString installIdText(const QByteArray& sixteenBytes) {
    const QByteArray hex = sixteenBytes.toHex();
    // toHex gives 32 digits. The five slices start at 0, 8, 12, 16 and 20 and are 8, 4, 4, 4 and
    // 12 long. With four "-" between them that makes 36 characters.
    return QString::fromLatin1(hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4) + '-' +
                               hex.mid(20, 12));
}

}  // namespace zelk::app
