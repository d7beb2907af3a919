#pragma once
// The account page the main screen's menu button opens: a session check at opening, the sign-in
// form, and the panel of the signed-in account with Refresh and Sign out.

#include <memory>

#include <QWidget>

class QLabel;
class QLineEdit;
class QPushButton;

namespace zelk::app {

class AccountController;
class BackendApiService;

namespace ui {
class FrostedCard;
}

class AccountScreen : public QWidget {
    Q_OBJECT
public:
    // Starts the session check at once on the screen's own web API client.
    explicit AccountScreen(std::shared_ptr<BackendApiService> api, QWidget* parent = nullptr);

    AccountController& controller() const { return *_controller; }

private:
    void _render();
    QWidget* _buildHeader();
    QWidget* _buildChecking();
    QWidget* _buildAccount();
    QWidget* _buildSignIn();

    AccountController* _controller;
    QWidget* _header;
    QWidget* _checking;
    QWidget* _account;
    QWidget* _signIn;
    QLabel* _heading;
    QPushButton* _refresh;
    QLineEdit* _email;
    QLineEdit* _password;
    QLabel* _error;
    QPushButton* _signInButton;
    QPushButton* _createAccount;
};

}  // namespace zelk::app
