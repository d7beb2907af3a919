#include "app/screens/home/connection_errors.h"

#include <algorithm>
#include <initializer_list>

#include <QRegularExpression>

namespace zelk::app {
namespace {

struct Rule {
    std::initializer_list<const char*> fragments;
    const char* message;
};

// First match wins, so the order matters: an error naming a UUID and a refused connection is an
// authentication error, a TLS timeout a network error.
const Rule kRules[] = {
    {{"Invalid configuration"}, "Configuration Error: Please check your VLESS and REALITY settings."},
    {{"uuid", "UUID"}, "Authentication Error: Invalid or incorrect UUID. Please verify your credentials."},
    {{"public key", "publicKey"}, "REALITY Error: Public key mismatch. Please verify your REALITY configuration."},
    {{"Connection refused"}, "Connection Error: Server refused connection. Check server address and port."},
    {{"unreachable", "timeout"}, "Network Error: Server is unreachable. Check your internet connection and server address."},
    {{"TLS", "handshake"}, "TLS Handshake Error: Failed to establish secure connection. Check REALITY settings."},
    {{"REALITY"}, "REALITY Handshake Error: Authentication failed. Verify public key and server name."},
    {{"JSON", "parse"}, "Configuration Error: Invalid JSON format. Please reconfigure your settings."},
    {{"Already running"}, "VPN is already connected. Disconnect first before connecting again."},
    {{"Not initialized"}, "VPN Engine Error: Failed to initialize. Try restarting the application."},
};

// What the system says of a program file that is not there when the core starts it: Windows's
// texts of ERROR_FILE_NOT_FOUND and ERROR_PATH_NOT_FOUND (FormatMessage's, and "File not found"
// as MinGW's runtime words it), and ENOENT's on this machine's stand-in.
const char* const kNotThere[] = {
    "File not found",
    "The system cannot find the file specified",
    "The system cannot find the path specified",
    "No such file or directory",
};

}  // namespace

QString connectFailureCause(const QString& coreError) {
    // The core's process engine and bridge: "start xray: exec <path>: <system text>".
    static const QRegularExpression kStart(QStringLiteral(R"(start (?:xray|tun2socks): exec (.+): ([^:]+)$)"));
    const QRegularExpressionMatch m = kStart.match(coreError);
    if (m.hasMatch()) {
        const QString reason = m.captured(2).trimmed();
        for (const char* text : kNotThere) {
            if (!reason.startsWith(QLatin1String(text), Qt::CaseInsensitive)) continue;
            const QString path = m.captured(1);
            const QString program = path.mid(std::max(path.lastIndexOf(u'\\'), path.lastIndexOf(u'/')) + 1);
            return program + QStringLiteral(" is missing from the bin folder; see README.txt");
        }
    }
    return coreError;
}

QString parseErrorMessage(const QString& error) {
    for (const Rule& rule : kRules)
        for (const char* fragment : rule.fragments)
            if (error.contains(QLatin1String(fragment), Qt::CaseSensitive)) return QString::fromLatin1(rule.message);
    return QStringLiteral("Connection Error: ") + error;
}

}  // namespace zelk::app
