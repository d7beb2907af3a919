#include "app/screens/account/account_screen.h"

#include <memory>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/components/page_layout.h"
#include "app/components/frosted.h"
#include "app/components/icons.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/screens/account/account_controller.h"
#include "app/services/background.h"
#include "app/services/backend_api_service.h"

namespace zelk::app {
namespace {

using namespace ui;

// Material's "person" glyph.
constexpr char16_t kPersonGlyph = 0xe7fd;

const TextStyle kHeading{20, QFont::DemiBold, theme::kOnBackground};
const TextStyle kPanelTitle{16, QFont::DemiBold, theme::kOnBackground};
const TextStyle kFieldLabel = theme::kBodySmall.with(theme::kSecondary);

// The person icon on a rounded square.
class PersonBadge final : public QWidget {
public:
    explicit PersonBadge(int size) : _size(size) { setFixedSize(size, size); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(theme::kBoxOutline, 1));
        p.setBrush(theme::kBoxFill);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 12, 12);
        paintIcon(p, rect(), kPersonGlyph, _size * 3 / 5, theme::kOnBackground);
    }

private:
    int _size;
};

FrostedCard* panel(double radius, const QString& name) {
    auto* card = new FrostedCard(radius, QMargins(20, 18, 20, 18));
    card->setObjectName(name);
    static_cast<QVBoxLayout*>(card->layout())->setSpacing(10);
    return card;
}

QVBoxLayout* panelLayout(FrostedCard* card) { return static_cast<QVBoxLayout*>(card->layout()); }

QLineEdit* field(const QString& name) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setMinimumHeight(44);
    // The password's hidden characters are bullets (U+2022).
    edit->setStyleSheet(
        QStringLiteral("QLineEdit { background: %1; color: %2; border: 1px solid %3;"
                       " border-radius: 10px; padding: 0 12px; font-size: 15px; lineedit-password-character: 8226; }"
                       "QLineEdit:focus { border: 1px solid %2; }"
                       "QLineEdit:disabled { color: %4; }")
            .arg(theme::css(theme::kFieldFill), theme::css(theme::kOnBackground), theme::css(theme::kOutline),
                 theme::css(theme::kTextDisabled)));
    return edit;
}

}  // namespace

AccountScreen::AccountScreen(std::shared_ptr<BackendApiService> api, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("accountScreen"));
    _controller = new AccountController(std::move(api), this);

    const ScrollingPage page = makeScrollingPage(makePageFrame(this, QStringLiteral("Account")), 16, 12, 20);
    page.content->setObjectName(QStringLiteral("accountContent"));
    QVBoxLayout* column = page.column;
    column->addWidget(_header = _buildHeader());
    column->addWidget(_checking = _buildChecking());
    column->addWidget(_account = _buildAccount());
    column->addWidget(_signIn = _buildSignIn());
    column->addStretch(1);

    connect(_controller, &AccountController::changed, this, &AccountScreen::_render);
    _render();
    startInBackground(_controller->restoreSession(), QStringLiteral("Session check failed: "));
}

QWidget* AccountScreen::_buildHeader() {
    auto* card = panel(18, QStringLiteral("accountHeader"));
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    row->addWidget(new PersonBadge(48));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    texts->addWidget(makeLabel(QStringLiteral("Zelk Cabinet"), kHeading));
    QLabel* subtitle = makeLabel(QStringLiteral("Your ZelkVPN account on this device."), theme::kBodySmall);
    subtitle->setWordWrap(true);
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    panelLayout(card)->addLayout(row);
    return card;
}

QWidget* AccountScreen::_buildChecking() {
    auto* card = panel(18, QStringLiteral("checkingPanel"));
    card->layout()->addWidget(makeLabel(QStringLiteral("Checking session"), kPanelTitle));
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(new Spinner(18, 2, theme::kOnBackground));
    row->addWidget(makeLabel(QStringLiteral("Loading account..."), theme::kBodyMedium), 1);
    panelLayout(card)->addLayout(row);
    return card;
}

