#include "engine/src/reality/record.h"

#include <algorithm>

#include "engine/src/reality/key_schedule.h"

namespace zelk::engine::reality {

std::optional<CipherSuite> cipher_suite_from_code(uint16_t code) {
    switch (code) {
    case 0x1301: return CipherSuite::Aes128GcmSha256;
    case 0x1302: return CipherSuite::Aes256GcmSha384;
    case 0x1303: return CipherSuite::Chacha20Poly1305Sha256;
    default: return std::nullopt;
    }
}

uint16_t cipher_suite_code(CipherSuite suite) {
    switch (suite) {
    case CipherSuite::Aes128GcmSha256: return 0x1301;
    case CipherSuite::Aes256GcmSha384: return 0x1302;
    case CipherSuite::Chacha20Poly1305Sha256: return 0x1303;
    }
    return 0;
}

crypto::Hash suite_hash(CipherSuite suite) {
    return suite == CipherSuite::Aes256GcmSha384 ? crypto::Hash::Sha384 : crypto::Hash::Sha256;
}

crypto::AeadAlg suite_aead(CipherSuite suite) {
    switch (suite) {
    case CipherSuite::Aes128GcmSha256: return crypto::AeadAlg::Aes128Gcm;
    case CipherSuite::Aes256GcmSha384: return crypto::AeadAlg::Aes256Gcm;
    case CipherSuite::Chacha20Poly1305Sha256: return crypto::AeadAlg::ChaCha20Poly1305;
    }
    return crypto::AeadAlg::Aes128Gcm;
}

TrafficKeys::~TrafficKeys() {
    crypto::wipe(key);
    crypto::wipe(iv);
}

TrafficKeys traffic_keys_from_secret(CipherSuite suite, ByteView secret) {
    const crypto::Hash hash = suite_hash(suite);
    TrafficKeys keys;
    keys.suite = suite;
    keys.key = hkdf_expand_label(hash, secret, "key", {}, crypto::aeadKeySize(suite_aead(suite)));
    Bytes iv = hkdf_expand_label(hash, secret, "iv", {}, keys.iv.size());
    std::copy(iv.begin(), iv.end(), keys.iv.begin());
    crypto::wipe(iv);
    return keys;
}

std::array<uint8_t, crypto::kAeadNonceSize> nonce_for_sequence(const TrafficKeys& keys, uint64_t sequence) {
    auto nonce = keys.iv;
    for (size_t i = 0; i < 8; ++i) {
        nonce[nonce.size() - 1 - i] ^= static_cast<uint8_t>(sequence >> (8 * i));
    }
    return nonce;
}

RecordCipher::RecordCipher(TrafficKeys keys)
    : keys_(std::move(keys)), aead_(std::make_unique<crypto::Aead>(suite_aead(keys_.suite), keys_.key)) {}

void RecordCipher::rekey(ByteView secret) {
    keys_ = traffic_keys_from_secret(keys_.suite, secret);
    aead_ = std::make_unique<crypto::Aead>(suite_aead(keys_.suite), keys_.key);
    sequence_ = 0;
}

Status RecordCipher::seal_to(uint8_t content_type, std::span<const ByteView> data, size_t size, uint8_t* record) {
    const size_t fragment = size + 1 + crypto::kAeadTagSize;
    record[0] = kContentApplicationData;
    record[1] = 0x03;
    record[2] = 0x03;
    record[3] = static_cast<uint8_t>(fragment >> 8);
    record[4] = static_cast<uint8_t>(fragment);
    pieces_.assign(data.begin(), data.end());
    pieces_.emplace_back(&content_type, 1);
    const auto nonce = nonce_for_sequence(keys_, sequence_);
    const auto sealed = aead_->sealGathered(nonce, ByteView(record, kRecordHeaderSize), pieces_, record + kRecordHeaderSize);
    pieces_.clear();
    if (!sealed) return io_error(IoErrorKind::InvalidData, sealed.error().message());
    ++sequence_;
    return {};
}

Status RecordCipher::seal(uint8_t content_type, ByteView data, Bytes& out) {
    const size_t start = out.size();
    out.resize(start + kRecordHeaderSize + data.size() + 1 + crypto::kAeadTagSize);
    const ByteView pieces[] = {data};
    if (auto st = seal_to(content_type, pieces, data.size(), out.data() + start); !st) {
        out.resize(start);
        return st;
    }
    return {};
}

Status RecordCipher::seal_gathered(uint8_t content_type, std::span<const ByteView> data, WireBuffer& out) {
    size_t size = 0;
    for (const ByteView piece : data) size += piece.size();
    const size_t start = out.size();
    uint8_t* record = out.extend(kRecordHeaderSize + size + 1 + crypto::kAeadTagSize);
    if (auto st = seal_to(content_type, data, size, record); !st) {
        out.truncate(start);
        return st;
    }
    return {};
}

Result<OpenedRecord> RecordCipher::open(ByteView header, std::span<uint8_t> body) {
    if (body.size() < crypto::kAeadTagSize) {
        return io_error(IoErrorKind::InvalidData, "AEAD decryption failed: record shorter than its tag");
    }
    const auto nonce = nonce_for_sequence(keys_, sequence_);
    if (auto st = aead_->open(nonce, header, body, body.data()); !st) {
        return io_error(IoErrorKind::InvalidData, "AEAD decryption failed: " + st.error().message());
    }
    ++sequence_;
    size_t n = body.size() - crypto::kAeadTagSize;
    if (n == 0) return io_error(IoErrorKind::InvalidData, "Decrypted record is empty");
    while (n > 0 && body[n - 1] == 0) --n;
    if (n == 0) return io_error(IoErrorKind::InvalidData, "No content type in decrypted record");
    if (n - 1 > kMaxPlaintextFragment) return io_error(IoErrorKind::InvalidData, "Decrypted record too large");
    return OpenedRecord{body[n - 1], body.first(n - 1)};
}

}  // namespace zelk::engine::reality
