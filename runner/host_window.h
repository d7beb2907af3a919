#pragma once
// The runner's one top-level window: the 420 x 820 main window, whose close box only hides it,
// or the 560 x 360 frameless update window, which moves by its top band and quits on close. It
// hosts the app's (or the update window's) root widget and owns the tray channel's runner end
// with the tray icon.

#include <memory>

#include <QWidget>

#include "app/services/method_channel.h"
#include "runner/platform.h"
#include "runner/run_mode.h"
#include "runner/tray_icon.h"

namespace zelk::runner {

class HostWindow : public QWidget {
    Q_OBJECT
public:
    HostWindow(const WindowShape& shape, std::shared_ptr<app::MethodChannel> trayChannel,
               std::unique_ptr<TrayBackend> trayBackend);
    ~HostWindow() override;

    // Fills the client area with content (owned from here on).
    void setContent(std::unique_ptr<QWidget> content);
    QWidget* content() const { return _content; }

    // Sizes the window for a screen's work area (device-independent pixels): its shape's size,
    // or smaller with the same proportions when the whole window would not fit. Gives the
    // client size taken.
    QSize fitTo(const QRect& workArea);

    void setQuitOnClose(bool quit) { _quitOnClose = quit; }
    bool quitOnClose() const { return _quitOnClose; }

    void showAndActivate();
    // For a second start: also out of the minimised state.
    void restoreAndActivate();

    TrayIcon* trayIcon() const { return _tray.get(); }

    // The runner's side of "zelk_vpn/tray": exactly one answer per call.
    app::MethodResult handleTrayMethodCall(const app::MethodCall& call);

signals:
    // The window closed for good (quit-on-close was set): the runner ends its loop.
    void closedForGood();
    // The first frame was painted.
    void firstShown();

protected:
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

private:
    WindowShape _shape;
    std::shared_ptr<app::MethodChannel> _channel;
    std::unique_ptr<TrayIcon> _tray;
    QWidget* _content = nullptr;
    bool _frameless = false;
    bool _quitOnClose = false;
    bool _shown = false;
    // While shown: tells the app's animations when the window is fully covered (Windows).
    std::unique_ptr<platform::CoverWatch> _coverWatch;
};

}  // namespace zelk::runner
