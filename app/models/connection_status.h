#pragma once
// The connection's phase, stage and texts as the connectivity supervisor publishes them and the
// screens show them.

#include <optional>

#include <QDateTime>
#include <QMetaType>
#include <QString>

namespace zelk::app {

enum class ConnectionPhase { disconnected, connecting, connected, reconnecting, disconnecting, blocked, error };

enum class ConnectionStage {
    none,
    startingEngine,
    creatingTunnel,
    applyingRoutes,
    applyingFirewall,
    applyingDns,
    verifyingConnectivity,
};

// "ConnectionPhase.connected", "ConnectionStage.applyingDns".
QString toString(ConnectionPhase phase);
QString toString(ConnectionStage stage);

// The named arguments of a status; a null timestamp means "now".
struct ConnectionStatusFields {
    ConnectionStage stage = ConnectionStage::none;
    std::optional<QString> detail;
    std::optional<QString> error;
    bool recovering = false;
    QDateTime timestamp;
};

class ConnectionStatus {
public:
    using Fields = ConnectionStatusFields;

    explicit ConnectionStatus(ConnectionPhase phase, Fields fields = {});

    ConnectionPhase phase() const { return _phase; }
    ConnectionStage stage() const { return _stage; }
    const std::optional<QString>& detail() const { return _detail; }
    const std::optional<QString>& error() const { return _error; }
    const QDateTime& timestamp() const { return _timestamp; }
    bool recovering() const { return _recovering; }

    // The same status with this detail and stage (and phase, when given), keeping error and
    // recovering, stamped with `timestamp` (null: now).
    ConnectionStatus copyWith(QString detail, ConnectionStage stage, std::optional<ConnectionPhase> phase = {},
                              QDateTime timestamp = {}) const;

    // The status line: fixed per phase, the stage text while connecting.
    QString displayText() const;
    QString stageText() const;

private:
    ConnectionPhase _phase;
    ConnectionStage _stage;
    std::optional<QString> _detail;
    std::optional<QString> _error;
    QDateTime _timestamp;
    bool _recovering;
};

}  // namespace zelk::app

Q_DECLARE_METATYPE(zelk::app::ConnectionStatus)
