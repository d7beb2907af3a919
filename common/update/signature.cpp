#include "common/update/signature.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/base/strings.h"
#include "common/encoding/encoding.h"

namespace zelk::update {
namespace {

template <size_t N>
std::optional<std::array<uint8_t, N>> exactly(const std::optional<std::vector<uint8_t>>& bytes) {
    if (!bytes || bytes->size() != N) return std::nullopt;
    std::array<uint8_t, N> out{};
    std::copy(bytes->begin(), bytes->end(), out.begin());
    return out;
}

// The update server may wrap the base64 text; line breaks inside it are not part of the data.
std::string withoutLineBreaks(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c != '\n' && c != '\r') out += c;
    }
    return out;
}

}  // namespace

Result<crypto::Ed25519Signature> decodeSignature(std::string_view body) {
    const std::string_view text = trimSpace(body);
    if (text.empty()) return Error("empty signature");
    if (auto sig = exactly<64>(encoding::base64Decode(withoutLineBreaks(text)))) return *sig;
    std::string_view hex = text;
    if (startsWith(hex, "0x")) hex.remove_prefix(2);
    if (auto sig = exactly<64>(encoding::hexDecode(hex))) return *sig;
    return Error("invalid signature encoding");
}

Result<crypto::Ed25519PublicKey> decodePublicKey(std::string_view base64Text) {
    const auto bytes = encoding::base64Decode(trimSpace(base64Text));
    if (!bytes) return Error("decode public key: illegal base64 data");
    if (bytes->size() != 32) return Error("unexpected public key size: " + std::to_string(bytes->size()));
    crypto::Ed25519PublicKey key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

Status verifyManifestSignature(std::string_view manifestBody, std::string_view signatureBody,
                               std::string_view publicKeyBase64) {
    auto key = decodePublicKey(publicKeyBase64);
    if (!key) return key.error();
    auto sig = decodeSignature(signatureBody);
    if (!sig) return sig.error();
    if (!crypto::ed25519Verify(*key, crypto::view(manifestBody), *sig)) {
        return Error("invalid manifest signature");
    }
    return {};
}

Result<PinDigest> decodePin(std::string_view text) {
    std::string_view pin = trimSpace(text);
    if (startsWith(pin, "sha256/")) pin.remove_prefix(7);
    if (auto digest = exactly<32>(encoding::base64Decode(pin))) return *digest;
    if (auto digest = exactly<32>(encoding::hexDecode(pin))) return *digest;
    return Error("invalid pin format");
}

}  // namespace zelk::update
