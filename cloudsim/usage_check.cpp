#include "cloudsim/usage_check.h"

#include <cstdint>
#include <iterator>

#include "common/crypto/crypto.h"
#include "common/encoding/encoding.h"

namespace zelk::cloudsim {
namespace {

constexpr size_t kNonceLength = 16;  // 12 bytes in unpadded base64url

bool isBase64UrlChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A byte count: a JSON integer that is not negative, as its decimal text.
bool readCount(const json::Json& body, const char* key, std::string& out) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_number_integer()) return false;
    if (it->is_number_unsigned()) {
        out = std::to_string(it->get<uint64_t>());
        return true;
    }
    const int64_t n = it->get<int64_t>();
    if (n < 0) return false;
    out = std::to_string(n);
    return true;
}

// An optional text member: absent is the empty text, any other type a malformed report.
bool readOptionalText(const json::Json& body, const char* key, std::string& out) {
    const auto it = body.find(key);
    if (it == body.end()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

std::string signedText(const SignedFields& f) {
    std::string text;
    for (const std::string& part :
         {f.installId, std::to_string(f.ts), f.nonce, f.rxBytes, f.txBytes, f.serverName, f.serverAddress, f.protocol}) {
        text += part;
        text += '|';
    }
    text += f.connected ? '1' : '0';
    return text;
}

std::string expectedSignature(std::string_view deviceSecret, std::string_view text) {
    return encoding::hexEncode(crypto::hmac(crypto::Hash::Sha256, crypto::view(deviceSecret), crypto::view(text)));
}

ReportVerdict ReportChecker::check(const json::Json& body, const Install& install, int64_t now) {
    const ReportVerdict malformed{400, "invalid report"};
    if (!body.is_object()) return malformed;

    SignedFields f;
    f.installId = install.installId;
    if (!readCount(body, "rx_bytes", f.rxBytes) || !readCount(body, "tx_bytes", f.txBytes)) return malformed;
    const auto connected = body.find("connected");
    if (connected == body.end() || !connected->is_boolean()) return malformed;
    f.connected = connected->get<bool>();
    if (!readOptionalText(body, "server_name", f.serverName) || !readOptionalText(body, "server_address", f.serverAddress) ||
        !readOptionalText(body, "protocol", f.protocol)) {
        return malformed;
    }
    const auto speed = body.find("speed_mbps");
    if (speed == body.end() || !speed->is_number()) return malformed;
    for (const char* key : {"latency_ms", "jitter_ms", "loss_pct"}) {
        const auto it = body.find(key);
        if (it != body.end() && !it->is_number()) return malformed;
    }
    const auto ts = body.find("ts");
    const auto nonce = body.find("nonce");
    const auto sig = body.find("sig");
    if (ts == body.end() || !ts->is_number_integer() || nonce == body.end() || !nonce->is_string() || sig == body.end() ||
        !sig->is_string()) {
        return malformed;
    }
    if (ts->is_number_unsigned() && ts->get<uint64_t>() > uint64_t(INT64_MAX)) return malformed;
    f.ts = ts->get<int64_t>();
    f.nonce = nonce->get<std::string>();
    if (f.nonce.size() != kNonceLength) return malformed;
    for (char c : f.nonce) {
        if (!isBase64UrlChar(c)) return malformed;
    }

    const std::string expected = expectedSignature(install.deviceSecret, signedText(f));
    const std::string presented = sig->get<std::string>();
    if (!crypto::constantTimeEqual(crypto::view(expected), crypto::view(presented))) {
        return {403, "invalid signature"};
    }
    // Only a genuine report reaches the clock and nonce checks, so a forger cannot spend an
    // installation's nonces.
    if (f.ts < now - window_ || f.ts > now + window_) return {403, "stale report"};
    forgetOld(now);
    const std::string key = install.installId + "|" + f.nonce;
    if (seen_.count(key)) return {409, "replayed report"};
    seen_[key] = f.ts;
    return {};
}

void ReportChecker::forgetOld(int64_t now) {
    // A nonce older than the window can never come back: its report fails the clock check.
    for (auto it = seen_.begin(); it != seen_.end();) {
        it = it->second < now - window_ ? seen_.erase(it) : std::next(it);
    }
}

json::Json ReportChecker::state() const {
    json::Json seen = json::Json::object();
    for (const auto& [key, ts] : seen_) seen[key] = ts;
    return seen;
}

void ReportChecker::restore(const json::Json& state) {
    seen_.clear();
    if (!state.is_object()) return;
    for (const auto& [key, ts] : state.items())
        if (ts.is_number_integer()) seen_[key] = ts.get<int64_t>();
}

}  // namespace zelk::cloudsim