QWidget* AccountScreen::_buildAccount() {
    auto* card = panel(22, QStringLiteral("accountPanel"));
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    row->addWidget(new PersonBadge(56));
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    _heading = makeLabel(QString(), kHeading);
    _heading->setObjectName(QStringLiteral("accountHeading"));
    _heading->setWordWrap(true);
    texts->addWidget(_heading);
    QLabel* subtitle = makeLabel(QStringLiteral("All account data in one place."), theme::kBodySmall);
    subtitle->setWordWrap(true);
    texts->addWidget(subtitle);
    row->addLayout(texts, 1);
    panelLayout(card)->addLayout(row);

    auto* divider = new QFrame;
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: %1;").arg(theme::css(theme::kHairline)));
    card->layout()->addWidget(divider);

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    _refresh = makeButton(QStringLiteral("Refresh"), ButtonVariant::outlined);
    _refresh->setObjectName(QStringLiteral("refreshButton"));
    QPushButton* signOut = makeButton(QStringLiteral("Sign out"), ButtonVariant::raised);
    signOut->setObjectName(QStringLiteral("signOutButton"));
    setButtonColors(signOut, theme::kError, theme::kOnPrimary);
    buttons->addWidget(_refresh, 1);
    buttons->addWidget(signOut, 1);
    panelLayout(card)->addLayout(buttons);

    connect(_refresh, &QPushButton::clicked, this,
            [this] { startInBackground(_controller->loadData(), QStringLiteral("Refreshing the account failed: ")); });
    connect(signOut, &QPushButton::clicked, this,
            [this] { startInBackground(_controller->signOut(), QStringLiteral("Sign-out failed: ")); });
    return card;
}

QWidget* AccountScreen::_buildSignIn() {
    auto* card = panel(18, QStringLiteral("signInPanel"));
    auto* layout = static_cast<QVBoxLayout*>(card->layout());
    layout->addWidget(makeLabel(QStringLiteral("Sign in"), kPanelTitle));
    layout->addWidget(makeLabel(QStringLiteral("Email"), kFieldLabel));
    _email = field(QStringLiteral("emailField"));
    _email->setInputMethodHints(Qt::ImhEmailCharactersOnly | Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    layout->addWidget(_email);
    layout->addWidget(makeLabel(QStringLiteral("Password"), kFieldLabel));
    _password = field(QStringLiteral("passwordField"));
    _password->setEchoMode(QLineEdit::Password);
    _password->setInputMethodHints(Qt::ImhHiddenText | Qt::ImhSensitiveData | Qt::ImhNoAutoUppercase |
                                   Qt::ImhNoPredictiveText);
    layout->addWidget(_password);
    _error = makeLabel(QString(), theme::kBodySmall.with(theme::kError));
    _error->setObjectName(QStringLiteral("signInError"));
    _error->setWordWrap(true);
    layout->addWidget(_error);
    _signInButton = makeButton(QStringLiteral("Sign in"), ButtonVariant::raised);
    _signInButton->setObjectName(QStringLiteral("signInButton"));
    layout->addWidget(_signInButton);
    _createAccount = makeButton(QStringLiteral("Create account"), ButtonVariant::outlined);
    _createAccount->setObjectName(QStringLiteral("createAccountButton"));
    layout->addWidget(_createAccount);
    QLabel* note = makeLabel(QStringLiteral("New accounts are created on the ZelkVPN account page: ") +
                                 AccountController::accountPageUrl().toString(),
                             theme::kBodySmall);
    note->setObjectName(QStringLiteral("accountNote"));
    note->setWordWrap(true);
    layout->addWidget(note);

    connect(_signInButton, &QPushButton::clicked, this, [this] {
        startInBackground(_controller->signIn(_email->text(), _password->text()), QStringLiteral("Sign-in failed: "));
    });
    connect(_createAccount, &QPushButton::clicked, this, [this] { _controller->openRegister(); });
    return card;
}

void AccountScreen::_render() {
    const AccountState& s = _controller->state();
    _header->setVisible(s.restoring || !s.signedIn);
    _checking->setVisible(s.restoring);
    _account->setVisible(!s.restoring && s.signedIn);
    _signIn->setVisible(!s.restoring && !s.signedIn);

    _heading->setText(s.displayName.isEmpty() ? QStringLiteral("Account") : QStringLiteral("Hi, ") + s.displayName);
    _refresh->setText(s.busy ? QStringLiteral("Refreshing...") : QStringLiteral("Refresh"));
    _refresh->setEnabled(!s.busy);

    _error->setText(s.error);
    _error->setVisible(!s.error.isEmpty());
    _signInButton->setText(s.busy ? QStringLiteral("Signing in...") : QStringLiteral("Sign in"));
    _signInButton->setEnabled(!s.busy);
    _createAccount->setEnabled(!s.busy);
}

}  // namespace zelk::app
