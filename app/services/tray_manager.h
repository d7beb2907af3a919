#pragma once
// The app's end of the tray channel "zelk_vpn/tray". The runner owns the notification-area icon
// and its menu; the app owns the connection. This side asks the runner to put the icon up, to
// show the connection state in the menu and to quit, and hands the runner's commands ("onShow",
// "onConnect", "onDisconnect", "onQuit") and the menu's opening ("onMenu") to callbacks the main
// screen fills in.

#include <functional>
#include <memory>

#include <QCoro/QCoroTask>
#include <QObject>

#include "app/services/method_channel.h"

namespace zelk::app {

inline constexpr const char* kTrayChannelName = "zelk_vpn/tray";

class TrayManager : public QObject {
public:
    explicit TrayManager(std::shared_ptr<MethodChannel> channel);
    ~TrayManager() override;

    // Run when the runner reports the matching command; unset ones are skipped.
    std::function<void()> onShow;
    std::function<void()> onConnect;
    std::function<void()> onDisconnect;
    std::function<void()> onQuit;
    // The tray's menu is opening (a right click on the icon), with "Connect" or "Disconnect" as the
    // app last told; the app may tell it anew while the menu is open.
    std::function<void()> onMenu;

    // None of these fails towards its caller: a failure becomes one debug line.
    // Sends "initialize"; only after a success answer does this side handle the runner's calls.
    // True when the icon is up (a desktop without a notification area has none).
    QCoro::Task<bool> initialize();
    // Sends "updateConnectionState" with {"isConnected": connected}.
    QCoro::Task<> updateConnectionState(bool connected);
    // Sends "quitApp"; on success the runner closes its window and the process ends.
    QCoro::Task<> quitApp();

    // The handler of the runner's calls: runs the callback of that name and answers success
    // with null, for every method name.
    MethodResult _handleMethod(const MethodCall& call);

private:
    std::shared_ptr<MethodChannel> _channel;
};

}  // namespace zelk::app
