// zelk_vpn.exe: the desktop runner that hosts the app.

#include <memory>
#include <utility>

#include "app/main/app_main.h"
#include "common/guard/redirection_trust.h"
#include "common/guard/steering_variables.h"
#include "runner/runner.h"

int main(int argc, char** argv) {
    zelk::guard::enableRedirectionTrust();
    zelk::guard::dropSteeringVariables();
    return zelk::runner::runMain(argc, argv, [](std::shared_ptr<zelk::app::MethodChannel> trayChannel) {
        return zelk::app::appMain(std::move(trayChannel));
    });
}
