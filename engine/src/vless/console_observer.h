#pragma once
// The engine's console trace of a connect: the REALITY handshake's step banners ("[1/6]" ..
// "[6/6]") and the VLESS request header's structure, on the host process's standard output.
// The words of every line live here, so the protocol code only reports its steps.

#include <memory>

#include "engine/src/vless/connect_observer.h"

namespace zelk::engine::vless {

class ConsoleConnectObserver final : public ConnectObserver {
public:
    void handshake_started() override;
    void building_client_hello() override;
    void client_hello_sent(size_t body_length) override;
    void waiting_for_server_hello() override;
    void server_hello_parsed(const reality::ServerHelloSeen& seen) override;
    void handshake_keys_derived() override;
    void server_record(uint8_t type, size_t length) override;
    void server_verified(size_t records, size_t bytes) override;
    void sending_client_finished() override;
    void client_finished_sent() override;
    void handshake_completed(std::chrono::milliseconds elapsed) override;

    void request_built(const Bytes& header, const std::string& host, uint16_t port, bool encrypted) override;
    void header_write_timed_out() override;
    void header_write_failed(std::string_view message) override;
    void header_sent(size_t bytes, bool encrypted) override;
    void connect_completed(const std::string& host, uint16_t port, bool encrypted) override;
};

// The observer a program installs to trace connects on its console.
std::shared_ptr<ConnectObserver> console_connect_observer();

}  // namespace zelk::engine::vless
