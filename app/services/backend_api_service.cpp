#include "app/services/backend_api_service.h"

#include <stdexcept>
#include <utility>

#include <QDebug>

#include "app/models/data_error.h"
#include "app/services/endpoints.h"
#include "app/services/usage_signature.h"
#include "common/base/random.h"
#include "common/base/strings.h"

namespace zelk::app {
namespace {

namespace keys = backend_keys;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

QString key(const char* k) { return QString::fromLatin1(k); }

std::optional<QString> nonEmpty(std::optional<QString> v) {
    if (v && v->isEmpty()) return std::nullopt;
    return v;
}

std::optional<QString> textMember(const json::Json& obj, const char* name) {
    const auto it = obj.find(name);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return QString::fromStdString(it->get<std::string>());
}

QByteArray jsonText(const json::Json& value) {
    return QByteArray::fromStdString(value.dump(-1, ' ', false, json::Json::error_handler_t::replace));
}

json::Json arrayOrEmpty(json::Json value) { return value.is_array() ? std::move(value) : json::Json::array(); }

void systemRandom(uint8_t* data, size_t size) {
    if (auto st = randomFill(data, size); !st) throw std::runtime_error("random source: " + st.error().message());
}

}  // namespace

BackendApiService::BackendApiService(BackendApiOptions options) : _options(std::move(options)) {
    if (_options.apiBaseUrl.isEmpty()) _options.apiBaseUrl = QUrl(QString::fromLatin1(endpoints::kApiBaseUrl));
    if (!_options.clock) _options.clock = &Clock::system();
    if (!_options.random) _options.random = systemRandom;
    if (!_options.preferences || !_options.secureStore) {
        throw std::invalid_argument("BackendApiService needs the preference store and the secure store");
    }
}

// ---- stores ----------------------------------------------------------------------------------

std::optional<QString> BackendApiService::_readSecure(const char* name) {
    if (auto value = nonEmpty(_options.secureStore->read(key(name)))) return value;
    auto legacy = nonEmpty(_options.preferences->getString(key(name)));
    if (!legacy) return std::nullopt;
    _options.secureStore->write(key(name), *legacy);
    _options.preferences->remove(key(name));
    return legacy;
}

void BackendApiService::_storeSecure(const char* name, const QString& value) {
    _options.secureStore->write(key(name), value);
    _options.preferences->remove(key(name));
}

QByteArray BackendApiService::_randomBytes(size_t n) {
    QByteArray bytes(qsizetype(n), '\0');
    _options.random(reinterpret_cast<uint8_t*>(bytes.data()), n);
    return bytes;
}

QString BackendApiService::generateInstallId() { return installIdText(_randomBytes(16)); }

QString BackendApiService::_getInstallId() {
    if (auto id = nonEmpty(_options.preferences->getString(key(keys::kInstallId)))) return *id;
    const QString id = generateInstallId();
    _options.preferences->setString(key(keys::kInstallId), id);
    return id;
}

void BackendApiService::_saveTokens(const AuthTokens& tokens) {
    _options.secureStore->write(key(keys::kAccess), tokens.access);
    _options.secureStore->write(key(keys::kRefresh), tokens.refresh);
    if (tokens.expires) _options.preferences->setString(key(keys::kExpires), *tokens.expires);
    _options.preferences->remove(key(keys::kAccess));
    _options.preferences->remove(key(keys::kRefresh));
}

void BackendApiService::_clearTokens() {
    _options.secureStore->remove(key(keys::kAccess));
    _options.secureStore->remove(key(keys::kRefresh));
    _options.preferences->remove(key(keys::kAccess));
    _options.preferences->remove(key(keys::kRefresh));
    _options.preferences->remove(key(keys::kExpires));
}

bool BackendApiService::hasSession() { return _getAccessToken().has_value() || _getRefreshToken().has_value(); }

// ---- requests --------------------------------------------------------------------------------

json::Json BackendApiService::_readResponse(const QByteArray& body) {
    const std::string_view text(body.constData(), size_t(body.size()));
    if (text.empty() || !isValidUtf8(text)) return nullptr;
    auto parsed = json::parse(text);
    if (!parsed) return nullptr;
    return std::move(*parsed);
}

QCoro::Task<BackendApiService::ApiResult> BackendApiService::_send(QByteArray method, QString path,
                                                                   std::optional<json::Json> body, TokenHeaders tokens) {
    const QUrl base = _options.apiBaseUrl;
    const QUrl url(base.toString(QUrl::StripTrailingSlash) + QStringLiteral("/api") + path);
    // The one host this service may reach, over https only.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host() != base.host() ||
        url.port(443) != base.port(443) || base.scheme() != QLatin1String("https")) {
        qDebug().noquote() << "Backend request refused: " + url.toDisplayString(QUrl::RemoveQuery);
        co_return ApiResult{};
    }

