// cloudsim: the maker's outside services (web API, update server, address lookups) on loopback
// HTTPS for the Linux build's tests and demos. See --help.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "cloudsim/options.h"
#include "cloudsim/preset_servers.h"
#include "cloudsim/service.h"
#include "cloudsim/tls_server.h"
#include "common/base/strings.h"
#include "common/fs/files.h"

namespace {

using namespace zelk;
using namespace zelk::cloudsim;

// Wall-clock seconds since the epoch; passed to the service as its clock.
int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A null JSON stands for "no file given"; a file must parse to a JSON array.
Result<json::Json> loadNotifications(const Options& o) {
    if (!o.notificationsFile) return json::Json();
    auto text = fs::readFile(*o.notificationsFile);
    if (!text) return Error::wrap("--notifications", text.error());
    auto list = json::parse(*text);
    if (!list || !list->is_array()) return Error("--notifications: " + *o.notificationsFile + " is not a JSON array");
    return std::move(*list);
}

// Returns 2 for a bad notifications file or saved state, and 1 when the listener cannot be opened.
// The service is built after listen so it gets the bound port, which is needed when port 0 lets
// the system pick one.
int run(const Options& options) {
    auto notifications = loadNotifications(options);
    if (!notifications) {
        std::fprintf(stderr, "cloudsim: %s\n", notifications.error().message().c_str());
        return 2;
    }
    boost::asio::io_context io;
    TlsServer server(io);
    if (auto st = server.listen(options.certFile, options.keyFile, options.port); !st) {
        std::fprintf(stderr, "cloudsim: %s\n", st.error().message().c_str());
        return 1;
    }
    CloudService service(options, server.port(), std::move(*notifications), nowSeconds, randomToken);
    if (auto st = service.loadState(); !st) {
        std::fprintf(stderr, "cloudsim: %s\n", st.error().message().c_str());
        return 2;
    }
    server.start([&service](const Request& r) { return service.handle(r); });
    // Up before the "listening" line, which is what a caller waits for.
    PresetServers presets(io);
    if (options.presetServers) {
        for (const PresetEndpoint& endpoint : builtInPresetEndpoints()) {
            std::printf("cloudsim: %s\n", presets.listen(endpoint).c_str());
        }
    }

    // Stopping both listeners and then the io_context makes io.run return, so run ends with 0.
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) {
        server.stop();
        presets.stop();
        io.stop();
    });
    if (!options.updateKey) std::fprintf(stderr, "cloudsim: no --update-key: update.json.sig answers 404\n");
    // Flushed at once because a caller reading stdout through a pipe waits for this line.
    std::printf("cloudsim: listening on https://localhost:%u\n", unsigned(server.port()));
    std::fflush(stdout);
    io.run();
    return 0;
}

}  // namespace

// Build-time macros supply the default port, certificate and key. --help prints the usage text
// with these defaults and exits 0, a command-line error exits 2, and an exception escaping run is
// printed and exits 1.
int main(int argc, char** argv) {
    Options defaults;
    defaults.port = ZELK_CLOUDSIM_PORT;
    defaults.certFile = ZELK_CLOUDSIM_CERT;
    defaults.keyFile = ZELK_CLOUDSIM_KEY;
    const auto cl = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), defaults);
    if (!cl) {
        std::fprintf(stderr, "cloudsim: %s\n", cl.error().message().c_str());
        return 2;
    }
    if (cl->help) {
        std::fputs(helpText(defaults).c_str(), stdout);
        return 0;
    }
    try {
        return run(cl->options);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "cloudsim: %s\n", e.what());
        return 1;
    }
}
