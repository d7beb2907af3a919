#pragma once
// What a VLESS connect tells as it goes: the REALITY handshake's steps (when REALITY is
// configured), then the request header's. The client prints nothing itself; the program
// installs the observer that shows the steps (console_observer.h on the engine's console).

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/src/reality/handshake_observer.h"
#include "engine/src/vless/request_header.h"

namespace zelk::engine::vless {

class ConnectObserver : public reality::HandshakeObserver {
public:
    // The request header is built and about to be sent to host:port; encrypted: over REALITY.
    // The header holds the user id: an observer shows none of its bytes 1..16.
    virtual void request_built(const Bytes& header, const std::string& host, uint16_t port, bool encrypted) {
        (void)header;
        (void)host;
        (void)port;
        (void)encrypted;
    }
    virtual void header_write_timed_out() {}
    virtual void header_write_failed(std::string_view message) { (void)message; }
    virtual void header_sent(size_t bytes, bool encrypted) {
        (void)bytes;
        (void)encrypted;
    }
    virtual void connect_completed(const std::string& host, uint16_t port, bool encrypted) {
        (void)host;
        (void)port;
        (void)encrypted;
    }
};

}  // namespace zelk::engine::vless
