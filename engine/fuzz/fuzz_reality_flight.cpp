// libFuzzer target: the REALITY client's handshake against a server whose every byte is the
// fuzzer's, before that server has proved anything. The harness plays the server with a key of
// its own, so besides raw records it can seal what the fuzzer writes with the real handshake
// keys and can offer the messages that pass each check (a REALITY certificate for this
// connection, a CertificateVerify and a Finished over the transcript so far): the fuzzer reaches
// every state, the parsers behind the record protection included.
//
// Input: a ServerHello choice, then steps until the input ends:
//   0 raw record       type, 2-byte length, fragment
//   1 sealed record    inner type, 2-byte length, content (handshake content joins the transcript)
//   2 EncryptedExtensions with the extension block that follows (1-byte length)
//   3 the REALITY certificate (optionally with one byte flipped)
//   4 CertificateVerify over the transcript (optionally with the scheme changed)
//   5 Finished over the transcript
//   6 ChangeCipherSpec
// The client must never end in its done state without the server's genuine CertificateVerify
// and Finished, which only the harness (holding the keys) can make.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "common/crypto/crypto.h"
#include "engine/src/reality/certificate.h"
#include "engine/src/reality/handshake_core.h"
#include "engine/fuzz/fuzz_input.h"
#include "engine/src/reality/key_schedule.h"
#include "engine/src/reality/record.h"

namespace {

using namespace zelk;
using namespace zelk::engine::reality;

using engine::fuzz::Input;

template <size_t N>
std::array<uint8_t, N> filled(uint8_t v) {
    std::array<uint8_t, N> a{};
    a.fill(v);
    return a;
}

const crypto::X25519Key kClientPrivate = filled<32>(0x11);
const crypto::X25519Key kServerPrivate = filled<32>(0x22);
const crypto::Ed25519Seed kCertificateSeed = filled<32>(0x33);
const Bytes kAuthKey(32, 0x44);
const Bytes kSessionId(32, 0x55);
const Bytes kClientHello = [] {
    Bytes m = {1, 0, 0, 4, 3, 3, 0, 0};  // stands for the ClientHello: only its bytes count
    return m;
}();

Bytes handshake_message(uint8_t type, ByteView body) {
    Bytes m;
    put_u8(m, type);
    put_u24(m, static_cast<uint32_t>(body.size()));
    put_bytes(m, body);
    return m;
}

void der(Bytes& out, uint8_t tag, ByteView value) {
    put_u8(out, tag);
    if (value.size() < 128) {
        put_u8(out, static_cast<uint8_t>(value.size()));
    } else {
        put_u8(out, 0x82);
        put_u16(out, static_cast<uint16_t>(value.size()));
    }
    put_bytes(out, value);
}

// The one certificate a REALITY server sends: an Ed25519 key, signed with HMAC-SHA512 of the
// connection's AuthKey over it.
Bytes reality_certificate() {
    const auto key = crypto::ed25519PublicFromSeed(kCertificateSeed);
    Bytes oid, alg, bits, spki, empty_seq, tbs_fields, tbs, sig_bits, cert_fields, cert;
    der(oid, 0x06, Bytes{0x2B, 0x65, 0x70});
    der(alg, 0x30, oid);
    bits.push_back(0);
    put_bytes(bits, key);
    Bytes spki_fields = alg;
    der(spki_fields, 0x03, bits);
    der(spki, 0x30, spki_fields);
    der(tbs_fields, 0x02, Bytes{1});                             // serial
    for (int i = 0; i < 4; ++i) der(tbs_fields, 0x30, Bytes{});  // signature, issuer, validity, subject
    put_bytes(tbs_fields, spki);
    der(tbs, 0x30, tbs_fields);
    sig_bits.push_back(0);
    put_bytes(sig_bits, crypto::hmac(crypto::Hash::Sha512, kAuthKey, key));
    cert_fields = tbs;
    der(cert_fields, 0x30, Bytes{});
    der(cert_fields, 0x03, sig_bits);
    der(cert, 0x30, cert_fields);
    Bytes body = {0};  // empty request context
    Bytes entry;
    put_u24(entry, static_cast<uint32_t>(cert.size()));
    put_bytes(entry, cert);
    put_u16(entry, 0);  // no extensions
    put_u24(body, static_cast<uint32_t>(entry.size()));
    put_bytes(body, entry);
    return body;
}

// The server's side of the connection: its transcript, and its handshake keys once the
// ServerHello is out.
struct Server {
    CipherSuite suite = CipherSuite::Aes128GcmSha256;
    std::optional<crypto::HashContext> transcript;
    std::unique_ptr<KeySchedule> schedule;
    std::unique_ptr<RecordCipher> sealer;

