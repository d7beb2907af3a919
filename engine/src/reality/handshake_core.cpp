#include "engine/src/reality/handshake_core.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace zelk::engine::reality {
namespace {

constexpr uint8_t kServerHello = 2;
constexpr uint8_t kEncryptedExtensions = 8;
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kCertificateVerify = 15;
constexpr uint8_t kFinished = 20;

constexpr uint16_t kExtSupportedVersions = 0x002B;
constexpr uint16_t kExtKeyShare = 0x0033;
constexpr uint16_t kGroupX25519 = 0x001D;
constexpr uint16_t kTls13 = 0x0304;

// SHA-256 of "HelloRetryRequest" (RFC 8446 §4.1.3): the random of a HelloRetryRequest.
constexpr std::array<uint8_t, 32> kHelloRetryRandom = {0xCF, 0x21, 0xAD, 0x74, 0xE5, 0x9A, 0x61, 0x11, 0xBE, 0x1D, 0x8C,
                                                       0x02, 0x1E, 0x65, 0xB8, 0x91, 0xC2, 0xA2, 0x11, 0x16, 0x7A, 0xBB,
                                                       0x8C, 0x5E, 0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C};
constexpr std::array<uint8_t, 8> kDowngradeTls12 = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x01};
constexpr std::array<uint8_t, 8> kDowngradeTls11 = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, 0x00};

Error alert_failure(ByteView payload) {
    const uint8_t level = payload.size() > 0 ? payload[0] : 0;
    const uint8_t desc = payload.size() > 1 ? payload[1] : 0;
    return Error("TLS Alert during handshake: level=" + std::to_string(level) + ", desc=" + std::to_string(desc) + " (" +
                 alert_description_name(desc) + ")");
}

}  // namespace

Bytes certificate_verify_content(ByteView transcript_hash) {
    constexpr std::string_view kContext = "TLS 1.3, server CertificateVerify";
    // 64 spaces, the context, a zero, the hash. Sized up front: appended to, the vector's growth
    // reads to g++ 12 at -O3 as a write past its end, and the Windows release build fails on it.
    Bytes content(64 + kContext.size() + 1 + transcript_hash.size(), 0x20);
    auto at = std::copy(kContext.begin(), kContext.end(), content.begin() + 64);
    *at++ = 0;
    std::copy(transcript_hash.begin(), transcript_hash.end(), at);
    return content;
}

const char* alert_description_name(uint8_t d) {
    switch (d) {
    case 0: return "close_notify";
    case 10: return "unexpected_message";
    case 20: return "bad_record_mac";
    case 21: return "decryption_failed";
    case 22: return "record_overflow";
    case 30: return "decompression_failure";
    case 40: return "handshake_failure";
    case 42: return "bad_certificate";
    case 43: return "unsupported_certificate";
    case 44: return "certificate_revoked";
    case 45: return "certificate_expired";
    case 46: return "certificate_unknown";
    case 47: return "illegal_parameter";
    case 48: return "unknown_ca";
    case 49: return "access_denied";
    case 50: return "decode_error";
    case 51: return "decrypt_error";
    case 60: return "export_restriction";
    case 70: return "protocol_version";
    case 71: return "insufficient_security";
    case 80: return "internal_error";
    case 86: return "inappropriate_fallback";
    case 90: return "user_canceled";
    case 100: return "no_renegotiation";
    case 109: return "missing_extension";
    case 110: return "unsupported_extension";
    case 112: return "unrecognized_name";
    case 113: return "bad_certificate_status_response";
    case 115: return "unknown_psk_identity";
    case 116: return "certificate_required";
    case 120: return "no_application_protocol";
    default: return "unknown";
    }
}

ClientHandshakeCore::ClientHandshakeCore(Bytes client_hello, const crypto::X25519Key& ephemeral_private, ByteView session_id,
                                         std::unique_ptr<ServerCertificateCheck> check)
    : client_hello_(std::move(client_hello)),
      ephemeral_private_(ephemeral_private),
      session_id_(session_id.begin(), session_id.end()),
      check_(std::move(check)) {}

