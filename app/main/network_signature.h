#pragma once
// The network watchdog's signature: one text that changes when the machine's own addresses do,
// while the tunnel's adapter and other VPN adapters are left out.

#include <optional>

#include <QList>
#include <QString>
#include <QStringList>

namespace zelk::app {

struct NetworkInterfaceInfo {
    QString name;
    // Addresses as text; loopback and link-local ones are left out by whoever lists them.
    QStringList addresses;
};

// The addresses of every interface whose lower-cased name holds neither "zelkvpn" nor
// "outline", trimmed, empty ones dropped, sorted and joined with "|"; none when no address
// remains.
std::optional<QString> networkSignature(const QList<NetworkInterfaceInfo>& interfaces);

// The computer's interfaces that are up, without loopback and link-local addresses; none when
// the list cannot be read.
std::optional<QList<NetworkInterfaceInfo>> listNetworkInterfaces();

}  // namespace zelk::app
