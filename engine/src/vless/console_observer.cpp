/*
 * Turns each step reported by a VLESS connect into fixed console lines through print_out. The
 * handshake callbacks print the numbered banners [1/6] to [6/6]: handshake_keys_derived also
 * prints step 4's banner, and handshake_completed prints step 6's. request_built decodes the
 * request header at fixed offsets and prints a 64-byte hex dump with the user id bytes masked. The
 * observer keeps no state, so each callback prints on its own, in whatever order the connect calls
 * them.
 */
#include "engine/src/vless/console_observer.h"

#include <algorithm>

#include "engine/src/reality/bytes.h"
#include "engine/src/support/console.h"

namespace zelk::engine::vless {
namespace {

using reality::hex2;
using reality::hex4;

// The 65-character line of '=' that frames each banner.
const std::string kRule(65, '=');
// The user id is never shown, not even in part.
constexpr const char* kMaskedUuid = "********-****-****-****-************";

// The header with the user id bytes masked, for the dump.
Bytes masked_header(Bytes header) {
    // The header is taken by value, so only this copy is changed. Bytes 1..16 (the user id after
    // the version byte) become '*' (0x2A), which shows as "2a" in the hex column and '*' in the
    // text column. The header must hold at least 17 bytes.
    std::fill(header.begin() + 1, header.begin() + 17, static_cast<uint8_t>('*'));
    return header;
}

// Each line of a multi-line text (every line ends with a line feed) as a console line.
void print_lines(std::string_view text) {
    // Trace of "a\nb\n": prints "a", then "b", then stops on the empty rest, so no blank line
    // follows. Text without a final line feed has its last piece printed and then breaks on npos.
    while (!text.empty()) {
        const size_t end = text.find('\n');
        print_out(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

void ConsoleConnectObserver::handshake_started() {
    print_out(kRule);
    print_out("  REALITY TLS 1.3 HANDSHAKE - DETAILED LOG");
    print_out(kRule);
    print_out("");
}

void ConsoleConnectObserver::building_client_hello() { print_out("[1/6] Building ClientHello with x25519 key share..."); }

void ConsoleConnectObserver::client_hello_sent(size_t body_length) {
    print_out("  \u2713 ClientHello sent (" + std::to_string(body_length) + " bytes)");
    // The 32 bytes are fixed text, not measured from the key share that was sent.
    print_out("  Key share (x25519): 32 bytes");
}

void ConsoleConnectObserver::waiting_for_server_hello() { print_out("[2/6] Waiting for ServerHello..."); }

void ConsoleConnectObserver::server_hello_parsed(const reality::ServerHelloSeen& seen) {
    const auto& edges = seen.share_edges;
    print_out("  Legacy version: 0x" + hex4(seen.legacy_version));
    print_out("  Negotiated TLS version: 0x" + hex4(seen.selected_version));
    print_out("  \u2713 ServerHello received and parsed");
    // Only the four bytes of share_edges are shown, as two pairs around "...", never the whole
    // server key share.
    print_out("  Server key share: " + hex2(edges[0]) + hex2(edges[1]) + "..." + hex2(edges[2]) + hex2(edges[3]));
    print_out("  Cipher suite: 0x" + hex4(seen.cipher_suite));
}

void ConsoleConnectObserver::handshake_keys_derived() {
    print_out("[3/6] Computing shared secret and deriving keys...");
    print_out("  \u2713 Shared secret computed (x25519 ECDH)");
    print_out("  \u2713 TLS 1.3 handshake keys derived");
    print_out("[4/6] Verifying server's encrypted handshake messages...");
}

void ConsoleConnectObserver::server_record(uint8_t type, size_t length) {
    // Indented below step 4's banner, one line per record read.
    print_out("    Reading record: type=0x" + hex2(type) + ", len=" + std::to_string(length));
}

void ConsoleConnectObserver::server_verified(size_t records, size_t bytes) {
    print_out("    Total records consumed: " + std::to_string(records));
    print_out("  \u2713 Server certificate, CertificateVerify and Finished verified (" + std::to_string(bytes) +
              " bytes encrypted data)");
}

void ConsoleConnectObserver::sending_client_finished() { print_out("[5/6] Sending Client Finished..."); }

void ConsoleConnectObserver::client_finished_sent() {
    print_out("  \u2713 ChangeCipherSpec sent");
    print_out("  \u2713 Client Finished sent (encrypted)");
}

void ConsoleConnectObserver::handshake_completed(std::chrono::milliseconds elapsed) {
    print_out("[6/6] Creating encrypted stream with application keys...");
    print_out("  \u2713 Encrypted stream created");
    print_out("");
    print_out(kRule);
    print_out("  \u2713 REALITY HANDSHAKE COMPLETED in " + std::to_string(elapsed.count()) + "ms");
    // Fixed text printed after every completed handshake.
    print_out("  Client Finished sent - server should now accept application data!");
    print_out(kRule);
    print_out("");
}

void ConsoleConnectObserver::request_built(const Bytes& header, const std::string& host, uint16_t port, bool encrypted) {
    print_out(kRule);
    print_out("  VLESS PROTOCOL HANDSHAKE");
    print_out(kRule);
    print_out("");
    print_out("VLESS Request Header (XRay-core compatible format):");
    // Fields are read at fixed offsets. Offsets 18 onward hold only when header[17] is zero (no
    // addons) and the address is a domain, as the fixed Command and Address Type lines assume.
    print_out("  Version: 0x" + hex2(header[0]) + " (VLESS v0)");
    print_out(std::string("  UUID: ") + kMaskedUuid);
    print_out("  Addon Length: 0x" + hex2(header[17]) + " (no addons)");
    print_out("  Command: 0x01 (TCP)");
    print_out("  Destination: " + host + ":" + std::to_string(port));
    print_out("  Address Type: 0x02 (Domain)");
    print_out("");
    print_out("VLESS Header Hex Dump (plaintext before encryption):");
    print_out("  Total size: " + std::to_string(header.size()) + " bytes");
    // At most 64 bytes are dumped; hex_dump_text appends how many more bytes a longer header has.
    print_lines(hex_dump_text(masked_header(header), 64));
    print_out("");
    print_out("Header Structure Verification:");
    print_out("  [0]     Version:      0x" + hex2(header[0]));
    print_out("  [1-16]  UUID:         (masked)");
    print_out("  [17]    Addon Len:    0x" + hex2(header[17]));
    print_out("  [18]    Command:      0x" + hex2(header[18]));
    // The port bytes are shown next to the decimal: port 443 prints "0x01bb (443)".
    print_out("  [19-20] Port:         0x" + hex2(header[19]) + hex2(header[20]) + " (" + std::to_string(port) + ")");
    print_out("  [21]    Addr Type:    0x" + hex2(header[21]));
    const size_t name_length = header[22];
    print_out("  [22]    Domain Len:   0x" + hex2(header[22]) + " (" + std::to_string(name_length) + ")");
    // The domain ends at 22 + its length byte: for "example.com" (11 bytes) header[22] is 0x0b and
    // the range prints as [23-33].
    print_out("  [23-" + std::to_string(22 + name_length) + "] Domain:       \"" + host + "\"");
    print_out("");
    print_out("Sending VLESS header through encrypted channel...");
    print_out(encrypted ? "  Mode: REALITY (TLS 1.3 AEAD encrypted)" : "  Mode: Plain TCP (no encryption)");
}

void ConsoleConnectObserver::header_write_timed_out() { print_out("  \u2717 Header write timeout"); }

void ConsoleConnectObserver::header_write_failed(std::string_view message) {
    print_out("  \u2717 Failed to send header: " + std::string(message));
}

void ConsoleConnectObserver::header_sent(size_t bytes, bool encrypted) {
    // Only the encrypted path reports a byte count.
    if (encrypted) {
        print_out("  \u2713 Header sent successfully (" + std::to_string(bytes) + " bytes written)");
    } else {
        print_out("  \u2713 Header sent successfully");
    }
}

void ConsoleConnectObserver::connect_completed(const std::string& host, uint16_t port, bool encrypted) {
    print_out("");
    print_out("VLESS protocol: the response header is read with the first data from the server");
    print_out("");
    print_out(kRule);
    print_out("  \u2713 VLESS HANDSHAKE COMPLETE");
    print_out(encrypted ? "  Mode: REALITY (TLS 1.3 AEAD encrypted)" : "  Mode: Plain TCP");
    print_out("  Connection to " + host + ":" + std::to_string(port) + " established via VLESS proxy");
    print_out("  Ready for bidirectional data streaming!");
    print_out(kRule);
    print_out("");
}

// Returned as the base type, so callers install it wherever a ConnectObserver is taken.
std::shared_ptr<ConnectObserver> console_connect_observer() { return std::make_shared<ConsoleConnectObserver>(); }

}  // namespace zelk::engine::vless