ClientHandshakeCore::~ClientHandshakeCore() { crypto::wipe(ephemeral_private_); }

Status ClientHandshakeCore::on_record(uint8_t content_type, std::span<uint8_t> fragment) {
    if (state_ == State::done) return Error("Record after the handshake ended");
    if (state_ == State::expect_server_hello) return on_server_hello_record(content_type, fragment);
    if (++flight_records_ > kMaxFlightRecords) return Error("Too many records in the server's handshake flight");
    return on_flight_record(content_type, fragment);
}

Status ClientHandshakeCore::on_server_hello_record(uint8_t content_type, ByteView fragment) {
    if (content_type == kContentAlert) {
        return Error("TLS Alert received: level=" + std::to_string(fragment.size() > 0 ? fragment[0] : 0) +
                     ", description=" + std::to_string(fragment.size() > 1 ? fragment[1] : 0));
    }
    if (content_type != kContentHandshake) return Error("Expected Handshake (0x16), got 0x" + hex2(content_type));
    put_bytes(handshake_buffer_, fragment);
    if (handshake_buffer_.size() < 4) return {};
    if (handshake_buffer_[0] != kServerHello)
        return Error("Expected ServerHello, got handshake message " + std::to_string(handshake_buffer_[0]));
    const size_t len = get_u24(&handshake_buffer_[1]);
    if (len > kMaxHandshakeMessage) return Error("Handshake message too large: " + std::to_string(len) + " bytes");
    if (handshake_buffer_.size() < 4 + len) return {};
    // The ServerHello ends the plaintext part: nothing may follow it in the same record, since
    // handshake messages must not span a key change (RFC 8446 §5.1).
    if (handshake_buffer_.size() > 4 + len) return Error("Unexpected data after ServerHello");
    const Bytes message = std::move(handshake_buffer_);
    handshake_buffer_.clear();
    if (auto st = parse_server_hello(ByteView(message).subspan(4)); !st) return st;
    transcript_.emplace(suite_hash(suite_));
    transcript_->update(client_hello_);
    transcript_->update(message);
    if (auto st = start_key_schedule(); !st) return st;
    state_ = State::expect_encrypted_extensions;
    return {};
}

Status ClientHandshakeCore::parse_server_hello(ByteView body) {
    ByteReader r(body);
    uint16_t legacy = 0;
    ByteView random, session;
    if (body.size() < 38 || !r.u16(legacy) || !r.bytes(32, random)) return Error("ServerHello content too short");
    legacy_version_ = legacy;
    if (std::equal(random.begin(), random.end(), kHelloRetryRandom.begin())) {
        return Error("HelloRetryRequest is not supported");
    }
    const ByteView tail = random.subspan(24);
    if (std::equal(tail.begin(), tail.end(), kDowngradeTls12.begin())) {
        warnings_.push_back("TLS 1.3 downgrade to TLS 1.2 detected");
    } else if (std::equal(tail.begin(), tail.end(), kDowngradeTls11.begin())) {
        warnings_.push_back("TLS 1.3 downgrade to TLS 1.1 detected");
    }
    uint16_t suite_code = 0;
    if (!r.vec8(session) || !r.u16(suite_code)) return Error("Incomplete ServerHello");
    uint8_t compression = 0;
    if (!r.u8(compression)) return Error("ServerHello missing compression method");
    if (!std::equal(session.begin(), session.end(), session_id_.begin(), session_id_.end())) {
        return Error("ServerHello does not echo the session id");
    }
    const auto suite = cipher_suite_from_code(suite_code);
    if (!suite) return Error("Unsupported cipher suite 0x" + hex4(suite_code));
    suite_ = *suite;
    if (compression != 0) return Error("Unsupported compression method " + std::to_string(compression));
    ByteView extensions;
    if (!r.vec16(extensions) || !r.empty()) return Error("Malformed ServerHello extensions");
    if (auto st = parse_server_hello_extensions(extensions); !st) return st;
    if (selected_version_ != kTls13) return Error("Server did not negotiate TLS 1.3");
    if (!server_share_) return Error("Server did not provide key_share");
    return {};
}

