#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "common/base/strings.h"
#include "common/crypto/crypto.h"
#include "common/encoding/encoding.h"
#include "common/update/manifest.h"
#include "common/update/signature.h"
#include "common/update/url_rule.h"
#include "common/update/version.h"

namespace zelk::update {
namespace {

// RFC 8032 section 7.1, TEST 1 (empty message).
constexpr const char* kRfcPublicKeyHex = "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a";
constexpr const char* kRfcSignatureHex =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b";
constexpr const char* kRfcSeedHex = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";

std::vector<uint8_t> hex(std::string_view s) { return *encoding::hexDecode(s); }
std::string b64(std::string_view hexText) { return encoding::base64Encode(hex(hexText)); }

crypto::Ed25519Seed rfcSeed() {
    crypto::Ed25519Seed seed{};
    const auto bytes = hex(kRfcSeedHex);
    std::copy(bytes.begin(), bytes.end(), seed.begin());
    return seed;
}

std::string signB64(std::string_view body) {
    const auto sig = crypto::ed25519Sign(rfcSeed(), crypto::view(body));
    return encoding::base64Encode(sig);
}

TEST(UpdateSignature, DecodesEveryAcceptedFormAndRefusesTheRest) {
    const std::string h = kRfcSignatureHex;
    const std::string b = b64(h);
    std::string wrapped = b;
    wrapped.insert(40, "\r\n");
    struct Case {
        std::string body;
        const char* error;  // nullptr: accepted
    };
    const Case cases[] = {
        {b, nullptr},
        {"\n\n" + b + "\n\n", nullptr},
        {wrapped, nullptr},
        {h, nullptr},
        {"0x" + h + "\n", nullptr},
        {toUpperAscii(h), nullptr},
        {"0X" + h, "invalid signature encoding"},     // only a lower-case x is a prefix
        {h.substr(2), "invalid signature encoding"},  // 63 bytes
        {encoding::base64Encode(hex(h.substr(2))), "invalid signature encoding"},
        {b.substr(0, 86), "invalid signature encoding"},  // padding missing
        {"", "empty signature"},
        {" \r\n\t", "empty signature"},
    };
    for (const auto& c : cases) {
        auto sig = decodeSignature(c.body);
        if (!c.error) {
            ASSERT_TRUE(sig) << c.body << ": " << sig.error().message();
            EXPECT_EQ(encoding::hexEncode(*sig), h);
        } else {
            ASSERT_FALSE(sig) << c.body;
            EXPECT_EQ(sig.error().message(), c.error) << c.body;
        }
    }
}

TEST(UpdateSignature, VerifiesTheRfcVectorAndTheExactManifestBytes) {
    const std::string key = b64(kRfcPublicKeyHex);
    EXPECT_TRUE(verifyManifestSignature("", kRfcSignatureHex, key));

    const std::string body = R"({"version":"2.0.0","url":"https://localhost/updates/p.zip","sha256":"ab"})";
    const std::string sig = signB64(body);
    EXPECT_TRUE(verifyManifestSignature(body, sig, " " + key + "\n"));

    struct Case {
        std::string body, sig, key, error;
    };
    const Case cases[] = {
        {body + " ", sig, key, "invalid manifest signature"},
        {body, signB64("other"), key, "invalid manifest signature"},
        {body, sig, b64("00" + std::string(kRfcPublicKeyHex).substr(2)), "invalid manifest signature"},
        {body, sig, "not base64!", "decode public key: illegal base64 data"},
        {body, sig, b64(std::string(kRfcPublicKeyHex).substr(2)), "unexpected public key size: 31"},
        {body, "", key, "empty signature"},
    };
    for (const auto& c : cases) {
        auto st = verifyManifestSignature(c.body, c.sig, c.key);
        ASSERT_FALSE(st) << c.error;
        EXPECT_EQ(st.error().message(), c.error);
    }
}

TEST(UpdateSignature, PinForms) {
    const std::string digestHex = "0f1e2d3c4b5a69788796a5b4c3d2e1f00112233445566778899aabbccddeeff0";
    const std::string digestB64 = b64(digestHex);
    for (const std::string& text :
         {digestB64, "sha256/" + digestB64, " " + digestHex + "\n", "sha256/" + toUpperAscii(digestHex)}) {
        auto pin = decodePin(text);
        ASSERT_TRUE(pin) << text;
        EXPECT_EQ(encoding::hexEncode(*pin), digestHex);
    }
    for (const std::string& text : {std::string("sha256//") + digestB64, "SHA256/" + digestB64, digestHex.substr(2),
                                    std::string("pin"), std::string()}) {
        auto pin = decodePin(text);
        ASSERT_FALSE(pin) << text;
        EXPECT_EQ(pin.error().message(), "invalid pin format");
    }
}

TEST(UpdateVersion, NormaliseAndCompare) {
    EXPECT_EQ(normalizeVersion(" 1.4.12-beta\n"), "1.4.12");
    EXPECT_EQ(normalizeVersion("1.4."), "1.4");
    EXPECT_EQ(normalizeVersion("1..4"), "1");
    EXPECT_EQ(normalizeVersion("v1.4"), "");
    EXPECT_EQ(toVersionParts("1.99999999999999999999.3"), (std::vector<int64_t>{1, 3}));

    struct Case {
        const char* a;
        const char* b;
        int want;
    };
    const Case cases[] = {
        {"1.4.12", "1.4.12.0", 0}, {"1.4", "1.4.0", 0},         {"2", "1.99.99", 1}, {"1.10", "1.9", 1},
        {"1.4.11", "1.4.12", -1},  {"1.4.13-rc1", "1.4.12", 1}, {"007", "7", 0},     {"1.99999999999999999999.3", "1.3", 0},
    };
    for (const auto& c : cases) {
        auto r = compareVersions(c.a, c.b);
        ASSERT_TRUE(r) << c.a << " vs " << c.b;
        EXPECT_EQ(*r, c.want) << c.a << " vs " << c.b;
    }
    auto bad = compareVersions("v2", " 1.0 ");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid version (v2 vs  1.0 )");
    EXPECT_FALSE(compareVersions("1.0", ""));
}

TEST(UpdateUrlRule, Table) {
    struct Case {
        const char* url;
        const char* error;  // nullptr: allowed
    };
    const Case cases[] = {
        {"https://localhost/updates/zelkvpn-win/update.json", nullptr},
        {"https://localhost:8443/updates/a.json?t=1", nullptr},
        {"HTTPS://localhost/updates/a", nullptr},
        {"https://localhost/updates/a%20b.zip", nullptr},
        {"http://localhost/updates/a.json", "invalid scheme: http"},
        {"ftp://localhost/updates/a.json", "invalid scheme: ftp"},
        {"localhost/updates/a.json", "invalid scheme: "},
        {"https://example.com:443/updates/a.json", "invalid host: example.com"},
        {"https://LOCALHOST/updates/a.json", "invalid host: LOCALHOST"},
        {"https://[::1]:8443/updates/a.json", "invalid host: ::1"},
        {"https://localhost.evil.test/updates/a", "invalid host: localhost.evil.test"},
        {"https://localhost/update/a.json", "invalid path: /update/a.json"},
        {"https://localhost/updates", "invalid path: /updates"},
        {"https://localhost/x/../updates/a", nullptr},
        {"https://localhost/updates/../etc/a", "invalid path: /etc/a"},
        {"https://localhost:99999/updates/a", "invalid url: Port number was not a decimal number between 0 and 65535"},
    };
    for (const auto& c : cases) {
        auto st = ensureAllowedURL(c.url, "localhost");
        if (!c.error) {
            EXPECT_TRUE(st) << c.url << ": " << st.error().message();
        } else {
            ASSERT_FALSE(st) << c.url;
            EXPECT_EQ(st.error().message(), c.error) << c.url;
        }
    }
    EXPECT_TRUE(ensureAllowedURL("https://[::1]:1/updates/a", "::1"));
}

TEST(UpdateUrlRule, SignatureUrlKeepsTheQuery) {
    EXPECT_EQ(*signatureURL("https://localhost:9/updates/u.json?t=17&x=a%20b"),
              "https://localhost:9/updates/u.json.sig?t=17&x=a%20b");
    EXPECT_EQ(*signatureURL("https://localhost/updates/u.json"), "https://localhost/updates/u.json.sig");
}

TEST(UpdateManifest, DecodeTable) {
    struct Case {
        const char* body;
        const char* version;
        const char* error;  // nullptr: decodes
    };
    const Case cases[] = {
        {R"({"version":" 1.2 ","url":"u","sha256":"s","notes":"n","mandatory":true})", " 1.2 ", nullptr},
        {R"({"Version":"1.2"})", "1.2", nullptr},
        {R"({"VERSION":"1","version":"2","Version":"3"})", "2", nullptr},
        {R"({"version":"1","version":"2"})", "2", nullptr},
        {R"({"version":null,"url":null})", "", nullptr},
        {"null", "", nullptr},
        {R"({"version":1.2})", nullptr, "json: cannot unmarshal number into manifest field version of type string"},
        {R"({"notes":["a"]})", nullptr, "json: cannot unmarshal array into manifest field notes of type string"},
        {"[]", nullptr, "json: cannot unmarshal array into manifest of type object"},
    };
    for (const auto& c : cases) {
        auto m = decodeManifest(c.body);
        if (!c.error) {
            ASSERT_TRUE(m) << c.body << ": " << m.error().message();
            EXPECT_EQ(m->version, c.version) << c.body;
        } else {
            ASSERT_FALSE(m) << c.body;
            EXPECT_EQ(m.error().message(), c.error);
        }
    }
    auto full = decodeManifest(R"({"version":"1","url":"u","sha256":"s","notes":"n"})");
    EXPECT_EQ(full->url, "u");
    EXPECT_EQ(full->sha256, "s");
    EXPECT_EQ(full->notes, "n");
    EXPECT_FALSE(decodeManifest("{\"version\":"));

    // Only the JSON value true makes an update mandatory; no other value is an error.
    for (const auto& [body, mandatory] :
         std::initializer_list<std::pair<const char*, bool>>{{R"({"mandatory":true})", true},
                                                             {R"({"mandatory":"true"})", false},
                                                             {R"({"mandatory":1})", false},
                                                             {R"({"mandatory":false})", false},
                                                             {R"({"mandatory":null})", false},
                                                             {R"({})", false}}) {
        auto m = decodeManifest(body);
        ASSERT_TRUE(m) << body;
        EXPECT_EQ(m->mandatory, mandatory) << body;
    }
}

TEST(UpdateManifest, SignatureIsCheckedBeforeAnyMember) {
    const std::string key = b64(kRfcPublicKeyHex);
    // Not even JSON: a bad signature must be what fails.
    auto unsignedGarbage = readSignedManifest("{", signB64("x"), key);
    EXPECT_EQ(unsignedGarbage.error().message(), "invalid manifest signature");

    auto notJson = readSignedManifest("{", signB64("{"), key);
    ASSERT_FALSE(notJson);
    EXPECT_NE(notJson.error().message(), "invalid manifest signature");

    for (const std::string body : {R"({"url":"u"})", R"({"version":"  "})"}) {
        auto m = readSignedManifest(body, signB64(body), key);
        ASSERT_FALSE(m) << body;
        EXPECT_EQ(m.error().message(), "manifest missing version");
    }
    const std::string good = R"({"version":"2.0"})";
    EXPECT_TRUE(readSignedManifest(good, signB64(good), key));
}

}  // namespace
}  // namespace zelk::update
