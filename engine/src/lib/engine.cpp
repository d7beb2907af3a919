#include "engine/src/lib/engine.h"

#include <boost/asio/this_coro.hpp>

#include "engine/src/lib/crash.h"
#include "engine/src/lib/packet_loops.h"
#include "engine/src/support/console.h"

namespace zelk::engine {
namespace {

namespace asio = boost::asio;

// A rule line of the start banners.
constexpr std::string_view kRule = "=================================================================";

// A text in the settings summary: in double quotes, backslash before " and \.
std::string quoted(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string optional_text(const std::optional<std::string>& v) { return v ? "Some(" + quoted(*v) + ")" : "None"; }

std::string optional_number(const std::optional<uint64_t>& v) { return v ? "Some(" + std::to_string(*v) + ")" : "None"; }

std::string text_list(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted(items[i]);
    }
    return out + "]";
}

}  // namespace

VpnResult<std::unique_ptr<VpnEngine>> VpnEngine::create(VpnConfig config) {
    auto logger = std::make_shared<Logger>();
    logger->info("Initializing TarvokVPN engine");
    std::vector<RoutingRule> rules = config.routing_rules;  // deep copy
    auto router = Router::create(std::move(rules), logger);
    if (!router) return std::move(router).error();
    return std::make_unique<VpnEngine>(std::move(config), std::move(logger), std::move(*router));
}

VpnEngine::VpnEngine(VpnConfig config, std::shared_ptr<Logger> logger, std::shared_ptr<Router> router)
    : config_(std::move(config)), logger_(std::move(logger)), router_(std::move(router)) {}

void VpnEngine::print_settings() const {
    const TunConfig& tun = config_.tun;
    print_out("TUN Configuration:");
    print_out("  Name: " + tun.name);
    print_out("  Address: " + tun.address);
    print_out("  Netmask: " + tun.netmask);
    print_out("  Gateway: " + optional_text(tun.gateway));
    print_out("  MTU: " + optional_number(tun.mtu));
    print_out("  DNS: " + text_list(tun.dns));
    print_out("");
    const VlessConfig& vless = config_.vless;
    print_out("VLESS Configuration:");
    print_out("  Server: " + vless.address + ":" + std::to_string(vless.port));
    print_out("  Encryption: " + vless.encryption);
    print_out("  Flow: " + optional_text(vless.flow));
    print_out("");
    if (const auto& reality = config_.reality) {
        // Lengths only: the key and the short id stay off the console.
        print_out("REALITY Configuration:");
        print_out("  SNI: " + reality->server_name);
        print_out("  Fingerprint: " + reality->fingerprint);
        print_out("  Public Key: " + std::to_string(reality->public_key.size()) + " bytes");
        print_out("  Short ID: " + std::to_string(reality->short_id.size()));
        print_out("");
    }
}

asio::awaitable<VpnResult<void>> VpnEngine::start() {
    auto running = co_await running_->lock.lock();
    if (running_->value) co_return VpnError(ErrorKind::AlreadyRunning);

    print_out(kRule);
    print_out("  VPN ENGINE START - DETAILED DIAGNOSTICS");
    print_out(kRule);
    print_out("");
    logger_->info("Starting VPN engine");
    print_settings();

    print_out("[1/4] Initializing TUN interface...");
    logger_->info("Initializing TUN interface");
    if (auto valid = config_.tun.validate(); !valid) co_return valid;
    auto tun = TunInterface::create(config_.tun, logger_);
    print_out("  \u2713 TUN interface structure created");

    print_out("[2/4] Opening TUN interface (creating adapter)...");
    logger_->info("Opening TUN interface");
    auto opened = co_await tun->open();
    if (!opened) {
        print_err("  \u2717 FAILED to open TUN interface!");
        print_err("  Error: " + opened.error().message());
        co_return opened;
    }
    print_out("  \u2713 TUN interface opened successfully");
    print_out("");
    tun_ = tun;

    // A start that fails from here on ends the session it opened: nothing stays open that a
    // stop (which refuses while not running) could no longer close.
    auto close_tun = [this]() -> asio::awaitable<void> {
        if (auto left = std::exchange(tun_, nullptr)) co_await left->close();
    };

    print_out("[3/4] Initializing VLESS+REALITY client...");
    logger_->info("Initializing VLESS+REALITY client");
    auto executor = co_await asio::this_coro::executor;
    auto created = make_server_link(executor, config_.vless, config_.reality, logger_);
    if (!created) {
        print_err("  \u2717 FAILED to initialize VLESS client!");
        print_err("  Error: " + created.error().message());
        co_await close_tun();
        co_return std::move(created).error();
    }
    print_out("  \u2713 VLESS client initialized");
    std::shared_ptr<ServerLink> client = std::move(*created);

    const std::string server = config_.vless.address + ":" + std::to_string(config_.vless.port);
    print_out("[4/4] Connecting to server " + server + "...");
    logger_->info("Connecting to " + server);
    auto connected = co_await client->connect();
    if (!connected) {
        print_err("  \u2717 FAILED to connect to VLESS server!");
        print_err("  Error: " + connected.error().message());
        print_err("");
        print_err("Possible reasons:");
        print_err("  - Server is down or unreachable");
        print_err("  - Wrong server address/port");
        print_err("  - Firewall blocking connection");
        print_err("  - REALITY configuration mismatch");
        print_err("  - Invalid UUID");
        client.reset();
        co_await close_tun();
        co_return connected;
    }
    print_out("  \u2713 Connected to VLESS server successfully");
    print_out("");
    client_ = client;

    print_out("Starting packet forwarding loops...");
    logger_->info("Starting packet forwarding");
    // Each start has a run of its own: its stop ends exactly these loops, and a start that
    // follows at once never leaves them running on closed objects.
    run_ = std::make_shared<RunState>(client->executor());
    spawn_task(client->executor(), outbound_loop(run_, tun_, router_, client, logger_, stats_));
    spawn_task(client->executor(), inbound_loop(run_, client, tun_, logger_, stats_));
    running_->value = true;

    print_out("");
    print_out(kRule);
    print_out("  \u2713 VPN ENGINE STARTED SUCCESSFULLY!");
    print_out(kRule);
    print_out("");
    logger_->info("VPN engine started successfully");
    co_return VpnResult<void>{};
}

asio::awaitable<VpnResult<void>> VpnEngine::stop() {
    auto running = co_await running_->lock.lock();
    if (!running_->value) co_return VpnError(ErrorKind::NotRunning);
    logger_->info("Stopping VPN engine");
    running_->value = false;
    auto run = std::exchange(run_, nullptr);
    if (run) run->request_stop();
    if (auto client = std::exchange(client_, nullptr)) {
        logger_->info("Closing VLESS connection");
        // Ends a receive that waits for the server, so the inbound loop sees the stop.
        co_await client->disconnect();
    }
    if (run) {
        const bool ended = co_await run->wait_ended(kLoopStopLimit);
        if (!ended) logger_->warn("Packet loops did not end within 2 seconds");
    }
    if (auto tun = std::exchange(tun_, nullptr)) {
        logger_->info("Closing TUN interface");
        co_await tun->close();
    }
    logger_->info("VPN engine stopped");
    co_return VpnResult<void>{};
}

asio::awaitable<bool> VpnEngine::is_running() {
    auto guard = co_await running_->lock.lock_shared();
    co_return running_->value;
}

asio::awaitable<EngineStats> VpnEngine::stats() {
    auto guard = co_await stats_->lock.lock_shared();
    co_return stats_->value;
}

}  // namespace zelk::engine
