/*
 * Keeps the one account, its installations and its sessions in maps keyed by install id and by hex
 * SHA-256 digests of tokens, so each lookup hashes the presented token and compares digests.
 * initAnon creates an installation once and indexes its anonymous token's digest. login checks the
 * configured credentials and, through issue, stores a session under the digest of its refresh
 * token. refresh finds that digest and re-keys the same session under a new one. state and restore
 * carry all four containers through JSON, and restore validates everything before replacing any of
 * them.
 */
#include "cloudsim/accounts.h"

#include <algorithm>
#include <utility>

#include "common/crypto/crypto.h"
#include "common/encoding/encoding.h"

namespace zelk::cloudsim {
namespace {

// The lower-case hex SHA-256 of a token: what the service keeps in its place.
std::string digest(const std::string& token) { return encoding::hexEncode(crypto::sha256(crypto::view(token))); }

// Gives nothing when the key is absent or holds something other than a JSON string, so restore
// treats a wrong type the same as a missing member.
std::optional<std::string> text(const json::Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Accepts only integer JSON numbers: a value such as 12.5, or the string "12", gives nothing.
std::optional<int64_t> number(const json::Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}

}  // namespace

// newToken is called for every token and secret made here: two for each new installation and two
// for each issued pair.
Accounts::Accounts(std::string email, std::string password, int64_t accessTtlSeconds, std::function<std::string()> newToken)
    : email_(std::move(email)),
      password_(std::move(password)),
      accessTtl_(accessTtlSeconds),
      newToken_(std::move(newToken)) {}

// For a known id, the stored fingerprint and tokens stay as they were and only lastSeen moves to
// now, so a different fingerprint on a later call is ignored.
const Install& Accounts::initAnon(const std::string& installId, const std::string& fingerprint, int64_t now) {
    auto it = installs_.find(installId);
    if (it == installs_.end()) {
        // The aggregate follows Install's member order, so the first newToken_ result becomes
        // anonToken and the second becomes deviceSecret.
        Install fresh{installId, fingerprint, newToken_(), newToken_(), now};
        // Indexed before the move on the next line, while fresh.anonToken can still be read.
        anonTokens_[digest(fresh.anonToken)] = installId;
        it = installs_.emplace(installId, std::move(fresh)).first;
    }
    it->second.lastSeen = now;
    return it->second;
}

// The pointer refers into installs_ and stays valid while that entry exists; restore replaces the
// whole map.
const Install* Accounts::installByAnonToken(const std::string& token) const {
    const auto it = anonTokens_.find(digest(token));
    if (it == anonTokens_.end()) return nullptr;
    // at relies on each digest in anonTokens_ naming a stored install; initAnon and restore always
    // insert the two together.
    return &installs_.at(it->second);
}

// The session passed in may be the map entry stored under oldDigest, as it is from refresh. It is
// therefore moved into a local before the erase destroys that entry, then stored under the new
// key. Example: refresh with token R finds sha256(R), issues A2 and R2, erases sha256(R) and
// stores the session at sha256(R2), so R no longer matches.
IssuedTokens Accounts::issue(Session& session, const std::string& oldDigest, int64_t now) {
    // With a TTL of 0, expiresAt equals now, and accessValid rejects the token even in the same
    // second because it requires now < expires.
    IssuedTokens t{newToken_(), newToken_(), now + accessTtl_};
    session.accessDigest = digest(t.access);
    session.accessExpires = t.expiresAt;
    Session moved = std::move(session);
    if (!oldDigest.empty()) sessions_.erase(oldDigest);
    sessions_[digest(t.refresh)] = std::move(moved);
    return t;
}

std::optional<IssuedTokens> Accounts::login(const std::string& email, const std::string& password, const Install* device,
                                            int64_t now) {
    // Both comparisons run before either result is checked, so a wrong email does not skip the
    // password comparison.
    const bool emailOk = crypto::constantTimeEqual(crypto::view(email), crypto::view(email_));
    const bool passwordOk = crypto::constantTimeEqual(crypto::view(password), crypto::view(password_));
    if (!emailOk || !passwordOk) return std::nullopt;
    Session session;
    // Without a device the session has no installId and deviceOrder_ is unchanged. A device that
    // signs in again is not appended twice, so it keeps the position of its first sign-in.
    if (device) {
        session.installId = device->installId;
        if (std::find(deviceOrder_.begin(), deviceOrder_.end(), device->installId) == deviceOrder_.end()) {
            deviceOrder_.push_back(device->installId);
        }
    }
    return issue(session, "", now);
}

// A digest that is not stored, including one spent by an earlier refresh or logout, gives nothing.
std::optional<IssuedTokens> Accounts::refresh(const std::string& refreshToken, int64_t now) {
    const std::string key = digest(refreshToken);
    const auto it = sessions_.find(key);
    if (it == sessions_.end()) return std::nullopt;
    return issue(it->second, key, now);
}

// erase returns the number of entries removed, so a second logout with the same token returns
// false.
bool Accounts::logout(const std::string& refreshToken) { return sessions_.erase(digest(refreshToken)) > 0; }

// Scans every session, because sessions_ is keyed by refresh digests; the first session holding
// this access digest decides the result. issue overwrites accessDigest on each refresh, so the
// previous access token stops matching before its expiry.
bool Accounts::accessValid(const std::string& accessToken, int64_t now) const {
    if (accessToken.empty()) return false;
    const std::string presented = digest(accessToken);
    for (const auto& [refresh, s] : sessions_) {
        if (s.accessDigest == presented) return now < s.accessExpires;
    }
    return false;
}

// Ids in deviceOrder_ with no matching install are skipped; restore does not check devices against
// installs.
std::vector<const Install*> Accounts::devices() const {
    std::vector<const Install*> out;
    for (const std::string& id : deviceOrder_) {
        if (auto it = installs_.find(id); it != installs_.end()) out.push_back(&it->second);
    }
    return out;
}

// Anonymous tokens and device secrets are written in clear, but sessions only as digests, which
// restore takes back as map keys without hashing them again.
json::Json Accounts::state() const {
    json::Json installs = json::Json::array();
    for (const auto& [id, i] : installs_) {
        installs.push_back({{"install_id", i.installId},
                            {"fingerprint", i.fingerprint},
                            {"anon_token", i.anonToken},
                            {"device_secret", i.deviceSecret},
                            {"last_seen", i.lastSeen}});
    }
    json::Json sessions = json::Json::array();
    for (const auto& [refreshDigest, s] : sessions_) {
        json::Json one = {
            {"refresh_sha256", refreshDigest}, {"access_sha256", s.accessDigest}, {"access_expires", s.accessExpires}};
        if (s.installId) one["install_id"] = *s.installId;
        sessions.push_back(std::move(one));
    }
    return {{"installs", std::move(installs)}, {"sessions", std::move(sessions)}, {"devices", deviceOrder_}};
}

// Fills local containers and assigns them to the members only after every entry has passed, so a
// failure leaves the held state untouched. A missing top-level array counts as empty.
Status Accounts::restore(const json::Json& state) {
    if (!state.is_object()) return Error("accounts: not an object");
    std::map<std::string, Install> installs;
    std::map<std::string, std::string> anonTokens;
    std::map<std::string, Session> sessions;
    std::vector<std::string> devices;
    for (const json::Json& i : state.value("installs", json::Json::array())) {
        if (!i.is_object()) return Error("accounts: an installation is not an object");
        const auto id = text(i, "install_id");
        const auto fingerprint = text(i, "fingerprint");
        const auto anon = text(i, "anon_token");
        const auto secret = text(i, "device_secret");
        const auto seen = number(i, "last_seen");
        // An empty install id, anonymous token or device secret is rejected; an empty fingerprint
        // is allowed.
        if (!id || id->empty() || !fingerprint || !anon || anon->empty() || !secret || secret->empty() || !seen) {
            return Error("accounts: an installation lacks a member");
        }
        // Hashed here because state wrote the anonymous token in clear.
        anonTokens[digest(*anon)] = *id;
        installs[*id] = Install{*id, *fingerprint, *anon, *secret, *seen};
    }
    for (const json::Json& s : state.value("sessions", json::Json::array())) {
        if (!s.is_object()) return Error("accounts: a session is not an object");
        const auto refresh = text(s, "refresh_sha256");
        const auto access = text(s, "access_sha256");
        const auto expires = number(s, "access_expires");
        if (!refresh || !access || !expires) return Error("accounts: a session lacks a member");
        // The digests are stored as given, without checking that they are hex. install_id is
        // optional, and a value that is not a string is dropped.
        sessions[*refresh] = Session{*access, *expires, text(s, "install_id")};
    }
    for (const json::Json& d : state.value("devices", json::Json::array())) {
        if (!d.is_string()) return Error("accounts: a device is not a text");
        devices.push_back(d.get<std::string>());
    }
    installs_ = std::move(installs);
    anonTokens_ = std::move(anonTokens);
    sessions_ = std::move(sessions);
    deviceOrder_ = std::move(devices);
    return {};
}

}  // namespace zelk::cloudsim
