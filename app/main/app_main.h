#pragma once
// The app's entry point. The runner calls it once with its end of the tray channel and hosts
// the returned widget in its main window for the rest of the run. Until the screens take this
// over, the app shows a placeholder page.

#include <memory>

#include <QWidget>

#include "app/services/engine_ffi_service.h"
#include "app/services/method_channel.h"

namespace zelk::app {

// Probes the engine library; when it loads, sends "initialize" on the tray channel and shows
// the app, otherwise shows the error page (and sends nothing on the channel). The error page's
// "Exit" leaves the runner's event loop with exit code 1, so the runner still ends the core.
std::unique_ptr<QWidget> appMain(std::shared_ptr<MethodChannel> trayChannel);
// The same with a probe of the caller's (the one above uses EngineFfiService::instance()).
std::unique_ptr<QWidget> appMain(std::shared_ptr<MethodChannel> trayChannel, const EngineFfiService& engine);

}  // namespace zelk::app
