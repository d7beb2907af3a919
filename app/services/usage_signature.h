#pragma once
// How a usage report is signed: HMAC-SHA256, keyed by the installation's device secret, over
// nine fields joined by "|".

#include <cstdint>

#include <QByteArray>
#include <QString>

#include "app/models/usage_report.h"

namespace zelk::app {

// install id | ts | nonce | rx bytes | tx bytes | server name | server address | protocol | 1 or 0
// (a name, address or protocol not given is an empty field).
QString usageSignedText(const QString& installId, int64_t ts, const QString& nonce, const UsageReport& report);

// Lower-case hex of HMAC-SHA256 over the UTF-8 bytes of text, keyed by the UTF-8 bytes of key.
QString hmacSha256Hex(const QString& key, const QString& text);

// 12 random bytes in base64url without "=": 16 characters.
QString nonceText(const QByteArray& twelveBytes);

// 16 bytes as 36 characters: lower-case hex in groups of 4, 2, 2, 2 and 6 bytes joined by "-".
QString installIdText(const QByteArray& sixteenBytes);

}  // namespace zelk::app
