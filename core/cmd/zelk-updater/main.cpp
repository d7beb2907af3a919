// zelk-updater: installs one signed update over the application folder and starts the app
// again. Wiring only; the run itself is in run.cpp.

#include <curl/curl.h>

#include <cstdio>

#include "build_settings.h"
#include "common/guard/redirection_trust.h"
#include "common/guard/steering_variables.h"
#include "options.h"
#include "platform.h"
#include "processes.h"
#include "run.h"
#include "updater_log.h"

int main(int argc, char** argv) {
    using namespace zelk::updater;
    routeLogLines();
    zelk::guard::enableRedirectionTrust();
    zelk::guard::dropSteeringVariables();
    keepRunningWithoutReader();
    std::vector<std::string> args = commandLineArgs(argc, argv);
    const ParsedOptions parsed = parseOptions(args, argc > 0 ? argv[0] : "zelk-updater.exe");
    if (parsed.outcome != ParsedOptions::Outcome::Run) {
        std::fwrite(parsed.errorText.data(), 1, parsed.errorText.size(), stderr);
        return parsed.exitCode();
    }
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::fputs("zelk-updater: cannot initialise the HTTP client\n", stderr);
        return 1;
    }
    auto processes = systemProcessControl();
    auto elevation = systemElevation();
    RunContext ctx{
        .source = {builtInUpdateHost(), builtInPublicKey()},
        .processes = *processes,
        .elevation = *elevation,
        .timer = systemTimer(),
        .args = std::move(args),
    };
    const int code = runUpdate(parsed.options, ctx);
    curl_global_cleanup();
    return code;
}