    OutsideRequest request;
    request.method = method;
    request.url = url;
    request.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json; charset=utf-8")));
    request.headers.append(qMakePair(QByteArray("X-Client"), QByteArray("app")));
    std::optional<QString> anon;
    if (tokens.anon) anon = co_await ensureAnon();
    std::optional<QString> access;
    if (tokens.auth) access = _getAccessToken();
    const auto addAnon = [&] {
        if (anon && !anon->isEmpty()) request.headers.append(qMakePair(QByteArray("X-Anon-Token"), anon->toUtf8()));
    };
    const auto addAuth = [&] {
        if (access) request.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + access->toUtf8()));
    };
    if (tokens.authFirst) {
        addAuth();
        addAnon();
    } else {
        addAnon();
        addAuth();
    }
    if (body) request.body = jsonText(*body);

    const OutsideAnswer answer = co_await sendOutside(std::move(request), _options.limits);
    if (answer.status == 0) {
        qDebug().noquote() << "Backend request failed: " + answer.error;
        co_return ApiResult{};
    }
    co_return ApiResult{answer.status, _readResponse(answer.body)};
}

QCoro::Task<json::Json> BackendApiService::_request(QByteArray method, QString path, std::optional<json::Json> body,
                                                    bool auth) {
    const TokenHeaders tokens{path.startsWith(QLatin1String("/auth/")), auth, false};
    // At most one refresh and one more try per call: a service that answers 401 to fresh tokens
    // too must not keep the app refreshing for ever.
    for (int attempt = 0;; ++attempt) {
        ApiResult result;
        try {
            result = co_await _send(method, path, body, tokens);
        } catch (const std::exception& e) {
            qDebug().noquote() << QStringLiteral("Backend request failed: ") + QString::fromUtf8(e.what());
            co_return json::Json();
        }
        if (result.status == 401 && auth && attempt == 0) {
            bool refreshed = false;
            try {
                refreshed = co_await _refreshAccessToken();
            } catch (const std::exception& e) {
                qDebug().noquote() << QStringLiteral("Token refresh failed: ") + QString::fromUtf8(e.what());
            }
            if (refreshed) continue;
        }
        co_return isSuccess(result.status) ? std::move(result.body) : json::Json(nullptr);
    }
}

QCoro::Task<BackendApiService::ApiResult> BackendApiService::_requestWithStatus(QString path, json::Json body, bool auth,
                                                                                bool anon) {
    try {
        co_return co_await _send("POST", std::move(path), std::move(body), TokenHeaders{anon, auth, true});
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("Backend request failed: ") + QString::fromUtf8(e.what());
    }
    co_return ApiResult{};
}

// ---- identity and tokens ---------------------------------------------------------------------

QCoro::Task<bool> BackendApiService::_refreshAccessToken() {
    const std::optional<QString> token = _getRefreshToken();
    if (!token) co_return false;
    json::Json body = json::Json::object();
    body["refresh_token"] = token->toStdString();
    const json::Json answer = co_await _request("POST", QStringLiteral("/auth/refresh"), std::move(body), false);
    if (answer.is_null()) co_return false;
    const AuthTokens tokens = AuthTokens::fromJson(answer);  // another kind of body throws
    if (tokens.access.isEmpty()) co_return false;
    _saveTokens(tokens);
    co_return true;
}

QCoro::Task<std::optional<QString>> BackendApiService::ensureAnon() {
    const std::optional<QString> token = _getAnonToken();
    const std::optional<QString> secret = _getDeviceSecret();
    if (token && secret) co_return token;
    co_return co_await _initAnon();
}

