/*
 * Builds the bytes of a VLESS request header and renders bytes for logs. The header is version 0,
 * the 16-byte user id, an addons length byte and the addons, the command byte, the big-endian
 * port, then the destination from encode_address. Also provided: a name for each connection state
 * and a hex dump with an offset column and a printable-ASCII column.
 */
#include "engine/src/vless/request_header.h"

#include <cstdio>

namespace zelk::engine::vless {

const char* connection_state_name(ConnectionState state) {
    switch (state) {
    case ConnectionState::Initial: return "Initial";
    case ConnectionState::Handshaking: return "Handshaking";
    case ConnectionState::WaitingResponse: return "WaitingResponse";
    case ConnectionState::Connected: return "Connected";
    case ConnectionState::Transferring: return "Transferring";
    case ConnectionState::Closing: return "Closing";
    case ConnectionState::Closed: return "Closed";
    case ConnectionState::Error: return "Error";
    }
    // Reached only for a value outside the listed enumerators.
    return "Error";
}

Bytes encode_address(const VlessAddress& address) {
    Bytes out;
    // Variant index 0 is IPv4 (type 1, four bytes), 1 a domain (type 2, length byte, name bytes),
    // 2 IPv6 (type 3, sixteen bytes).
    if (const auto* v4 = std::get_if<0>(&address.value)) {
        out.push_back(1);
        for (uint8_t b : *v4) out.push_back(b);
    } else if (const auto* name = std::get_if<1>(&address.value)) {
        out.push_back(2);
        out.push_back(static_cast<uint8_t>(name->size()));
        for (char c : *name) out.push_back(static_cast<uint8_t>(c));
    } else {
        const auto& v6 = std::get<2>(address.value);
        out.push_back(3);
        for (uint8_t b : v6) out.push_back(b);
    }
    return out;
}

Bytes build_request_header(const VlessRequest& r) {
    Bytes out;
    // The reserve covers the fixed fields, the addons and a domain of up to 255 bytes, so building
    // does not reallocate in the usual case.
    out.reserve(256);
    out.push_back(0);
    for (uint8_t b : r.user_id) out.push_back(b);
    out.push_back(static_cast<uint8_t>(r.addons.size()));
    if (!r.addons.empty()) out.insert(out.end(), r.addons.begin(), r.addons.end());
    out.push_back(r.command);
    // High byte first: port 443 becomes 0x01 0xBB.
    out.push_back(static_cast<uint8_t>(r.port >> 8));
    out.push_back(static_cast<uint8_t>(r.port));
    for (uint8_t b : encode_address(r.destination)) out.push_back(b);
    return out;
}

std::string hex_dump_text(const Bytes& data, size_t max) {
    std::string out;
    const size_t n = std::min(data.size(), max);
    char buf[32];
    // Example: 20 bytes give two lines, at offsets 0000 and 0010. The second line pads its 12
    // missing bytes with three spaces each, so its text column lines up with the first.
    for (size_t line = 0; line < n; line += 16) {
        std::snprintf(buf, sizeof buf, "    %04zx: ", line);
        out += buf;
        std::string text;
        for (size_t i = line; i < line + 16; ++i) {
            if (i < n) {
                std::snprintf(buf, sizeof buf, "%02x ", data[i]);
                out += buf;
                // Only 0x20..0x7E appear as themselves in the text column; every other byte shows
                // as '.'.
                text += (data[i] >= 0x20 && data[i] <= 0x7E) ? static_cast<char>(data[i]) : '.';
            } else {
                out += "   ";
            }
        }
        out += " |" + text + "|\n";
    }
    // Counts the bytes past max: a 70-byte header dumped with max 64 ends with "... (6 more
    // bytes)".
    if (data.size() > max) out += "    ... (" + std::to_string(data.size() - max) + " more bytes)\n";
    return out;
}

}  // namespace zelk::engine::vless
