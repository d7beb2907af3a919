#include "app/models/connection_status.h"

#include <utility>

namespace zelk::app {

QString toString(ConnectionPhase phase) {
    switch (phase) {
    case ConnectionPhase::disconnected: return QStringLiteral("ConnectionPhase.disconnected");
    case ConnectionPhase::connecting: return QStringLiteral("ConnectionPhase.connecting");
    case ConnectionPhase::connected: return QStringLiteral("ConnectionPhase.connected");
    case ConnectionPhase::reconnecting: return QStringLiteral("ConnectionPhase.reconnecting");
    case ConnectionPhase::disconnecting: return QStringLiteral("ConnectionPhase.disconnecting");
    case ConnectionPhase::blocked: return QStringLiteral("ConnectionPhase.blocked");
    case ConnectionPhase::error: return QStringLiteral("ConnectionPhase.error");
    }
    return {};
}

QString toString(ConnectionStage stage) {
    switch (stage) {
    case ConnectionStage::none: return QStringLiteral("ConnectionStage.none");
    case ConnectionStage::startingEngine: return QStringLiteral("ConnectionStage.startingEngine");
    case ConnectionStage::creatingTunnel: return QStringLiteral("ConnectionStage.creatingTunnel");
    case ConnectionStage::applyingRoutes: return QStringLiteral("ConnectionStage.applyingRoutes");
    case ConnectionStage::applyingFirewall: return QStringLiteral("ConnectionStage.applyingFirewall");
    case ConnectionStage::applyingDns: return QStringLiteral("ConnectionStage.applyingDns");
    case ConnectionStage::verifyingConnectivity: return QStringLiteral("ConnectionStage.verifyingConnectivity");
    }
    return {};
}

ConnectionStatus::ConnectionStatus(ConnectionPhase phase, Fields fields)
    : _phase(phase),
      _stage(fields.stage),
      _detail(std::move(fields.detail)),
      _error(std::move(fields.error)),
      _timestamp(fields.timestamp.isNull() ? QDateTime::currentDateTime() : std::move(fields.timestamp)),
      _recovering(fields.recovering) {}

ConnectionStatus ConnectionStatus::copyWith(QString detail, ConnectionStage stage, std::optional<ConnectionPhase> phase,
                                            QDateTime timestamp) const {
    return ConnectionStatus(phase.value_or(_phase), {.stage = stage,
                                                     .detail = std::move(detail),
                                                     .error = _error,
                                                     .recovering = _recovering,
                                                     .timestamp = std::move(timestamp)});
}

QString ConnectionStatus::displayText() const {
    switch (_phase) {
    case ConnectionPhase::blocked: return QStringLiteral("Connection blocked");
    case ConnectionPhase::error: return QStringLiteral("Connection error");
    case ConnectionPhase::connected: return QStringLiteral("Connected");
    case ConnectionPhase::disconnected: return QStringLiteral("Disconnected");
    case ConnectionPhase::reconnecting: return QStringLiteral("Reconnecting...");
    case ConnectionPhase::disconnecting: return QStringLiteral("Disconnecting...");
    case ConnectionPhase::connecting: return stageText();
    }
    return {};
}

QString ConnectionStatus::stageText() const {
    switch (_stage) {
    case ConnectionStage::none: return QStringLiteral("Connecting...");
    case ConnectionStage::startingEngine: return QStringLiteral("Starting engine...");
    case ConnectionStage::creatingTunnel: return QStringLiteral("Creating tunnel...");
    case ConnectionStage::applyingRoutes: return QStringLiteral("Applying routes...");
    case ConnectionStage::applyingFirewall: return QStringLiteral("Applying firewall rules...");
    case ConnectionStage::applyingDns: return QStringLiteral("Applying DNS protection...");
    case ConnectionStage::verifyingConnectivity: return QStringLiteral("Verifying connectivity...");
    }
    return {};
}

}  // namespace zelk::app
