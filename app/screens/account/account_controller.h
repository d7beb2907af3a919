#pragma once
// The account screen's state and work: the session check when the screen opens, the sign-in
// with its checks and messages, loading the account, sign-out, and opening the maker's account
// page. Requests, tokens and their refresh belong to the web API client; this holds no token.

#include <memory>

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include "common/json/json.h"

namespace zelk::app {

class BackendApiService;

struct AccountState {
    // A sign-in or a load of the account is running.
    bool busy = false;
    // The account panel is shown.
    bool signedIn = false;
    // The session check at opening is running.
    bool restoring = false;
    // The message under the sign-in fields.
    QString error;
    // The name the account panel greets.
    QString displayName;
};

// The greeting's name from the account record: the e-mail's part before "@" (the whole text
// without one), or "User" when the record has no e-mail.
QString accountDisplayName(const json::Json& me);

class AccountController : public QObject {
    Q_OBJECT
public:
    explicit AccountController(std::shared_ptr<BackendApiService> api, QObject* parent = nullptr);

    const AccountState& state() const { return _s; }

    // The session check when the screen opens: the account with a stored session, else the
    // sign-in form.
    QCoro::Task<> restoreSession();
    // Loads the account; a failure returns to the sign-in form with "Session expired...".
    QCoro::Task<> loadData();
    // `email` as typed (it is trimmed here), `password` exactly as typed.
    QCoro::Task<> signIn(QString email, QString password);
    QCoro::Task<> signOut();
    // Opens the maker's account page in the user's browser.
    void openRegister();

    // The page where accounts are made: "/auth" on the maker's web host.
    static QUrl accountPageUrl();

signals:
    void changed();

private:
    std::shared_ptr<BackendApiService> _api;
    AccountState _s;
};

}  // namespace zelk::app
