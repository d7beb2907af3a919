#include "cloudsim/accounts.h"

#include <algorithm>
#include <utility>

#include "common/crypto/crypto.h"

namespace zelk::cloudsim {

Accounts::Accounts(std::string email, std::string password, int64_t accessTtlSeconds,
                   std::function<std::string()> newToken)
    : email_(std::move(email)),
      password_(std::move(password)),
      accessTtl_(accessTtlSeconds),
      newToken_(std::move(newToken)) {}

const Install& Accounts::initAnon(const std::string& installId, const std::string& fingerprint, int64_t now) {
    auto it = installs_.find(installId);
    if (it == installs_.end()) {
        Install fresh{installId, fingerprint, newToken_(), newToken_(), now};
        anonTokens_[fresh.anonToken] = installId;
        it = installs_.emplace(installId, std::move(fresh)).first;
    }
    it->second.lastSeen = now;
    return it->second;
}

const Install* Accounts::installByAnonToken(const std::string& token) const {
    const auto it = anonTokens_.find(token);
    if (it == anonTokens_.end()) return nullptr;
    return &installs_.at(it->second);
}

IssuedTokens Accounts::issue(Session& session, const std::string& oldRefresh, int64_t now) {
    IssuedTokens t{newToken_(), newToken_(), now + accessTtl_};
    session.access = t.access;
    session.accessExpires = t.expiresAt;
    Session moved = std::move(session);
    if (!oldRefresh.empty()) sessions_.erase(oldRefresh);
    sessions_[t.refresh] = std::move(moved);
    return t;
}

std::optional<IssuedTokens> Accounts::login(const std::string& email, const std::string& password,
                                            const Install* device, int64_t now) {
    const bool emailOk = crypto::constantTimeEqual(crypto::view(email), crypto::view(email_));
    const bool passwordOk = crypto::constantTimeEqual(crypto::view(password), crypto::view(password_));
    if (!emailOk || !passwordOk) return std::nullopt;
    Session session;
    if (device) {
        session.installId = device->installId;
        if (std::find(deviceOrder_.begin(), deviceOrder_.end(), device->installId) == deviceOrder_.end()) {
            deviceOrder_.push_back(device->installId);
        }
    }
    return issue(session, "", now);
}

std::optional<IssuedTokens> Accounts::refresh(const std::string& refreshToken, int64_t now) {
    const auto it = sessions_.find(refreshToken);
    if (it == sessions_.end()) return std::nullopt;
    return issue(it->second, refreshToken, now);
}

bool Accounts::logout(const std::string& refreshToken) { return sessions_.erase(refreshToken) > 0; }

bool Accounts::accessValid(const std::string& accessToken, int64_t now) const {
    if (accessToken.empty()) return false;
    for (const auto& [refresh, s] : sessions_) {
        if (s.access == accessToken) return now < s.accessExpires;
    }
    return false;
}

std::vector<const Install*> Accounts::devices() const {
    std::vector<const Install*> out;
    for (const std::string& id : deviceOrder_) {
        if (auto it = installs_.find(id); it != installs_.end()) out.push_back(&it->second);
    }
    return out;
}

}  // namespace zelk::cloudsim
