#pragma once
// The maker's VPN servers as far as the app's pings reach them: a TCP listener on each preset
// server's address and port that accepts a connection and closes it, as a server that is up
// does for a client that sends nothing. The build's preset list names where they are; the
// development build puts them on loopback ports a user may listen on.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace zelk::cloudsim {

struct PresetEndpoint {
    std::string host;  // a name ("localhost") or an address literal
    uint16_t port = 0;
};

// The host and port of every server in the build's preset list, in list order.
std::vector<PresetEndpoint> builtInPresetEndpoints();

class PresetServers {
public:
    explicit PresetServers(boost::asio::io_context& io);
    ~PresetServers();
    PresetServers(const PresetServers&) = delete;
    PresetServers& operator=(const PresetServers&) = delete;

    // Listens on every address the host resolves to and accepts on the io_context. One line per
    // endpoint for the log: where it answers, or why it cannot (a port another program holds).
    std::string listen(const PresetEndpoint& endpoint);
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace zelk::cloudsim
