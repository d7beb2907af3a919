/*
 * Plays the preset VPN servers for the app's reachability pings. builtInPresetEndpoints takes host
 * and port from the build's seed profiles, and PresetServers::listen resolves a host, opens one
 * acceptor per distinct resolved address and starts a detached acceptLoop coroutine for it on the
 * shared io_context. Each loop accepts a connection and closes it at once. The acceptors are kept
 * in Impl so stop(), also run by the destructor, can close them, which ends every loop. Impl holds
 * the io_context by reference, so it must outlive the object.
 */
#include "cloudsim/preset_servers.h"

#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/profile/profile.h"
#include "core/seed/servers.h"

namespace zelk::cloudsim {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// as_tuple hands async_accept's error back next to the socket instead of throwing, so one failed
// accept does not end the loop.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

asio::awaitable<void> acceptLoop(std::shared_ptr<tcp::acceptor> acceptor) {
    while (acceptor->is_open()) {
        auto [ec, socket] = co_await acceptor->async_accept(kTuple);
        // Once stop() has closed the acceptor, the accept that just finished ends the coroutine
        // whatever its result.
        if (!acceptor->is_open()) co_return;
        // Out of descriptors or a peer that gave up before the accept: the next one may do.
        if (ec) continue;
        // The socket is closed without reading or writing, which the client sees as end of stream;
        // close errors are dropped.
        boost::system::error_code ignored;
        socket.close(ignored);
    }
}

}  // namespace

std::vector<PresetEndpoint> builtInPresetEndpoints() {
    std::vector<PresetEndpoint> out;
    for (const profile::Profile& p : seed::seedProfiles()) {
        // Out-of-range ports are skipped before the cast, so a value such as 70000 is not wrapped
        // to 4464.
        if (p.Server.Address.empty() || p.Server.Port <= 0 || p.Server.Port > 65535) continue;
        out.push_back({p.Server.Address, static_cast<uint16_t>(p.Server.Port)});
    }
    return out;
}

struct PresetServers::Impl {
    explicit Impl(asio::io_context& i) : io(i) {}
    asio::io_context& io;
    std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
};

PresetServers::PresetServers(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}

PresetServers::~PresetServers() { stop(); }

std::string PresetServers::listen(const PresetEndpoint& endpoint) {
    const std::string name = endpoint.host + ":" + std::to_string(endpoint.port);
    boost::system::error_code ec;
    tcp::resolver resolver(impl_->io);
    const auto found = resolver.resolve(endpoint.host, std::to_string(endpoint.port), tcp::resolver::numeric_service, ec);
    if (ec) return "preset server " + name + ": " + ec.message() + "; its pings fail";
    std::string answering;
    std::string failures;
    std::set<tcp::endpoint> seen;
    for (const auto& entry : found) {
        const tcp::endpoint at = entry.endpoint();
        // A resolver may list the same address more than once; binding it a second time would find
        // the port taken, so repeats are skipped.
        if (!seen.insert(at).second) continue;
        auto acceptor = std::make_shared<tcp::acceptor>(impl_->io);
        const auto fail = [&](const char* step) {
            failures += "; " + at.address().to_string() + ": " + step + ": " + ec.message();
        };
        if (acceptor->open(at.protocol(), ec); ec) {
            fail("open");
            continue;
        }
        acceptor->set_option(asio::socket_base::reuse_address(true), ec);
        // Keeping an IPv6 acceptor to IPv6 leaves IPv4 traffic to the acceptor of the host's IPv4
        // entry on the same port.
        if (at.address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
        if (acceptor->bind(at, ec); ec) {
            fail("bind");
            continue;
        }
        if (acceptor->listen(asio::socket_base::max_listen_connections, ec); ec) {
            fail("listen");
            continue;
        }
        asio::co_spawn(impl_->io, acceptLoop(acceptor), asio::detached);
        answering += (answering.empty() ? "" : ", ") + at.address().to_string();
        impl_->acceptors.push_back(std::move(acceptor));
    }
    if (answering.empty()) return "preset server " + name + ": cannot listen" + failures + "; its pings fail";
    return "preset server " + name + " answers on " + answering + failures;
}

void PresetServers::stop() {
    for (auto& a : impl_->acceptors) {
        boost::system::error_code ignored;
        a->close(ignored);
    }
}

}  // namespace zelk::cloudsim