Status ClientHandshakeCore::parse_server_hello_extensions(ByteView block) {
    ByteReader r(block);
    while (!r.empty()) {
        uint16_t type = 0;
        ByteView data;
        if (!r.u16(type) || !r.vec16(data)) return Error("Malformed ServerHello extensions");
        if (type == kExtSupportedVersions) {
            if (data.size() != 2) return Error("Malformed supported_versions extension");
            selected_version_ = get_u16(data.data());
        } else if (type == kExtKeyShare) {
            if (data.size() < 4) return Error("key_share extension too short");
            const uint16_t group = get_u16(data.data());
            const uint16_t k = get_u16(data.data() + 2);
            if (static_cast<size_t>(k) + 4 > data.size()) return Error("key_share key data incomplete");
            if (group != kGroupX25519 || k != 32) {
                return Error("Unsupported key share group 0x" + hex4(group) + " with " + std::to_string(k) + " bytes");
            }
            crypto::X25519Key share{};
            std::copy(data.begin() + 4, data.begin() + 36, share.begin());
            server_share_ = share;
        }
    }
    return {};
}

Status ClientHandshakeCore::start_key_schedule() {
    auto shared = crypto::x25519(ephemeral_private_, *server_share_);
    crypto::wipe(ephemeral_private_);
    if (!shared) return Error("Key agreement failed: " + shared.error().message());
    schedule_ = std::make_unique<KeySchedule>(suite_hash(suite_));
    schedule_->derive_handshake_secrets(*shared, transcript_->peek());
    crypto::wipe(*shared);
    server_handshake_ = std::make_unique<RecordCipher>(
        traffic_keys_from_secret(suite_, schedule_->server_handshake_traffic_secret()));
    return {};
}

Status ClientHandshakeCore::on_flight_record(uint8_t content_type, std::span<uint8_t> fragment) {
    switch (content_type) {
    case kContentChangeCipherSpec:
        // Sent by servers in middlebox compatibility mode (RFC 8446 Appendix D.4); only once,
        // and only the single byte 1.
        if (seen_change_cipher_spec_ || fragment.size() != 1 || fragment[0] != 1) {
            return Error("Unexpected ChangeCipherSpec");
        }
        seen_change_cipher_spec_ = true;
        return {};
    case kContentAlert: return alert_failure(fragment);
    case kContentApplicationData: break;
    default: return Error("Unexpected TLS record type 0x" + hex2(content_type) + " during handshake");
    }
    uint8_t header[kRecordHeaderSize] = {content_type, 0x03, 0x03, static_cast<uint8_t>(fragment.size() >> 8),
                                         static_cast<uint8_t>(fragment.size())};
    auto opened = server_handshake_->open(ByteView(header, kRecordHeaderSize), fragment);
    if (!opened) return Error("Server handshake record: " + opened.error().message());
    if (opened->content_type == kContentAlert) return alert_failure(opened->data);
    if (opened->content_type != kContentHandshake) {
        return Error("Unexpected inner record type 0x" + hex2(opened->content_type) + " during handshake");
    }
    put_bytes(handshake_buffer_, opened->data);
    return drain_flight_messages();
}

Status ClientHandshakeCore::drain_flight_messages() {
    size_t pos = 0;
    while (state_ != State::done && handshake_buffer_.size() - pos >= 4) {
        const uint8_t type = handshake_buffer_[pos];
        const size_t len = get_u24(&handshake_buffer_[pos + 1]);
        if (len > kMaxHandshakeMessage) return Error("Handshake message too large: " + std::to_string(len) + " bytes");
        if (handshake_buffer_.size() - pos < 4 + len) break;
        const ByteView message(handshake_buffer_.data() + pos, 4 + len);
        if (auto st = on_flight_message(type, message, message.subspan(4)); !st) return st;
        pos += 4 + len;
    }
    handshake_buffer_.erase(handshake_buffer_.begin(), handshake_buffer_.begin() + static_cast<std::ptrdiff_t>(pos));
    // The server's Finished ends the handshake keys: nothing may follow it in their records.
    if (state_ == State::done && !handshake_buffer_.empty()) return Error("Unexpected data after server Finished");
    return {};
}

