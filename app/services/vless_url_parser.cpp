/*
 * Writes a vless share link. generateVlessUrl gathers the query parameters in a fixed order, then
 * passes each value, never a key, through encodeComponent. encodeComponent escapes byte by byte
 * over the value's UTF-8 form.
 */
#include "app/services/vless_url_parser.h"

#include <utility>
#include <vector>

namespace zelk::app {
namespace {

// The unreserved set of a URI component. Anything else, including every byte of a multibyte
// character, is escaped.
bool keptAsIs(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-':
    case '_':
    case '.':
    case '!':
    case '~':
    case '*':
    case '\'':
    case '(':
    case ')': return true;
    default: return false;
    }
}

}  // namespace

QString VlessUrlParser::encodeComponent(const QString& value) {
    static const char kHex[] = "0123456789ABCDEF";
    QString out;
    // Works on UTF-8 bytes, not characters. For example, "é" is the bytes C3 A9 and becomes
    // "%C3%A9", and a space becomes "%20".
    for (const char ch : value.toUtf8()) {
        // char may be signed. Without the cast, 0xC3 would be negative and c >> 4 would index
        // outside kHex.
        const auto c = static_cast<unsigned char>(ch);
        if (keptAsIs(c)) {
            out += QLatin1Char(char(c));
        } else {
            out += QLatin1Char('%');
            out += QLatin1Char(kHex[c >> 4]);
            out += QLatin1Char(kHex[c & 0xF]);
        }
    }
    return out;
}

QString VlessUrlParser::generateVlessUrl(const VpnConfig& c) {
    // type and security always come first. Without reality, security is "none" and no reality
    // parameters follow.
    std::vector<std::pair<QString, QString>> params{
        {QStringLiteral("type"), QStringLiteral("tcp")},
        {QStringLiteral("security"), c.reality ? QStringLiteral("reality") : QStringLiteral("none")}};
    // An empty flow is left out rather than written as "flow=".
    if (c.vless.flow && !c.vless.flow->isEmpty()) params.emplace_back(QStringLiteral("flow"), *c.vless.flow);
    if (c.reality) {
        const RealityConfig& r = *c.reality;
        // pbk, sni and fp are written whenever reality is set, even when empty. sid and spx appear
        // only when non-empty.
        params.emplace_back(QStringLiteral("pbk"), r.publicKey);
        if (!r.shortId.isEmpty()) params.emplace_back(QStringLiteral("sid"), r.shortId);
        params.emplace_back(QStringLiteral("sni"), r.serverName);
        params.emplace_back(QStringLiteral("fp"), r.fingerprint);
        if (r.spiderX && !r.spiderX->isEmpty()) params.emplace_back(QStringLiteral("spx"), *r.spiderX);
    }
    QStringList query;
    for (const auto& [key, value] : params) query.append(key + QLatin1Char('=') + encodeComponent(value));
    return QStringLiteral("vless://") + c.vless.uuid + QLatin1Char('@') + c.vless.address + QLatin1Char(':') +
           QString::number(c.vless.port) + QLatin1Char('?') + query.join(QLatin1Char('&'));
}

}  // namespace zelk::app
