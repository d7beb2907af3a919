#pragma once
// Leftover network changes of the product are undone while no connection needs them: once at
// start-up, and whenever the machine's own addresses change (checked every 15 s). Only what the
// product changed goes: its firewall rules (but the kill switch's block, which is the core's
// alone), and the DNS servers and DNS-over-HTTPS registrations the core's network journal says it
// set (network_journal.h); a user's own settings stay. Both leave the network alone unless the
// core answers that it holds nothing ("disconnected" or "failed", without a hold of its kill
// switch), and while the main screen has a connection under way or up.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QTimer>

#include "app/main/network_signature.h"

namespace zelk::app {

class CoreApiService;
class NetworkProtectionService;

struct NetworkWatchdogOptions {
    std::chrono::milliseconds interval{std::chrono::seconds(15)};
    // The machine's interfaces; none when they cannot be read.
    std::function<std::optional<QList<NetworkInterfaceInfo>>()> listInterfaces = listNetworkInterfaces;
    // True while the main screen's toggle is busy or its connection is connecting, up or
    // recovering.
    std::function<bool()> connectionActive;
    // The core's network journal; empty: networkJournalPath().
    std::filesystem::path journalPath;
};

class NetworkWatchdog : public QObject {
    Q_OBJECT
public:
    NetworkWatchdog(CoreApiService& core, NetworkProtectionService& protection, NetworkWatchdogOptions options = {},
                    QObject* parent = nullptr);

    // The start-up clean-up: runs only when the core answers that it holds nothing.
    QCoro::Task<> ensureCleanNetwork();
    // Stores the current signature and starts the periodic check once; a second call only
    // refreshes the stored signature.
    void start();
    // One periodic check (the timer runs it without waiting for the one before).
    QCoro::Task<> tick();

    std::optional<QString> lastSignature() const { return _lastSignature; }
    bool running() const { return _timer != nullptr; }
    // Clean-ups run so far.
    int cleanups() const { return _cleanups; }

private:
    bool _connectionActive() const;
    QCoro::Task<> _restore();

    CoreApiService& _core;
    NetworkProtectionService& _protection;
    NetworkWatchdogOptions _options;
    std::optional<QString> _lastSignature;
    std::unique_ptr<QTimer> _timer;
    int _cleanups = 0;
};

}  // namespace zelk::app
