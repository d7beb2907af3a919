#include "engine/src/reality/client_hello.h"

#include <gtest/gtest.h>

#include "engine/tests/reality/test_hex.h"

namespace zelk::engine::reality {
namespace {

ClientHelloFields fields_with(uint8_t fill, std::string name) {
    ClientHelloFields f;
    f.client_random.fill(fill);
    f.session_id.fill(static_cast<uint8_t>(fill + 1));
    f.key_share.fill(static_cast<uint8_t>(fill + 2));
    f.server_name = std::move(name);
    return f;
}

TEST(ClientHello, FixedLayout) {
    const auto body = build_client_hello(fields_with(1, "example.com"));  // 11 bytes
    ASSERT_EQ(body.size(), 237u);
    EXPECT_EQ(build_client_hello_extensions(fields_with(1, "example.com")).size(), 152u);
    const Bytes message = client_hello_message(body);
    EXPECT_EQ(tohex(ByteView(message).first(4)), "010000ed");
    // Version, random, session id, the six suites, null compression, extensions length.
    EXPECT_EQ(tohex(ByteView(body).first(2)), "0303");
    EXPECT_EQ(body[34], 32);
    EXPECT_EQ(tohex(ByteView(body).subspan(67, 18)),
              "000c130113021303c02fc030cca80100"
              "0098");
    // The extensions in their fixed order: server_name first, renegotiation_info last, and
    // the key share just before it.
    EXPECT_EQ(tohex(ByteView(body).subspan(85, 4)), "00000010");
    EXPECT_EQ(tohex(ByteView(body).last(5)), "ff01000100");
    EXPECT_EQ(tohex(ByteView(body).subspan(body.size() - 47, 10)),
              "00330026002400"
              "1d0020");

    // Two hellos for one name differ only in the random, the session id and the key share.
    const auto other = build_client_hello(fields_with(9, "example.com"));
    for (size_t i = 0; i < body.size(); ++i) {
        const bool varies = (i >= 2 && i < 34) || (i >= 35 && i < 67) || (i >= body.size() - 37 && i < body.size() - 5);
        if (varies) {
            EXPECT_NE(body[i], other[i]) << "offset " << i;
        } else {
            EXPECT_EQ(body[i], other[i]) << "offset " << i;
        }
    }
}

// The session id opens under AuthKey as the server derives it (X25519 with the server's
// private key), with the whole hello (session id zero) as additional data.
TEST(ClientHello, SessionIdOpensWithServerSideAuthKey) {
    crypto::X25519Key server_private{}, client_private{};
    server_private.fill(0x42);
    client_private.fill(0x24);
    const auto server_public = crypto::x25519PublicFromPrivate(server_private);
    auto f = fields_with(3, "example.com");
    f.key_share = crypto::x25519PublicFromPrivate(client_private);
    Bytes message = client_hello_message(build_client_hello(f));
    auto auth_key = reality_auth_key(client_private, server_public, f.client_random);
    ASSERT_TRUE(auth_key.ok());
    seal_session_id(message, *auth_key, f.client_random, Bytes{0xab, 0xcd}, 0x01020304);

    auto shared = crypto::x25519(server_private, f.key_share);
    ASSERT_TRUE(shared.ok());
    const Bytes server_key = crypto::hkdf(crypto::Hash::Sha256, *shared, ByteView(f.client_random).first(20),
                                          crypto::view("REALITY"), 32);
    Bytes aad = message;
    std::fill_n(aad.begin() + kSessionIdOffsetInMessage, 32, 0);
    crypto::Aead aead(crypto::AeadAlg::Aes256Gcm, server_key);
    auto plain = aead.open(ByteView(f.client_random).subspan(20), aad,
                           ByteView(message).subspan(kSessionIdOffsetInMessage, 32));
    ASSERT_TRUE(plain.ok());
    EXPECT_EQ(tohex(*plain),
              "010801"
              "00"
              "01020304"
              "abcd000000000000");
}

}  // namespace
}  // namespace zelk::engine::reality
