#pragma once
// The app's client of the maker's web API: an HTTPS JSON service whose routes lie under "/api".
// It keeps the installation's identity (install id, anonymous token, device secret) and the
// optional sign-in (access and refresh tokens) in the preference and secure stores, so every
// instance sees the same ones; the object itself holds nothing between calls.
//
// Every request goes only to the configured host over https, is bounded (outside_http.h) and
// never logs a token, a password, the device secret or a body. Failures of the network or of
// the service become the values each operation names. A store that fails inside a request
// ends that request like a network failure; outside one (hasSession, ensureAnon called
// directly, logout's clean-up, saving a sign-in) its StoreError reaches the caller.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QUrl>

#include "app/models/auth_tokens.h"
#include "app/models/usage_report.h"
#include "app/services/clock.h"
#include "app/services/outside_http.h"
#include "app/services/stores.h"
#include "common/json/json.h"

namespace zelk::app {

struct BackendApiOptions {
    // "https://<host>[:<port>]"; empty: the build's endpoint. Requests go to this host alone.
    QUrl apiBaseUrl;
    PreferenceStore* preferences = nullptr;  // required
    SecureStore* secureStore = nullptr;      // required
    Clock* clock = nullptr;                  // nullptr: the system clock (a report's signing time)
    OutsideLimits limits;
    // Fills the buffer from a cryptographically secure source (install id, report nonces);
    // nullptr: the system's. Throws when it cannot.
    std::function<void(uint8_t*, size_t)> random;
};

enum class UsageReportResult { ok, error, banned };

// Keys of the stored items.
namespace backend_keys {
inline constexpr const char* kInstallId = "zelk_install_id";  // preference store
inline constexpr const char* kExpires = "zelk_expires";       // preference store
inline constexpr const char* kAnonToken = "zelk_anon_token";  // secure store
inline constexpr const char* kDeviceSecret = "zelk_device_secret";
inline constexpr const char* kAccess = "zelk_access";
inline constexpr const char* kRefresh = "zelk_refresh";
}  // namespace backend_keys

class BackendApiService {
public:
    explicit BackendApiService(BackendApiOptions options);

    // Account.
    // The tokens of a successful sign-in (stored), else nothing. An answer that is JSON but
    // not an object, or whose token members are not texts, throws DataError.
    QCoro::Task<std::optional<AuthTokens>> login(QString email, QString password);
    // Ends the sign-in on the service when possible and always forgets it here; the
    // installation's identity stays.
    QCoro::Task<> logout();
    // An access or a refresh token is stored.
    bool hasSession();
    // The object of GET /me, else nothing.
    QCoro::Task<std::optional<json::Json>> getMe();
    // The array of GET /devices, else an empty array.
    QCoro::Task<json::Json> getDevices();
    // The anonymous token, registering the installation first when its token or secret is
    // missing; nothing when none could be had.
    QCoro::Task<std::optional<QString>> ensureAnon();

    // Reports and lists.
    // Signs and sends one report: to /usage/report when signed in, else /usage/report-anon.
    // Nothing is sent without an anonymous token and a device secret ("error").
    QCoro::Task<UsageReportResult> reportUsage(UsageReport report);
    // Each gives the array the service answered, else an empty array.
    QCoro::Task<json::Json> getNotifications();
    QCoro::Task<json::Json> getServerMetrics();
    QCoro::Task<json::Json> getServerHealth();

    // A fresh install id from the secure random source.
    QString generateInstallId();

private:
    struct ApiResult {
        int status = 0;   // 0: no answer, or refused before sending
        json::Json body;  // null when empty or not JSON
    };
    struct TokenHeaders {
        bool anon = false;
        bool auth = false;
        bool authFirst = false;  // "Authorization" before "X-Anon-Token"
    };
    struct Signature {
        int64_t ts = 0;
        QString nonce;
        QString sig;
    };

    QCoro::Task<json::Json> _request(QByteArray method, QString path, std::optional<json::Json> body, bool auth);
    QCoro::Task<ApiResult> _requestWithStatus(QString path, json::Json body, bool auth, bool anon);
    // One exchange. Store failures throw; network failures give status 0.
    QCoro::Task<ApiResult> _send(QByteArray method, QString path, std::optional<json::Json> body, TokenHeaders tokens);
    static json::Json _readResponse(const QByteArray& body);

    QCoro::Task<bool> _refreshAccessToken();
    QCoro::Task<std::optional<QString>> _initAnon();
    std::optional<Signature> _signUsagePayload(const UsageReport& report);

    // A secure item, moved over from the preference store where an older version kept it.
    std::optional<QString> _readSecure(const char* key);
    std::optional<QString> _getAccessToken() { return _readSecure(backend_keys::kAccess); }
    std::optional<QString> _getRefreshToken() { return _readSecure(backend_keys::kRefresh); }
    std::optional<QString> _getDeviceSecret() { return _readSecure(backend_keys::kDeviceSecret); }
    std::optional<QString> _getAnonToken() { return _readSecure(backend_keys::kAnonToken); }
    bool _hasAccessToken() { return _getAccessToken().has_value(); }
    QString _getInstallId();
    void _saveTokens(const AuthTokens& tokens);
    void _clearTokens();
    void _storeSecure(const char* key, const QString& value);
    QByteArray _randomBytes(size_t n);

    BackendApiOptions _options;
};

}  // namespace zelk::app
