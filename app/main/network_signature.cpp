#include "app/main/network_signature.h"

#include <algorithm>

#include <QNetworkInterface>

namespace zelk::app {

std::optional<QString> networkSignature(const QList<NetworkInterfaceInfo>& interfaces) {
    QStringList addresses;
    for (const NetworkInterfaceInfo& iface : interfaces) {
        const QString name = iface.name.toLower();
        if (name.contains(QLatin1String("zelkvpn")) || name.contains(QLatin1String("outline"))) continue;
        for (const QString& address : iface.addresses) {
            const QString trimmed = address.trimmed();
            if (!trimmed.isEmpty()) addresses.append(trimmed);
        }
    }
    if (addresses.isEmpty()) return std::nullopt;
    std::sort(addresses.begin(), addresses.end());
    return addresses.join(u'|');
}

std::optional<QList<NetworkInterfaceInfo>> listNetworkInterfaces() {
    const QList<QNetworkInterface> all = QNetworkInterface::allInterfaces();
    QList<NetworkInterfaceInfo> out;
    for (const QNetworkInterface& iface : all) {
        if (!iface.isValid()) continue;
        NetworkInterfaceInfo info;
        // Windows names adapters by a GUID; the name users and netsh see is the friendly one.
        info.name = iface.humanReadableName();
        for (const QNetworkAddressEntry& entry : iface.addressEntries()) {
            const QHostAddress ip = entry.ip();
            if (ip.isLoopback() || ip.isLinkLocal()) continue;
            QHostAddress plain = ip;
            plain.setScopeId(QString());
            info.addresses.append(plain.toString());
        }
        out.append(info);
    }
    return out;
}

}  // namespace zelk::app
