#pragma once
// Base64 and hex, with strict decoders: any character outside the alphabet, a wrong length or
// stray padding is refused rather than skipped.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::encoding {

enum class Base64 {
    Std,     // "+/" with "=" padding (RFC 4648 §4)
    RawStd,  // "+/" without padding
    Url,     // "-_" with "=" padding (RFC 4648 §5)
    RawUrl,  // "-_" without padding
};

std::string base64Encode(std::span<const uint8_t> data, Base64 form = Base64::Std);
std::optional<std::vector<uint8_t>> base64Decode(std::string_view text, Base64 form = Base64::Std);

// Lower-case hex, two characters per byte, high nibble first.
std::string hexEncode(std::span<const uint8_t> data);
// Upper or lower case; an odd length or any other character is refused.
std::optional<std::vector<uint8_t>> hexDecode(std::string_view text);

inline std::span<const uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace zelk::encoding