    Bytes server_hello(Input& in) {
        const uint8_t choice = in.u8();
        suite = static_cast<CipherSuite>(choice % 3);
        Bytes body;
        put_u16(body, 0x0303);
        Bytes random(32, 0x66);
        if (choice & 0x08) {  // the downgrade marks of RFC 8446 §4.1.3
            const uint8_t mark[8] = {0x44, 0x4F, 0x57, 0x4E, 0x47, 0x52, 0x44, static_cast<uint8_t>((choice >> 5) & 1)};
            std::copy(mark, mark + 8, random.begin() + 24);
        }
        put_bytes(body, random);
        put_u8(body, static_cast<uint8_t>(kSessionId.size()));
        put_bytes(body, kSessionId);
        put_u16(body, cipher_suite_code(suite));
        put_u8(body, 0);
        Bytes extensions;
        put_u16(extensions, 0x002B);
        put_u16(extensions, 2);
        put_u16(extensions, 0x0304);
        put_u16(extensions, 0x0033);
        put_u16(extensions, 36);
        put_u16(extensions, 0x001D);
        put_u16(extensions, 32);
        put_bytes(extensions, crypto::x25519PublicFromPrivate(kServerPrivate));
        if (choice & 0x10) {  // an extension the client does not know, of the fuzzer's bytes
            const ByteView extra = in.bytes(in.u8());
            put_u16(extensions, 0xFF01);
            put_u16(extensions, static_cast<uint16_t>(extra.size()));
            put_bytes(extensions, extra);
        }
        put_u16(body, static_cast<uint16_t>(extensions.size()));
        put_bytes(body, extensions);
        const Bytes message = handshake_message(2, body);

        transcript.emplace(suite_hash(suite));
        transcript->update(kClientHello);
        transcript->update(message);
        const auto shared = crypto::x25519(kServerPrivate, crypto::x25519PublicFromPrivate(kClientPrivate));
        schedule = std::make_unique<KeySchedule>(suite_hash(suite));
        schedule->derive_handshake_secrets(*shared, transcript->peek());
        sealer = std::make_unique<RecordCipher>(
            traffic_keys_from_secret(suite, schedule->server_handshake_traffic_secret()));
        return message;
    }

    // One protected record of the handshake keys holding content of the inner type.
    Bytes seal(uint8_t inner, ByteView content) {
        if (inner == kContentHandshake) transcript->update(content);
        Bytes record;
        (void)sealer->seal(inner, content.first(std::min(content.size(), kMaxPlaintextFragment)), record);
        return record;
    }
};

// Feeds one whole record (header and fragment) to the client, as the handshake's reader would.
Status feed(ClientHandshakeCore& client, Bytes record) {
    if (record.size() < kRecordHeaderSize) return {};
    return client.on_record(record[0], std::span<uint8_t>(record).subspan(kRecordHeaderSize));
}

Bytes plaintext_record(uint8_t type, ByteView fragment) {
    Bytes record = {type, 3, 3};
    put_u16(record, static_cast<uint16_t>(fragment.size()));
    put_bytes(record, fragment);
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    ClientHandshakeCore client(kClientHello, kClientPrivate, kSessionId, reality_certificate_check(kAuthKey));
    Server server;
    bool sent_verify = false;    // a CertificateVerify signed with the certificate's key
    bool sent_finished = false;  // a Finished over the transcript with the server's key

    Status st;
    if (in.u8() & 1) {
        st = feed(client, plaintext_record(kContentHandshake, server.server_hello(in)));
    } else {
        // The ServerHello itself from the fuzzer; the rest of the input cannot be sealed.
        const uint8_t type = in.u8();
        st = feed(client, plaintext_record(type, in.bytes(in.u16())));
        server.transcript.reset();
    }
    while (st && !in.empty() && !client.done()) {
        const uint8_t step = in.u8() % 7;
        if (!server.transcript && step != 0 && step != 6) break;
        Bytes record;
        switch (step) {
        case 0: {
            const uint8_t type = in.u8();
            record = plaintext_record(type, in.bytes(in.u16()));
            break;
        }
        case 1: {
            const uint8_t inner = in.u8();
            record = server.seal(inner, in.bytes(in.u16()));
            break;
        }
        case 2: {
            Bytes block;
            const ByteView ext = in.bytes(in.u8());
            put_u16(block, static_cast<uint16_t>(ext.size()));
            put_bytes(block, ext);
            record = server.seal(kContentHandshake, handshake_message(8, block));
            break;
        }
        case 3: {
            Bytes message = handshake_message(11, reality_certificate());
            if (const uint8_t flip = in.u8(); flip != 0) message[flip % message.size()] ^= 0x01;
            record = server.seal(kContentHandshake, message);
            break;
        }
        case 4: {
            const Bytes content = certificate_verify_content(server.transcript->peek());
            const auto signature = crypto::ed25519Sign(kCertificateSeed, content);
            const uint8_t scheme_change = in.u8();
            Bytes body;
            put_u16(body, static_cast<uint16_t>(kSchemeEd25519 ^ scheme_change));
            put_u16(body, static_cast<uint16_t>(signature.size()));
            put_bytes(body, signature);
            sent_verify = sent_verify || scheme_change == 0;
            record = server.seal(kContentHandshake, handshake_message(15, body));
            break;
        }
        case 5: {
            const Bytes verify = finished_verify_data(
                server.schedule->hash(), server.schedule->server_handshake_traffic_secret(), server.transcript->peek());
            record = server.seal(kContentHandshake, handshake_message(20, verify));
            sent_finished = true;
            break;
        }
        case 6: record = plaintext_record(kContentChangeCipherSpec, Bytes{1}); break;
        }
        st = feed(client, std::move(record));
    }
    if (client.done()) {
        // Done only after the real proof, and then with a client flight to send.
        if (!sent_verify || !sent_finished || client.client_flight().empty()) std::abort();
    }
    return 0;
}
