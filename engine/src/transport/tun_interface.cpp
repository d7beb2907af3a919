/*
 * Opens, drives and closes the Wintun adapter behind one tunnel run. open creates the adapter and
 * session, runs configure_adapter's netsh steps, and only then publishes a TunDevice in device_
 * and sets open_. open and close hold open_'s exclusive lock for their whole run and take
 * device_'s lock inside it. The packet calls first check is_open under a shared lock on open_,
 * then hold device_'s shared lock, so they never run while a device is being swapped in or out.
 * session_over_ is shared by all calls: the first receive that fails with IoError sets it, and
 * only a later open clears it.
 */
#include "engine/src/transport/tun_interface.h"

#include <cstdio>

#include <boost/asio/this_coro.hpp>

#include "common/proc/command_runner.h"
#include "engine/src/platform/netsh.h"
#include "engine/src/support/blocking.h"
#include "engine/src/support/console.h"
#include "engine/src/support/utf8.h"

namespace zelk::engine {

namespace asio = boost::asio;

namespace {

// Dotted-decimal IPv4, at most 15 characters: four numbers of at most three digits up to 255.
bool is_ipv4(const std::string& text) {
    if (text.empty() || text.size() > 15) return false;
    int parts = 0;
    size_t i = 0;
    while (i <= text.size()) {
        size_t j = i;
        unsigned value = 0;
        while (j < text.size() && text[j] >= '0' && text[j] <= '9') value = value * 10 + unsigned(text[j++] - '0');
        if (j == i || j - i > 3 || value > 255) return false;
        ++parts;
        if (j == text.size()) break;
        if (text[j] != '.') return false;
        i = j + 1;
    }
    return parts == 4;
}

std::string luid_hex_lower(uint64_t luid) {
    // 16 hex digits plus the terminating NUL; "%016llx" zero-pads, so LUID 0x1234 prints as
    // "0000000000001234".
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(luid));
    return buf;
}

std::string optional_text(const std::optional<std::string>& v) {
    if (!v) return "None";
    std::string out = "Some(\"";
    for (char c : *v) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

// Runs one netsh command through the platform's runner without holding a worker thread.
asio::awaitable<Result<proc::CommandOutput>> run_netsh(std::vector<std::string> args, std::chrono::seconds limit) {
    // The arguments are moved into the lambda, so they live as long as the blocking call. The
    // limit is converted to the runner's milliseconds (5 s becomes 5000 ms).
    auto run = [args = std::move(args), limit] {
        return platform::netsh_runner().run("netsh", args, std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    };
    auto running = run_blocking(std::move(run));
    co_return co_await std::move(running);
}

}  // namespace

std::shared_ptr<TunInterface> TunInterface::create(TunConfig settings, std::shared_ptr<Logger> logger) {
    // The name is logged before the interface exists; nothing touches the adapter until open.
    logger->info("Creating TUN interface: " + settings.name);
    return std::make_shared<TunInterface>(std::move(settings), std::move(logger));
}

TunInterface::TunInterface(TunConfig settings, std::shared_ptr<Logger> logger)
    : settings_(std::move(settings)), logger_(std::move(logger)) {}

asio::awaitable<bool> TunInterface::is_open() {
    // A shared lock, so concurrent readers and writers can check at once. It waits while open or
    // close holds the exclusive lock, and so never sees a half-opened interface.
    auto guard = co_await open_->lock.lock_shared();
    co_return open_->value;
}

// A plain atomic load that takes no lock, so it can be polled between packet calls.
bool TunInterface::session_over() { return session_over_.load(); }

asio::awaitable<VpnResult<void>> configure_adapter(std::string address, std::string netmask,
                                                   std::optional<std::string> gateway,
                                                   const std::shared_ptr<Logger>& logger) {
    logger->debug("Configuring Wintun adapter");
    // The empty checks come before is_ipv4 so an empty value gets its own message instead of
    // "Invalid address: ".
    if (address.empty()) co_return VpnError(ErrorKind::InvalidParameter, "Address is empty");
    if (netmask.empty()) co_return VpnError(ErrorKind::InvalidParameter, "Netmask is empty");
    if (!is_ipv4(address)) co_return VpnError(ErrorKind::InvalidParameter, "Invalid address: " + address);
    if (!is_ipv4(netmask)) co_return VpnError(ErrorKind::InvalidParameter, "Invalid netmask: " + netmask);
    print_out("Configuring adapter with IP: " + address + ", Netmask: " + netmask);

    // The adapter is the process-wide stored one, not a parameter: without a stored Wintun state
    // there is nothing to configure, and NotInitialized is returned before any netsh runs.
    auto state = co_await stored_wintun_state();
    if (!state) co_return VpnError(ErrorKind::NotInitialized);
    print_out("Configuring adapter LUID 0x" + luid_hex_lower(state->adapter->luid()) + " with IP: " + address +
              ", Netmask: " + netmask);
    const std::string name = state->adapter_name;

    print_out("Configuring adapter '" + name + "' with IP address...");
    print_out("Spawning netsh command to set IP...");
    std::vector<std::string> address_args = {"interface",    "ip",     "set",   "address",
                                             "name=" + name, "static", address, netmask};
    auto address_run = run_netsh(std::move(address_args), kNetshAddressTimeout);
    auto set_ip = co_await std::move(address_run);
    // A timeout is told apart from other run failures by the error code. The 5 seconds in the text
    // matches kNetshAddressTimeout. None of these branches returns an error; configuration goes on
    // to DNS either way.
    if (!set_ip && set_ip.error().code() == proc::kTimedOut) {
        print_err("\u26a0 netsh command timed out after 5 seconds!");
        print_out("Continuing without IP configuration...");
    } else if (!set_ip) {
        print_err("\u2717 Failed to execute netsh: " + set_ip.error().message());
    } else if (set_ip->exitCode != 0) {
        // The runner hands back standard output and standard error merged, in the order they
        // were written; netsh writes its messages to standard output.
        print_err("\u2717 netsh failed to set IP address!");
        // Stderr is printed empty because the merged output is all shown under Stdout.
        print_err("  Exit code: Some(" + std::to_string(set_ip->exitCode) + ")");
        print_err("  Stderr: ");
        print_err("  Stdout: " + utf8_lossy(set_ip->output));
        print_out("Continuing despite IP configuration failure...");
    } else {
        print_out("\u2713 IP address configured successfully");
        if (!set_ip->output.empty()) print_out("  Output: " + utf8_lossy(set_ip->output));
    }

    // The gateway doubles as the adapter's DNS server. Without a gateway, no DNS command runs.
    if (gateway) {
        print_out("Setting DNS server: " + *gateway);
        std::vector<std::string> dns_args = {"interface", "ip", "set", "dns", "name=" + name, "static", *gateway};
        auto dns_run = run_netsh(std::move(dns_args), kNetshDnsTimeout);
        auto set_dns = co_await std::move(dns_run);
        if (!set_dns && set_dns.error().code() == proc::kTimedOut) {
            print_err("\u26a0 DNS configuration timed out");
        } else if (!set_dns) {
            print_err("Failed to set DNS: " + set_dns.error().message());
        } else if (set_dns->exitCode != 0) {
            print_err("Warning: DNS configuration failed: " + utf8_lossy(set_dns->output));
        } else {
            print_out("\u2713 DNS server configured successfully");
        }
    }

    // Reached on every netsh outcome above, so the stored address is the one requested.
    co_await set_stored_address(address, netmask);
    print_out("Adapter configuration complete: IP=" + address + ", Mask=" + netmask + ", Gateway=" + optional_text(gateway));
    co_return VpnResult<void>{};
}

asio::awaitable<VpnResult<void>> TunInterface::open() {
    // The exclusive lock on open_ is held until open returns. is_open callers and a concurrent
    // close wait for it, and the packet calls never see open_ true before device_ is set.
    auto guard = co_await open_->lock.lock();
    logger_->info("Opening TUN interface");
    logger_->info("Creating Windows Wintun adapter");
    auto created = co_await create_wintun_adapter(settings_.name);
    if (!created) co_return std::move(created).error();
    // The device is built locally and published only after configuration succeeds, so a failed
    // open never leaves a device in device_.
    auto device = std::make_shared<TunDevice>();
    device->settings = settings_;
    device->logger = logger_;
    device->wintun = std::move(*created);
    logger_->debug("Configuring TUN interface");
    auto configured = co_await configure_adapter(settings_.address, settings_.netmask, settings_.gateway, logger_);
    if (!configured) {
        // Nothing of a failed open stays running: the session it started ends here.
        co_await wintun_stop_session_of(device->wintun);
        co_return configured;
    }
    {
        // device_'s lock is taken inside open_'s lock, the same order close uses.
        auto device_guard = co_await device_->lock.lock();
        device_->value = std::move(device);
    }
    open_->value = true;
    // Cleared so that an interface reopened after a failed receive can read again.
    session_over_ = false;
    logger_->info("TUN interface opened successfully");
    co_return VpnResult<void>{};
}

asio::awaitable<void> TunInterface::close() {
    // Held for the whole close, so open and close never interleave.
    auto guard = co_await open_->lock.lock();
    logger_->info("Closing TUN interface");
    std::shared_ptr<TunDevice> device;
    {
        auto device_guard = co_await device_->lock.lock();
        // Moving the device out means readers and writers that take device_'s lock afterwards find
        // it null and report NotRunning. A close without an open finds no device and only clears
        // open_.
        device = std::move(device_->value);
        logger_->debug("Closing platform TUN handle");
        logger_->debug("Closing Wintun session");
        if (device) co_await wintun_stop_session_of(device->wintun);
    }
    // Runs after device_'s lock is released. wait_for_packets waits on its ReadWait outside that
    // lock too.
    if (device && device->read_wait) co_await device->read_wait->close();
    device.reset();
    open_->value = false;
    logger_->info("TUN interface closed");
}

asio::awaitable<std::optional<VpnError>> TunInterface::read_packets(PacketBatch& batch, size_t max_packets) {
    // is_open releases open_'s lock before device_'s shared lock is taken, so close can slip in
    // between. The null device check below covers that case.
    const bool open = co_await is_open();
    if (!open) co_return VpnError(ErrorKind::NotRunning);
    auto guard = co_await device_->lock.lock_shared();
    const auto& device = device_->value;
    // After a receive has failed for good, every call returns NotRunning here without touching the
    // session.
    if (!device || session_over_) co_return VpnError(ErrorKind::NotRunning);
    const auto& session = *device->wintun->session;
    // A batch already holding max_packets, or a max of zero, returns none at once without reading.
    while (batch.size() < max_packets) {
        auto packet = receive_into(session, batch.buffer());
        if (!packet) {
            // exchange(true) lets only the first failing reader stop the session. The first call
            // returns IoError, and later calls stop at the NotRunning check above.
            if (packet.error().kind() == ErrorKind::IoError && !session_over_.exchange(true)) {
                // Wintun gives nothing more on this session (the adapter is going away, or its
                // ring is broken): it is taken out of the stored slot and ends with this
                // interface.
                co_await wintun_stop_session_of(device->wintun);
            }
            co_return std::move(packet).error();
        }
        // The received bytes become a packet of the batch only after receive_into succeeds.
        batch.close_packet();
    }
    co_return std::nullopt;
}

asio::awaitable<void> TunInterface::write_packets(std::span<const std::span<const uint8_t>> packets, WriteOutcome& outcome) {
    const bool open = co_await is_open();
    if (!open) {
        // One NotRunning per packet, so the failures always account for every packet passed in.
        outcome.failures.assign(packets.size(), VpnError(ErrorKind::NotRunning));
        co_return;
    }
    // Without a configured MTU the limit is 1500: a 1501-byte packet fails with "Packet size 1501
    // exceeds MTU 1500".
    const uint64_t limit = settings_.mtu.value_or(1500);
    auto guard = co_await device_->lock.lock_shared();
    const auto& device = device_->value;
    // outcome is added to, never reset, so the caller decides when counts start. The empty and
    // size checks come before the device check, so a malformed packet reports InvalidPacket even
    // with no device.
    for (const auto packet : packets) {
        if (packet.empty()) {
            outcome.failures.emplace_back(ErrorKind::InvalidPacket, "Empty packet");
        } else if (packet.size() > limit) {
            outcome.failures.emplace_back(ErrorKind::InvalidPacket, "Packet size " + std::to_string(packet.size()) +
                                                                        " exceeds MTU " + std::to_string(limit));
        } else if (!device) {
            outcome.failures.emplace_back(ErrorKind::NotRunning);
        } else if (auto sent = send_quietly(*device->wintun->session, packet); !sent) {
            outcome.failures.push_back(std::move(sent).error());
        } else {
            outcome.packets += 1;
            outcome.bytes += packet.size();
        }
    }
}

asio::awaitable<void> TunInterface::wait_for_packets(std::chrono::milliseconds limit) {
    // The ReadWait is created lazily on the first wait, on the calling coroutine's executor, and
    // kept in the device so later waits reuse it. With no device, or after the session ended, the
    // call returns at once.
    std::shared_ptr<ReadWait> wait;
    {
        auto guard = co_await device_->lock.lock_shared();
        const auto& device = device_->value;
        if (device && !session_over_) {
            if (!device->read_wait) {
                auto ex = co_await asio::this_coro::executor;
                device->read_wait = ReadWait::create(ex, device->wintun->session->read_wait_event());
            }
            wait = device->read_wait;
        }
    }
    // The wait runs after device_'s lock is released, so open and close are not held up for up to
    // limit.
    if (wait) co_await wait->wait(limit);
}

}  // namespace zelk::engine
