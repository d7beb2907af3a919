#include "app/screens/home/connection_errors.h"

#include <initializer_list>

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

}  // namespace

QString parseErrorMessage(const QString& error) {
    for (const Rule& rule : kRules)
        for (const char* fragment : rule.fragments)
            if (error.contains(QLatin1String(fragment), Qt::CaseSensitive)) return QString::fromLatin1(rule.message);
    return QStringLiteral("Connection Error: ") + error;
}

}  // namespace zelk::app
