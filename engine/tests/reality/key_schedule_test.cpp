#include "engine/src/reality/key_schedule.h"

#include <gtest/gtest.h>

#include "engine/src/reality/record.h"
#include "engine/tests/reality/rfc8448_trace.h"
#include "engine/tests/reality/test_hex.h"

namespace zelk::engine::reality {
namespace {

// RFC 8448 §3: every secret of the schedule from the ECDHE secret and the two transcript hashes.
TEST(KeySchedule, Rfc8448Secrets) {
    KeySchedule ks(Hash::Sha256);
    ks.derive_handshake_secrets(unhex(rfc8448::kSharedSecret), unhex(rfc8448::kHelloHash));
    ks.derive_application_secrets(unhex(rfc8448::kFinishedHash));
    EXPECT_EQ(tohex(ks.handshake_secret()), rfc8448::kHandshakeSecret);
    EXPECT_EQ(tohex(ks.client_handshake_traffic_secret()), rfc8448::kClientHsTraffic);
    EXPECT_EQ(tohex(ks.server_handshake_traffic_secret()), rfc8448::kServerHsTraffic);
    EXPECT_EQ(tohex(ks.master_secret()), rfc8448::kMasterSecret);
    EXPECT_EQ(tohex(ks.client_application_traffic_secret()), rfc8448::kClientApTraffic);
    EXPECT_EQ(tohex(ks.server_application_traffic_secret()), rfc8448::kServerApTraffic);

    const TrafficKeys server_hs = traffic_keys_from_secret(CipherSuite::Aes128GcmSha256,
                                                           ks.server_handshake_traffic_secret());
    EXPECT_EQ(tohex(server_hs.key), rfc8448::kServerHsKey);
    EXPECT_EQ(tohex(server_hs.iv), rfc8448::kServerHsIv);
    EXPECT_EQ(tohex(hkdf_expand_label(ks.server_handshake_traffic_secret(), "finished", {}, 32)),
              rfc8448::kServerFinishedKey);
}

TEST(KeySchedule, ExpandEdges) {
    const Bytes prk(32, 0x0b);
    EXPECT_TRUE(hkdf_expand(Hash::Sha256, prk, {}, 0).empty());
    // 33 bytes take two blocks; the first 32 are the one-block result.
    const Bytes one = hkdf_expand(Hash::Sha256, prk, {}, 32);
    const Bytes two = hkdf_expand(Hash::Sha256, prk, {}, 33);
    ASSERT_EQ(two.size(), 33u);
    EXPECT_TRUE(std::equal(one.begin(), one.end(), two.begin()));

    // The label's info: length 00 10, 09, "tls13 key", empty context 00.
    const Bytes info = unhex("001009746c733133206b657900");
    EXPECT_EQ(hkdf_expand_label(prk, "key", {}, 16), hkdf_expand(Hash::Sha256, prk, info, 16));

    // A key longer than the 64-byte block is hashed first; one of 64 bytes is used as it is.
    const Bytes long_key(65, 0x5a);
    const auto hashed = crypto::sha256(long_key);
    EXPECT_EQ(hmac_sha256(long_key, prk), hmac_sha256(Bytes(hashed.begin(), hashed.end()), prk));
    const Bytes block_key(64, 0x5a);
    EXPECT_NE(hmac_sha256(block_key, prk), hmac_sha256(crypto::digest(Hash::Sha256, block_key), prk));
}

// SHA-384 (TLS_AES_256_GCM_SHA384) gives 48-byte secrets and 32-byte AES keys.
TEST(KeySchedule, Sha384Sizes) {
    KeySchedule ks(Hash::Sha384);
    ks.derive_handshake_secrets(Bytes(32, 1), Bytes(48, 2));
    ks.derive_application_secrets(Bytes(48, 3));
    EXPECT_EQ(ks.client_handshake_traffic_secret().size(), 48u);
    EXPECT_EQ(ks.server_application_traffic_secret().size(), 48u);
    EXPECT_EQ(traffic_keys_from_secret(CipherSuite::Aes256GcmSha384, ks.client_application_traffic_secret()).key.size(),
              32u);
}

TEST(RecordCipher, NonceForSequence) {
    TrafficKeys keys;
    keys.iv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    auto expect = keys.iv;
    EXPECT_EQ(nonce_for_sequence(keys, 0), expect);
    expect[11] ^= 1;
    EXPECT_EQ(nonce_for_sequence(keys, 1), expect);
    expect = keys.iv;
    expect[7] ^= 1;
    EXPECT_EQ(nonce_for_sequence(keys, uint64_t{1} << 32), expect);
}

// RFC 8448 §3: the client's first application data record, sealed with sequence 0.
TEST(RecordCipher, SealsRfc8448ApplicationRecord) {
    TrafficKeys keys;
    keys.suite = CipherSuite::Aes128GcmSha256;
    keys.key = unhex(rfc8448::kClientApKey);
    const Bytes iv = unhex(rfc8448::kClientApIv);
    std::copy(iv.begin(), iv.end(), keys.iv.begin());
    RecordCipher cipher(std::move(keys));
    Bytes payload;
    for (uint8_t i = 0; i < 50; ++i) payload.push_back(i);
    Bytes out;
    ASSERT_TRUE(cipher.seal(kContentApplicationData, payload, out).ok());
    EXPECT_EQ(tohex(out), rfc8448::kClientAppRecord);
    EXPECT_EQ(cipher.sequence(), 1u);
}

// Two ciphers over the same secret stand for the two ends of one direction.
struct CipherPair {
    explicit CipherPair(CipherSuite suite)
        : sealer(traffic_keys_from_secret(suite, Bytes(32, 7))), opener(traffic_keys_from_secret(suite, Bytes(32, 7))) {}
    RecordCipher sealer;
    RecordCipher opener;
};

Result<OpenedRecord> open_all(RecordCipher& c, Bytes& record) {
    return c.open(ByteView(record).first(5), std::span<uint8_t>(record).subspan(5));
}

TEST(RecordCipher, RoundTripsEverySuite) {
    for (auto suite : {CipherSuite::Aes128GcmSha256, CipherSuite::Chacha20Poly1305Sha256, CipherSuite::Aes256GcmSha384}) {
        CipherPair p(suite);
        Bytes record;
        ASSERT_TRUE(p.sealer.seal(kContentApplicationData, Bytes{0xaa, 0xbb, 0xcc}, record).ok());
        EXPECT_EQ(tohex(ByteView(record).first(5)), "1703030014");
        ASSERT_EQ(record.size(), 25u);
        auto opened = open_all(p.opener, record);
        ASSERT_TRUE(opened.ok()) << opened.error().message();
        EXPECT_EQ(opened->content_type, kContentApplicationData);
        EXPECT_EQ(tohex(opened->data), "aabbcc");
    }
}

// A wrong tag leaves the sequence number, so the next good record still opens; padding zeros
// after the type byte are dropped; a plaintext of zeros only has no type.
TEST(RecordCipher, OpenFailuresAndPadding) {
    CipherPair p(CipherSuite::Aes128GcmSha256);
    Bytes good;
    // Inner type 0 with the data 01 02 03 17 00 00 00: the plaintext ends in four zeros of padding.
    ASSERT_TRUE(p.sealer.seal(0, Bytes{1, 2, 3, 23, 0, 0, 0}, good).ok());
    Bytes bad = good;
    bad.back() ^= 1;
    auto failed = open_all(p.opener, bad);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(io_error_kind(failed.error()), IoErrorKind::InvalidData);
    EXPECT_EQ(failed.error().message().rfind("AEAD decryption failed: ", 0), 0u);
    EXPECT_EQ(p.opener.sequence(), 0u);
    auto opened = open_all(p.opener, good);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->content_type, 23);
    EXPECT_EQ(tohex(opened->data), "010203");

    Bytes zeros;
    ASSERT_TRUE(p.sealer.seal(0, Bytes(5, 0), zeros).ok());
    auto none = open_all(p.opener, zeros);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().message(), "No content type in decrypted record");
}

}  // namespace
}  // namespace zelk::engine::reality
