#include "engine/src/reality/reality_config.h"

#include <gtest/gtest.h>

namespace zelk::engine::reality {
namespace {

// 32 bytes whose standard base64 has "+" and "/" in it, and the same key in its other forms.
const char* kStdKey = "+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/+/8=";
const char* kUrlKey = "-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_-_8";
const char* kPlainKey = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

RealityConfig config(std::string key, std::string server_name, std::string short_id, std::string fingerprint) {
    RealityConfig c;
    c.public_key = std::move(key);
    c.server_name = std::move(server_name);
    c.short_id = std::move(short_id);
    c.fingerprint = std::move(fingerprint);
    return c;
}

TEST(RealityConfig, Verification) {
    struct Case {
        RealityConfig config;
        const char* message;  // empty: passes
    };
    const std::vector<Case> cases = {
        {config(kStdKey, "a.example", "", "chrome"), ""},
        {config(kUrlKey, "a.example", "0123456789abcdef", "FF"), ""},
        {config(std::string(kPlainKey).substr(0, 43), "a.example", "", "Chrome"), ""},
        {config("", "", "", "chrome"), "Invalid configuration: REALITY public key cannot be empty"},
        {config(std::string(kStdKey).substr(0, 43), "a.example", "", "chrome"),
         "Invalid configuration: REALITY public key must be valid base64 or hex"},
        {config(std::string(kUrlKey) + "=", "a.example", "", "chrome"),
         "Invalid configuration: REALITY public key must be valid base64 or hex"},
        {config("AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", "", "", "chrome"),
         "Invalid configuration: REALITY public key must be 32 bytes, got 31"},
        {config(kStdKey, "", "", "chrome"), "Invalid configuration: REALITY server name (SNI) cannot be empty"},
        {config(kStdKey, std::string(256, 'a'), "", "chrome"),
         "Invalid configuration: REALITY server name (SNI) must be at most 255 bytes, got 256"},
        {config(kStdKey, "a.example", "0123456789abcdef01", "chrome"),
         "Invalid configuration: REALITY short ID must be <= 8 bytes, got 9"},
        {config(kStdKey, "a.example", "abc", "chrome"),
         "Invalid configuration: Invalid REALITY short ID hex: Odd number of digits"},
        {config(kStdKey, "a.example", "0g", "chrome"),
         "Invalid configuration: Invalid REALITY short ID hex: Invalid character 'g' at position 1"},
        {config(kStdKey, "a.example", "", "opera"),
         "Invalid configuration: Unknown browser fingerprint: opera. Supported: chrome, firefox, safari, edge, random"},
    };
    for (const auto& c : cases) {
        auto r = verify_reality_config(c.config);
        EXPECT_EQ(r.ok() ? "" : r.error().message(), c.message) << c.config.public_key;
    }
}

TEST(RealityConfig, KeyFormsAndFingerprints) {
    auto a = decode_public_key(kStdKey);
    auto b = decode_public_key(kUrlKey);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(decode_public_key(std::string(64, 'a'))->size(), 48u);  // also valid base64: first form wins
    EXPECT_EQ(decode_public_key("0a0B")->size(), 3u);
    EXPECT_EQ(*parse_fingerprint("CHROMIUM"), Fingerprint::Chrome);
    EXPECT_EQ(*parse_fingerprint("ff"), Fingerprint::Firefox);
    auto built = build_reality_client_config(config(kStdKey, "a.example", "0123", "edge"));
    ASSERT_TRUE(built.ok());
    EXPECT_EQ(built->short_id, (Bytes{0x01, 0x23}));
    EXPECT_EQ(built->public_key[0], 0xfb);
}

}  // namespace
}  // namespace zelk::engine::reality
