#include <gtest/gtest.h>

#include "common/crypto/crypto.h"
#include "common/encoding/encoding.h"

namespace zelk::crypto {
namespace {

Bytes hex(std::string_view s) { return *encoding::hexDecode(s); }
template <size_t N>
std::array<uint8_t, N> arr(std::string_view s) {
    std::array<uint8_t, N> a{};
    const Bytes b = hex(s);
    std::copy(b.begin(), b.end(), a.begin());
    return a;
}
std::string hexOf(ByteView b) { return encoding::hexEncode(b); }

TEST(Crypto, Sha2) {
    EXPECT_EQ(hexOf(sha256(view("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    HashContext ctx(Hash::Sha256);
    ctx.update(view("a"));
    const Bytes mid = ctx.peek();
    ctx.update(view("bc"));
    EXPECT_EQ(hexOf(ctx.peek()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(mid, digest(Hash::Sha256, view("a")));
}

// RFC 4231 §4.2, test case 1.
TEST(Crypto, HmacRfc4231) {
    const Bytes key(20, 0x0b);
    EXPECT_EQ(hexOf(hmac(Hash::Sha256, key, view("Hi There"))),
              "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
    EXPECT_EQ(hexOf(hmac(Hash::Sha384, key, view("Hi There"))),
              "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6");
    EXPECT_EQ(hexOf(hmac(Hash::Sha512, key, view("Hi There"))),
              "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
              "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854");
}

// RFC 5869 Appendix A.1 and A.3.
TEST(Crypto, HkdfRfc5869) {
    const Bytes ikm(22, 0x0b);
    const Bytes prk = hkdfExtract(Hash::Sha256, hex("000102030405060708090a0b0c"), ikm);
    EXPECT_EQ(hexOf(prk), "077709362c2e32df0ddc3f0dc47bba6390b6c73bb50f9c3122ec844ad7c2b3e5");
    EXPECT_EQ(hexOf(hkdfExpand(Hash::Sha256, prk, hex("f0f1f2f3f4f5f6f7f8f9"), 42)),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
    EXPECT_EQ(hexOf(hkdf(Hash::Sha256, ikm, {}, {}, 42)),
              "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

// RFC 7748 §5.2 (first vector) and §6.1.
TEST(Crypto, X25519Rfc7748) {
    auto out = x25519(arr<32>("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                      arr<32>("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
    ASSERT_TRUE(out);
    EXPECT_EQ(hexOf(*out), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");

    const auto alice = arr<32>("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    const auto bob = arr<32>("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    EXPECT_EQ(hexOf(x25519PublicFromPrivate(alice)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(hexOf(x25519PublicFromPrivate(bob)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    auto shared = x25519(alice, x25519PublicFromPrivate(bob));
    ASSERT_TRUE(shared);
    EXPECT_EQ(hexOf(*shared), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // A low-order point gives an all-zero secret, which is refused.
    EXPECT_FALSE(x25519(alice, X25519Key{}));
}

// RFC 8032 §7.1, TEST 1 and TEST 2.
TEST(Crypto, Ed25519Rfc8032) {
    const auto seed = arr<32>("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const auto pub = ed25519PublicFromSeed(seed);
    EXPECT_EQ(hexOf(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    const auto sig = ed25519Sign(seed, {});
    EXPECT_EQ(
        hexOf(sig),
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
    EXPECT_TRUE(ed25519Verify(pub, {}, sig));

    const auto pub2 = arr<32>("3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c");
    const Bytes sig2 = hex(
        "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00");
    EXPECT_TRUE(ed25519Verify(pub2, hex("72"), sig2));
    EXPECT_FALSE(ed25519Verify(pub2, hex("73"), sig2));
    EXPECT_FALSE(ed25519Verify(pub2, hex("72"), ByteView(sig2).first(63)));
}

struct AeadVector {
    const char* source;
    AeadAlg alg;
    const char *key, *nonce, *aad, *plaintext, *ciphertextAndTag;
};

TEST(Crypto, AeadVectors) {
    const AeadVector vectors[] = {
        // McGrew & Viega, "The Galois/Counter Mode of Operation", test cases 1, 2 and 14.
        {"GCM test case 1", AeadAlg::Aes128Gcm, "00000000000000000000000000000000", "000000000000000000000000", "", "",
         "58e2fccefa7e3061367f1d57a4e7455a"},
        {"GCM test case 2", AeadAlg::Aes128Gcm, "00000000000000000000000000000000", "000000000000000000000000", "",
         "00000000000000000000000000000000", "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
        {"GCM test case 14", AeadAlg::Aes256Gcm, "0000000000000000000000000000000000000000000000000000000000000000",
         "000000000000000000000000", "", "00000000000000000000000000000000",
         "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
        // RFC 8439 §2.8.2.
        {"RFC 8439 2.8.2", AeadAlg::ChaCha20Poly1305, "808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f",
         "070000004041424344454647", "50515253c0c1c2c3c4c5c6c7",
         "4c616469657320616e642047656e746c656d656e206f662074686520636c617373206f66202739393a204966204920636f756c64206f6666657220796f75206f6e6c79206f6e652074697020666f7220746865206675747572652c2073756e73637265656e20776f756c642062652069742e",
         "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
         "1ae10b594f09e26a7e902ecbd0600691"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.source);
        Aead aead(v.alg, hex(v.key));
        EXPECT_EQ(hexOf(aead.seal(hex(v.nonce), hex(v.aad), hex(v.plaintext))), v.ciphertextAndTag);
        // The same plaintext in pieces that cut its blocks anywhere, an empty one among them.
        const Bytes plain = hex(v.plaintext);
        const ByteView whole(plain);
        const size_t a = std::min<size_t>(1, plain.size()), b = std::min<size_t>(a + 13, plain.size());
        const ByteView pieces[] = {whole.first(a), whole.subspan(a, 0), whole.subspan(a, b - a), whole.subspan(b)};
        Bytes gathered(plain.size() + kAeadTagSize);
        ASSERT_TRUE(aead.sealGathered(hex(v.nonce), hex(v.aad), pieces, gathered.data()));
        EXPECT_EQ(hexOf(gathered), v.ciphertextAndTag);
        auto opened = aead.open(hex(v.nonce), hex(v.aad), hex(v.ciphertextAndTag));
        ASSERT_TRUE(opened);
        EXPECT_EQ(hexOf(*opened), v.plaintext);
        Bytes tampered = hex(v.ciphertextAndTag);
        tampered.back() ^= 1;
        EXPECT_FALSE(aead.open(hex(v.nonce), hex(v.aad), tampered));
    }
}

TEST(Crypto, AeadSealsInPlace) {
    Aead aead(AeadAlg::Aes128Gcm, Bytes(16, 0));
    Bytes buf(16 + kAeadTagSize, 0);
    ASSERT_TRUE(aead.seal(Bytes(12, 0), {}, ByteView(buf).first(16), buf.data()));
    EXPECT_EQ(hexOf(buf), "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
    ASSERT_TRUE(aead.open(Bytes(12, 0), {}, buf, buf.data()));
    EXPECT_EQ(hexOf(ByteView(buf).first(16)), "00000000000000000000000000000000");
}

TEST(Crypto, ConstantTimeEqual) {
    EXPECT_TRUE(constantTimeEqual(view("abc"), view("abc")));
    EXPECT_FALSE(constantTimeEqual(view("abc"), view("abd")));
    EXPECT_FALSE(constantTimeEqual(view("abc"), view("ab")));
}

}  // namespace
}  // namespace zelk::crypto
