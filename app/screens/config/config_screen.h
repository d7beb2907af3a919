#pragma once
// The configuration screen's page: importing a server from a share link, the protection and
// start-with-Windows switches, the tunnel DNS choice under "Advanced", the security status and
// the manual update check. It draws its controller's state after every change and shows the
// messages and dialogs the controller asks for. Closed with true after an import.

#include <functional>
#include <memory>

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include "app/components/frosted_dialog.h"
#include "app/models/message_kind.h"
#include "app/services/update_service.h"

class QLabel;
class QPushButton;
class QScrollArea;

namespace zelk::app {

class AutostartManager;
class ConfigController;
class CoreApiService;

namespace ui {
class AppBar;
class ToggleSwitch;
}  // namespace ui

namespace config_ui {
class DropdownField;
class ExpansionSection;
class TextField;
}  // namespace config_ui

class ConfigScreen : public QWidget {
    Q_OBJECT
public:
    // Starts loading the switches' values at once. The services are the controller's
    // (ConfigController).
    ConfigScreen(CoreApiService& core, AutostartManager& autostart, std::shared_ptr<UpdateService> updates,
                 std::function<QCoro::Task<>()> quitForUpdate, QWidget* parent = nullptr);

    ConfigController& controller() const { return *_controller; }
    QScrollArea* scrollArea() const { return _scroll; }

private:
    void _render();
    void _showError(const QString& message);
    void _showMessage(const QString& text, MessageKind kind);
    void _showUpdateDialog(const UpdateInfo& update);
    void _showUpdatingIndicator();
    void _close(bool result);

    ConfigController* _controller;
    QScrollArea* _scroll;
    config_ui::TextField* _link;
    QPushButton* _import;
    QPushButton* _checkUpdates;
    ui::ToggleSwitch* _killSwitch;
    ui::ToggleSwitch* _dnsProtection;
    ui::ToggleSwitch* _autostart;
    config_ui::ExpansionSection* _advanced;
    config_ui::DropdownField* _dns;
    QWidget* _customDnsGroup;
    config_ui::TextField* _customDns;
    QPushButton* _applyDns;
    QLabel* _statusKillSwitch;
    QLabel* _statusDnsProtection;
    QLabel* _statusDnsServers;
    QPushButton* _save;
    // The updating indicator while a hand-over runs.
    QPointer<ui::DialogRoute> _updating;
};

}  // namespace zelk::app
