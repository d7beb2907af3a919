#pragma once
// Who the callers are: anonymous installations with their device secrets, the one account and
// its sessions. Access tokens expire; refresh tokens are single use (each refresh issues a new
// pair and the old refresh token is dead from then on). Sessions are kept by the SHA-256 of
// their tokens, never the tokens themselves, so a saved state holds none.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/base/result.h"
#include "common/json/json.h"

namespace zelk::cloudsim {

struct Install {
    std::string installId;
    std::string fingerprint;
    std::string anonToken;
    std::string deviceSecret;
    int64_t lastSeen = 0;
};

struct IssuedTokens {
    std::string access;
    std::string refresh;
    int64_t expiresAt = 0;  // of the access token, seconds since the epoch
};

class Accounts {
public:
    // newToken makes an unguessable token text.
    Accounts(std::string email, std::string password, int64_t accessTtlSeconds, std::function<std::string()> newToken);

    // The identity of an installation, made at its first call; later calls give the same one.
    const Install& initAnon(const std::string& installId, const std::string& fingerprint, int64_t now);
    const Install* installByAnonToken(const std::string& token) const;

    // A new session; device is the caller's installation when it named one.
    std::optional<IssuedTokens> login(const std::string& email, const std::string& password, const Install* device,
                                      int64_t now);
    // Rotates: the presented token is spent, a new pair is issued.
    std::optional<IssuedTokens> refresh(const std::string& refreshToken, int64_t now);
    // Ends the session of the refresh token; false when it is not a live one.
    bool logout(const std::string& refreshToken);
    // True when the access token is live.
    bool accessValid(const std::string& accessToken, int64_t now) const;

    const std::string& email() const { return email_; }
    // The installations that signed in to the account, in the order of their first sign-in.
    std::vector<const Install*> devices() const;

    // Everything above as one JSON object, and back (replacing what is held). The object holds
    // the installations' anonymous tokens and device secrets, which a later /anon/init gives
    // again, and only digests of the session tokens.
    json::Json state() const;
    Status restore(const json::Json& state);

private:
    struct Session {
        std::string accessDigest;
        int64_t accessExpires = 0;
        std::optional<std::string> installId;
    };
    // Issues a new pair for the session, which moves from the key oldDigest (empty: a new one).
    IssuedTokens issue(Session& session, const std::string& oldDigest, int64_t now);

    std::string email_;
    std::string password_;
    int64_t accessTtl_;
    std::function<std::string()> newToken_;
    std::map<std::string, Install> installs_;        // by install id
    std::map<std::string, std::string> anonTokens_;  // token digest -> install id
    std::map<std::string, Session> sessions_;        // by the digest of the live refresh token
    std::vector<std::string> deviceOrder_;           // install ids
};

}  // namespace zelk::cloudsim
