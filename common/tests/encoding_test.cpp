#include <gtest/gtest.h>

#include "common/encoding/encoding.h"

namespace zelk::encoding {
namespace {

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

// RFC 4648 §10.
TEST(Encoding, Base64Rfc4648) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, enc] : vectors) {
        EXPECT_EQ(base64Encode(bytesOf(plain)), enc);
        auto dec = base64Decode(enc);
        ASSERT_TRUE(dec) << enc;
        EXPECT_EQ(str(*dec), plain);
    }
    EXPECT_EQ(base64Encode(bytesOf("fo"), Base64::RawUrl), "Zm8");
    EXPECT_EQ(base64Encode(std::vector<uint8_t>{0xfb, 0xff}, Base64::Url), "-_8=");
    EXPECT_EQ(base64Encode(std::vector<uint8_t>{0xfb, 0xff}, Base64::Std), "+/8=");
}

TEST(Encoding, Base64RefusesWhatIsNotCanonical) {
    struct Case {
        const char* text;
        Base64 form;
    };
    const Case bad[] = {
        {"Zg=", Base64::Std},  {"Zg", Base64::Std},    {"Zm9v\n", Base64::Std}, {"Zh==", Base64::Std},
        {"Z===", Base64::Std}, {"-_8=", Base64::Std},  {"+/8=", Base64::Url},   {"Zg==", Base64::RawStd},
        {"Z", Base64::RawUrl}, {"Zm 9v", Base64::Std},
    };
    for (const auto& c : bad) EXPECT_FALSE(base64Decode(c.text, c.form)) << c.text;
    EXPECT_TRUE(base64Decode("Zm8", Base64::RawStd));
}

TEST(Encoding, Hex) {
    EXPECT_EQ(hexEncode(std::vector<uint8_t>{0x00, 0xAB, 0x10}), "00ab10");
    EXPECT_EQ(*hexDecode("00AB10"), (std::vector<uint8_t>{0x00, 0xAB, 0x10}));
    EXPECT_FALSE(hexDecode("abc"));
    EXPECT_FALSE(hexDecode("0x10"));
    EXPECT_FALSE(hexDecode("zz"));
    EXPECT_TRUE(hexDecode("")->empty());
}

}  // namespace
}  // namespace zelk::encoding