Status ClientHandshakeCore::on_flight_message(uint8_t type, ByteView message, ByteView body) {
    // Each check reads the transcript before its own message joins it.
    switch (state_) {
    case State::expect_encrypted_extensions: {
        if (type != kEncryptedExtensions) break;
        ByteReader r(body);
        ByteView block;
        if (!r.vec16(block) || !r.empty()) return Error("Malformed EncryptedExtensions");
        transcript_->update(message);
        state_ = State::expect_certificate;
        return {};
    }
    case State::expect_certificate:
        if (type != kCertificate) break;
        if (auto st = on_certificate(body); !st) return st;
        transcript_->update(message);
        state_ = State::expect_certificate_verify;
        return {};
    case State::expect_certificate_verify:
        if (type != kCertificateVerify) break;
        if (auto st = on_certificate_verify(body); !st) return st;
        transcript_->update(message);
        state_ = State::expect_finished;
        return {};
    case State::expect_finished:
        if (type != kFinished) break;
        if (auto st = on_finished(body); !st) return st;
        transcript_->update(message);
        schedule_->derive_application_secrets(transcript_->peek());
        build_client_flight();
        state_ = State::done;
        return {};
    default: break;
    }
    return Error("Unexpected handshake message " + std::to_string(type));
}

Status ClientHandshakeCore::on_certificate(ByteView body) {
    ByteReader r(body);
    ByteView context, list;
    if (!r.vec8(context) || !r.vec24(list) || !r.empty()) return Error("Malformed Certificate message");
    if (!context.empty()) return Error("Unexpected certificate request context");
    std::vector<ByteView> chain;
    ByteReader entries(list);
    while (!entries.empty()) {
        ByteView cert, extensions;
        if (!entries.vec24(cert) || !entries.vec16(extensions)) return Error("Malformed Certificate message");
        chain.push_back(cert);
    }
    return check_->check_certificates(chain);
}

Status ClientHandshakeCore::on_certificate_verify(ByteView body) {
    ByteReader r(body);
    uint16_t scheme = 0;
    ByteView signature;
    if (!r.u16(scheme) || !r.vec16(signature) || !r.empty()) return Error("Malformed CertificateVerify");
    const Bytes content = certificate_verify_content(transcript_->peek());
    return check_->verify_signature(scheme, content, signature);
}

Status ClientHandshakeCore::on_finished(ByteView body) {
    const Bytes expected = finished_verify_data(schedule_->hash(), schedule_->server_handshake_traffic_secret(),
                                                transcript_->peek());
    if (!crypto::constantTimeEqual(expected, body)) return Error("Server Finished does not verify");
    return {};
}

void ClientHandshakeCore::build_client_flight() {
    Bytes finished;
    const Bytes verify_data = finished_verify_data(schedule_->hash(), schedule_->client_handshake_traffic_secret(),
                                                   transcript_->peek());
    put_u8(finished, kFinished);
    put_u24(finished, static_cast<uint32_t>(verify_data.size()));
    put_bytes(finished, verify_data);
    client_flight_ = {kContentChangeCipherSpec, 0x03, 0x03, 0x00, 0x01, 0x01};
    RecordCipher client_handshake(traffic_keys_from_secret(suite_, schedule_->client_handshake_traffic_secret()));
    // Sealing cannot fail with keys of the right size.
    (void)client_handshake.seal(kContentHandshake, finished, client_flight_);
    crypto::wipe(finished);
}

}  // namespace zelk::engine::reality
