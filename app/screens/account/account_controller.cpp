#include "app/screens/account/account_controller.h"

#include <exception>
#include <utility>

#include <QDebug>
#include <QDesktopServices>
#include <QPointer>

#include "app/services/backend_api_service.h"
#include "app/services/endpoints.h"

namespace zelk::app {
namespace {

const QString kSessionExpired = QStringLiteral("Session expired. Please sign in again.");
const QString kRequired = QStringLiteral("Email and password are required.");
const QString kSignInFailed = QStringLiteral("Invalid credentials or server error.");

}  // namespace

QString accountDisplayName(const json::Json& me) {
    const auto it = me.is_object() ? me.find("email") : me.end();
    if (it == me.end() || !it->is_string()) return QStringLiteral("User");
    const QString email = QString::fromStdString(it->get<std::string>());
    if (email.isEmpty()) return QStringLiteral("User");
    const qsizetype at = email.indexOf(u'@');
    return at < 0 ? email : email.left(at);
}

AccountController::AccountController(std::shared_ptr<BackendApiService> api, QObject* parent)
    : QObject(parent), _api(std::move(api)) {}

QUrl AccountController::accountPageUrl() {
    return QUrl(QString::fromLatin1(endpoints::kWebBaseUrl) + QStringLiteral("/auth"));
}

QCoro::Task<> AccountController::restoreSession() {
    const QPointer<AccountController> self(this);
    _s.restoring = true;
    emit changed();
    bool session = false;
    try {
        session = _api->hasSession();
    } catch (const std::exception& e) {
        // The stored tokens cannot be read: sign in again.
        qDebug().noquote() << QStringLiteral("Reading the session failed: ") + QString::fromUtf8(e.what());
    }
    if (session) {
        co_await loadData();
        co_return;
    }
    if (!self) co_return;
    _s.signedIn = false;
    _s.restoring = false;
    emit changed();
}

QCoro::Task<> AccountController::loadData() {
    const QPointer<AccountController> self(this);
    const std::shared_ptr<BackendApiService> api = _api;
    _s.busy = true;
    _s.error.clear();
    emit changed();
    std::optional<json::Json> me;
    try {
        me = co_await api->getMe();
        // The list is not shown; asking for it keeps the installation's entry current.
        if (me) co_await api->getDevices();
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("Loading the account failed: ") + QString::fromUtf8(e.what());
        me.reset();
    }
    if (!self) co_return;
    _s.busy = false;
    _s.restoring = false;
    if (!me) {
        // The stored tokens stay: a later refresh may still succeed.
        _s.signedIn = false;
        _s.error = kSessionExpired;
    } else {
        _s.signedIn = true;
        _s.displayName = accountDisplayName(*me);
    }
    emit changed();
}

QCoro::Task<> AccountController::signIn(QString email, QString password) {
    const QPointer<AccountController> self(this);
    const std::shared_ptr<BackendApiService> api = _api;
    _s.busy = true;
    _s.error.clear();
    emit changed();
    email = email.trimmed();
    if (email.isEmpty() || password.isEmpty()) {
        _s.busy = false;
        _s.error = kRequired;
        emit changed();
        co_return;
    }
    std::optional<AuthTokens> tokens;
    try {
        tokens = co_await api->login(email, password);
    } catch (const std::exception& e) {
        // An answer of the wrong shape, or tokens that could not be stored: a failed sign-in.
        qDebug().noquote() << QStringLiteral("Sign-in failed: ") + QString::fromUtf8(e.what());
        tokens.reset();
    }
    if (!self) co_return;
    if (!tokens) {
        _s.busy = false;
        _s.error = kSignInFailed;
        emit changed();
        co_return;
    }
    co_await loadData();
}

QCoro::Task<> AccountController::signOut() {
    const QPointer<AccountController> self(this);
    const std::shared_ptr<BackendApiService> api = _api;
    try {
        co_await api->logout();
    } catch (const std::exception& e) {
        qDebug().noquote() << QStringLiteral("Sign-out failed: ") + QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    _s.signedIn = false;
    _s.displayName.clear();
    emit changed();
}

void AccountController::openRegister() {
    // The user's browser through the desktop's URL opener, and only for a secure address: no
    // command line is ever built from the address.
    const QUrl page = accountPageUrl();
    if (!page.isValid() || page.scheme() != QLatin1String("https")) return;
    if (!QDesktopServices::openUrl(page)) qDebug().noquote() << QStringLiteral("Opening the account page failed");
}

}  // namespace zelk::app
