/*
 * Keeps the three fixed server presets and converts between a DNS choice name, a typed server list
 * and the text the screen shows. presetServers maps a name to its list, and parseDnsInput reads
 * typed text into a list. selectionFor maps a server list back to a name and custom text, and
 * dnsSummary builds the status text. Names are compared exactly, letter case included.
 */
#include "app/screens/config/dns_choice.h"

#include <QRegularExpression>

namespace zelk::app::dns {
namespace {

struct Preset {
    const char* name;
    QStringList servers;
};

const QList<Preset>& presets() {
    // A function-local static, built once on the first call.
    static const QList<Preset> list{
        {"Cloudflare", {QStringLiteral("1.1.1.1"), QStringLiteral("1.0.0.1")}},
        {"Google", {QStringLiteral("8.8.8.8"), QStringLiteral("8.8.4.4")}},
        {"Quad9", {QStringLiteral("9.9.9.9"), QStringLiteral("149.112.112.112")}},
    };
    return list;
}

bool isDottedQuad(const QString& text) {
    static const QRegularExpression quad(
        QStringLiteral(R"(^(?:(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)\.){3}(?:25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)$)"));
    return quad.match(text).hasMatch();
}

}  // namespace

const QStringList& choices() {
    static const QStringList list{QString::fromLatin1(kAutomatic), QStringLiteral("Cloudflare"), QStringLiteral("Google"),
                                  QStringLiteral("Quad9"), QString::fromLatin1(kCustom)};
    return list;
}

std::optional<QStringList> presetServers(const QString& choice) {
    // "Automatic" sends the empty list, which selectionFor maps back to "Automatic".
    if (choice == QLatin1String(kAutomatic)) return QStringList{};
    for (const Preset& p : presets())
        if (choice == QLatin1String(p.name)) return p.servers;
    return std::nullopt;
}

std::optional<QStringList> parseDnsInput(const QString& text) {
    static const QRegularExpression separators(QStringLiteral(R"([,\s]+)"));
    QStringList servers;
    for (const QString& piece : text.split(separators)) {
        const QString server = piece.trimmed();
        if (server.isEmpty()) continue;
        // One bad piece rejects the whole input, not just that piece.
        if (!isDottedQuad(server)) return std::nullopt;
        servers.append(server);
    }
    if (servers.isEmpty()) return std::nullopt;
    return servers;
}

DnsSelection selectionFor(const QStringList& servers) {
    if (servers.isEmpty()) return {QString::fromLatin1(kAutomatic), {}};
    for (const Preset& p : presets())
        if (p.servers == servers) return {QString::fromLatin1(p.name), {}};
    return {QString::fromLatin1(kCustom), servers.join(QStringLiteral(", "))};
}

QString dnsSummary(const QString& preset, const QString& customText) {
    if (preset == QLatin1String(kCustom)) {
        const QString typed = customText.trimmed();
        return typed.isEmpty() ? QString::fromLatin1(kCustom) : typed;
    }
    if (const std::optional<QStringList> servers = presetServers(preset); servers && !servers->isEmpty())
        return servers->join(QStringLiteral(", "));
    // An unknown preset name also falls through to "Automatic".
    return QString::fromLatin1(kAutomatic);
}

}  // namespace zelk::app::dns