QCoro::Task<std::optional<QString>> BackendApiService::_initAnon() {
    json::Json body = json::Json::object();
    body["install_id"] = _getInstallId().toStdString();
    body["fingerprint"] = "windows";
    const ApiResult result = co_await _requestWithStatus(QStringLiteral("/anon/init"), std::move(body), false, false);
    if (!isSuccess(result.status) || !result.body.is_object()) co_return std::nullopt;
    const std::optional<QString> token = nonEmpty(textMember(result.body, "anon_token"));
    const std::optional<QString> secret = nonEmpty(textMember(result.body, "device_secret"));
    if (!token) co_return std::nullopt;
    _storeSecure(keys::kAnonToken, *token);
    if (secret) _storeSecure(keys::kDeviceSecret, *secret);
    co_return token;
}

// ---- account ---------------------------------------------------------------------------------

QCoro::Task<std::optional<AuthTokens>> BackendApiService::login(QString email, QString password) {
    json::Json body = json::Json::object();
    body["email"] = email.toStdString();
    body["password"] = password.toStdString();
    const json::Json answer = co_await _request("POST", QStringLiteral("/auth/login"), std::move(body), false);
    if (answer.is_null()) co_return std::nullopt;
    AuthTokens tokens = AuthTokens::fromJson(answer);
    if (tokens.access.isEmpty()) co_return std::nullopt;
    _saveTokens(tokens);
    co_return tokens;
}

QCoro::Task<> BackendApiService::logout() {
    const std::optional<QString> token = _getRefreshToken();
    if (token) {
        json::Json body = json::Json::object();
        body["refresh_token"] = token->toStdString();
        co_await _request("POST", QStringLiteral("/auth/logout"), std::move(body), true);
    }
    _clearTokens();
}

QCoro::Task<std::optional<json::Json>> BackendApiService::getMe() {
    json::Json answer = co_await _request("GET", QStringLiteral("/me"), std::nullopt, true);
    if (!answer.is_object()) co_return std::nullopt;
    co_return answer;
}

QCoro::Task<json::Json> BackendApiService::getDevices() {
    co_return arrayOrEmpty(co_await _request("GET", QStringLiteral("/devices"), std::nullopt, true));
}

// ---- reports and lists -----------------------------------------------------------------------

std::optional<BackendApiService::Signature> BackendApiService::_signUsagePayload(const UsageReport& report) {
    const std::optional<QString> secret = _getDeviceSecret();
    if (!secret) return std::nullopt;
    const QString installId = _getInstallId();
    Signature s;
    // Whole seconds: the floor of the milliseconds over 1000.
    s.ts = _options.clock->now().toMSecsSinceEpoch() / 1000;
    s.nonce = nonceText(_randomBytes(12));
    s.sig = hmacSha256Hex(*secret, usageSignedText(installId, s.ts, s.nonce, report));
    return s;
}

QCoro::Task<UsageReportResult> BackendApiService::reportUsage(UsageReport report) {
    json::Json body = report.toJson();
    const std::optional<QString> anon = co_await ensureAnon();
    if (!anon) co_return UsageReportResult::error;
    const std::optional<Signature> signature = _signUsagePayload(report);
    if (!signature) co_return UsageReportResult::error;
    body["ts"] = signature->ts;
    body["nonce"] = signature->nonce.toStdString();
    body["sig"] = signature->sig.toStdString();

    const bool signedIn = _hasAccessToken();
    const QString path = signedIn ? QStringLiteral("/usage/report") : QStringLiteral("/usage/report-anon");
    const ApiResult result = co_await _requestWithStatus(path, std::move(body), signedIn, true);
    if (result.status == 403 && result.body.is_object()) {
        const auto error = result.body.find("error");
        if (error != result.body.end() && *error == "banned") co_return UsageReportResult::banned;
    }
    co_return isSuccess(result.status) ? UsageReportResult::ok : UsageReportResult::error;
}

QCoro::Task<json::Json> BackendApiService::getNotifications() {
    const bool auth = _hasAccessToken();
    co_return arrayOrEmpty(co_await _request("GET", QStringLiteral("/public/notifications"), std::nullopt, auth));
}

QCoro::Task<json::Json> BackendApiService::getServerMetrics() {
    co_return arrayOrEmpty(co_await _request("GET", QStringLiteral("/servers/metrics"), std::nullopt, false));
}

QCoro::Task<json::Json> BackendApiService::getServerHealth() {
    co_return arrayOrEmpty(co_await _request("GET", QStringLiteral("/servers/health"), std::nullopt, false));
}

}  // namespace zelk::app
