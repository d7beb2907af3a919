// The account screen against cloudsim over HTTPS (the development CA): sign-in with its checks
// and messages, a session restored through a rotated refresh token, an expired session, sign-out
// keeping the typed fields; and, on scripted answers, what cloudsim never says: a sign-in answer
// of the wrong shape and the greetings of odd account records. Screenshots of each state.

#include <gtest/gtest.h>

#include <QDesktopServices>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QVBoxLayout>

#include "app/components/overlay.h"
#include "app/components/page_navigator.h"
#include "app/main/app_context.h"
#include "app/screens/account/account_controller.h"
#include "app/screens/account/account_screen.h"
#include "app/services/background.h"
#include "app/services/backend_api_service.h"
#include "app/services/endpoints.h"
#include "app/tests/support/cloudsim_process.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/memory_stores.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/widgets/support/widget_test.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::find;
using test::shot;
using test::spinUntil;

// Takes what the desktop's URL opener would hand to the browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

// The account page in a window of the product's size, on the given web API and in-memory stores.
struct AccountWorld {
    explicit AccountWorld(QUrl api, OutsideLimits limits = {}) {
        test::trustDevelopmentCa();
        context.preferences = &prefs;
        context.secureStore = &secure;
        context.makeBackend = [this, api, limits] { return std::make_unique<BackendApiService>(options(api, limits)); };
        window.resize(420, 820);
        window.setAutoFillBackground(true);
        ui::OverlayHost::markRoot(&window);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        nav = new ui::PageNavigator(&window);
        nav->setHome(new QLabel(QStringLiteral("Home")));
        layout->addWidget(nav);
        window.show();
    }

    // A page still pushed is popped, so the push that awaits it ends (a page deleted with the
    // window would leave it waiting for good).
    ~AccountWorld() {
        if (nav && nav->depth() > 1) close();
    }

    BackendApiOptions options(QUrl api, OutsideLimits limits = {}) {
        BackendApiOptions o;
        o.apiBaseUrl = api;
        o.preferences = &prefs;
        o.secureStore = &secure;
        o.limits = limits;
        return o;
    }

    // Pushes a new account page, as the main screen's menu button does.
    AccountScreen* open() {
        screen = new AccountScreen(context.makeBackend());
        restoringAtOpen = screen->controller().state().restoring;
        auto push = [](ui::PageNavigator* n, QWidget* page) -> QCoro::Task<> { co_await n->push(page); };
        startInBackground(push(nav, screen), QStringLiteral("Push failed: "));
        test::settle();
        QObject::connect(&screen->controller(), &AccountController::changed, screen, [this] {
            signInCaptions.append(find<QPushButton>(screen, "signInButton")->text());
            refreshCaptions.append(find<QPushButton>(screen, "refreshButton")->text());
        });
        return screen;
    }
    void close() {
        nav->pop();
        test::settle();
        screen = nullptr;
    }

    const AccountState& state() const { return screen->controller().state(); }
    bool shows(const char* panel) const { return test::findVisible(screen, QString::fromLatin1(panel)) != nullptr; }
    QString error() const { return find<QLabel>(screen, "signInError")->text(); }
    QString heading() const { return find<QLabel>(screen, "accountHeading")->text(); }
    void type(const QString& email, const QString& password) {
        find<QLineEdit>(screen, "emailField")->setText(email);
        find<QLineEdit>(screen, "passwordField")->setText(password);
    }
    void press(const char* button) { test::click(find<QPushButton>(screen, QString::fromLatin1(button))); }
    bool idle() const { return !state().busy && !state().restoring; }

    test::MemoryPreferenceStore prefs;
    test::MemorySecureStore secure;
    AppContext context;
    QWidget window;
    ui::PageNavigator* nav = nullptr;
    AccountScreen* screen = nullptr;
    bool restoringAtOpen = false;
    QStringList signInCaptions;
    QStringList refreshCaptions;
};

QStringList requestsIn(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(f.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

TEST(AccountScreen, SignInChecksItsFieldsAndSignOutKeepsThem) {
    QTemporaryDir dir;
    const QString log = dir.filePath("requests.log");
    test::CloudsimProcess cloud({QStringLiteral("--requests-log"), log});
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    AccountWorld w(cloud.baseUrl());
    w.open();
    ASSERT_TRUE(spinUntil([&] { return w.idle(); }));
    EXPECT_TRUE(w.shows("signInPanel"));
    EXPECT_TRUE(w.shows("accountHeader"));
    EXPECT_FALSE(w.shows("accountPanel"));
    EXPECT_FALSE(w.shows("signInError"));
    EXPECT_EQ(find<QLineEdit>(w.screen, "passwordField")->echoMode(), QLineEdit::Password);

    // Nothing is sent without both: an e-mail of blanks is none, a password of blanks is one.
    for (const auto& [email, password] :
         {std::pair{"", "demo"}, std::pair{"   ", "demo"}, std::pair{"demo@zelkvpn.com", ""}}) {
        w.type(QString::fromLatin1(email), QString::fromLatin1(password));
        w.press("signInButton");
        EXPECT_EQ(w.error(), "Email and password are required.") << email << "/" << password;
        EXPECT_FALSE(w.state().busy);
    }
    w.type(QStringLiteral("demo@zelkvpn.com"), QStringLiteral("   "));
    w.press("signInButton");
    ASSERT_TRUE(spinUntil([&] { return !w.state().busy; }));
    EXPECT_EQ(w.error(), "Invalid credentials or server error.");
    EXPECT_FALSE(requestsIn(log).filter("POST /api/auth/login").isEmpty());

    w.type(QStringLiteral("demo@zelkvpn.com"), QStringLiteral("wrong"));
    w.signInCaptions.clear();
    w.press("signInButton");
    ASSERT_TRUE(spinUntil([&] { return !w.state().busy; }));
    EXPECT_EQ(w.error(), "Invalid credentials or server error.");
    EXPECT_EQ(w.signInCaptions.first(), "Signing in...");
    EXPECT_EQ(w.signInCaptions.last(), "Sign in");
    EXPECT_TRUE(find<QPushButton>(w.screen, "signInButton")->isEnabled());
    EXPECT_FALSE(w.secure.contains("zelk_access"));
    shot(&w.window, "account_sign_in_error");

    // The e-mail goes out trimmed (cloudsim knows it only without the blanks).
    w.type(QStringLiteral("  demo@zelkvpn.com "), QStringLiteral("demo"));
    w.press("signInButton");
    ASSERT_TRUE(spinUntil([&] { return w.state().signedIn && !w.state().busy; }));
    EXPECT_TRUE(w.shows("accountPanel"));
    EXPECT_FALSE(w.shows("signInPanel"));
    EXPECT_FALSE(w.shows("accountHeader"));
    EXPECT_EQ(w.heading(), "Hi, demo");
    EXPECT_NE(w.secure.at("zelk_access"), "<absent>");
    EXPECT_EQ(requestsIn(log).filter("GET /api/devices 200").size(), 1);
    shot(&w.window, "account_signed_in");

    // Sign-out ends the session on the service and here; the fields keep what was typed.
    const QString refresh = w.secure.at("zelk_refresh");
    w.press("signOutButton");
    ASSERT_TRUE(spinUntil([&] { return !w.state().signedIn; }));
    EXPECT_TRUE(w.shows("signInPanel"));
    EXPECT_EQ(find<QLineEdit>(w.screen, "emailField")->text(), "  demo@zelkvpn.com ");
    EXPECT_EQ(find<QLineEdit>(w.screen, "passwordField")->text(), "demo");
    EXPECT_FALSE(w.secure.contains("zelk_access"));
    EXPECT_FALSE(w.secure.contains("zelk_refresh"));
    EXPECT_TRUE(w.secure.contains("zelk_anon_token"));
    EXPECT_TRUE(w.prefs.contains("zelk_install_id"));
    EXPECT_EQ(requestsIn(log).filter("POST /api/auth/logout 200").size(), 1);
    // The refresh token is dead on the service.
    w.secure.values["zelk_refresh"] = refresh;
    BackendApiService probe(w.options(cloud.baseUrl()));
    EXPECT_FALSE(test::run(probe.getMe()));
}

TEST(AccountScreen, SessionRestoredThroughARotatedRefreshTokenThenExpired) {
    test::CloudsimProcess cloud;
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    AccountWorld w(cloud.baseUrl());
    BackendApiService other(w.options(cloud.baseUrl()));
    ASSERT_TRUE(test::run(other.login(QStringLiteral("demo@zelkvpn.com"), QStringLiteral("demo"))));
    const QString firstRefresh = w.secure.at("zelk_refresh");
    // An access token the service does not know, as after it expired.
    w.secure.values["zelk_access"] = QStringLiteral("stale-access-token");

    w.open();
    EXPECT_TRUE(w.restoringAtOpen);
    ASSERT_TRUE(spinUntil([&] { return w.idle(); }));
    EXPECT_TRUE(w.state().signedIn);
    EXPECT_EQ(w.heading(), "Hi, demo");
    const QString secondRefresh = w.secure.at("zelk_refresh");
    EXPECT_NE(secondRefresh, firstRefresh);
    EXPECT_NE(w.secure.at("zelk_access"), "stale-access-token");

    // Refresh with the live tokens.
    w.refreshCaptions.clear();
    w.press("refreshButton");
    ASSERT_TRUE(spinUntil([&] { return !w.state().busy; }));
    EXPECT_EQ(w.refreshCaptions.first(), "Refreshing...");
    EXPECT_TRUE(w.state().signedIn);
    EXPECT_EQ(w.secure.at("zelk_refresh"), secondRefresh);

    // The spent refresh token cannot bring a session back: the form asks to sign in again and
    // the stored tokens stay as they were.
    w.secure.values["zelk_access"] = QStringLiteral("stale-access-token");
    w.secure.values["zelk_refresh"] = firstRefresh;
    w.press("refreshButton");
    ASSERT_TRUE(spinUntil([&] { return !w.state().busy; }));
    EXPECT_FALSE(w.state().signedIn);
    EXPECT_TRUE(w.shows("signInPanel"));
    EXPECT_EQ(w.error(), "Session expired. Please sign in again.");
    EXPECT_EQ(w.secure.at("zelk_access"), "stale-access-token");
    EXPECT_EQ(w.secure.at("zelk_refresh"), firstRefresh);

    // Reopened with the same tokens: the check, then the same message.
    w.close();
    w.open();
    ASSERT_TRUE(spinUntil([&] { return w.idle(); }));
    EXPECT_EQ(w.error(), "Session expired. Please sign in again.");
    shot(&w.window, "account_session_expired");
}

TEST(AccountScreen, CheckingTheSessionWhileTheServiceDoesNotAnswer) {
    test::CloudsimProcess cloud({QStringLiteral("--stall"), QStringLiteral("/api/me")});
    ASSERT_TRUE(cloud.listening()) << cloud.errors().toStdString();
    AccountWorld w(cloud.baseUrl(), OutsideLimits{.connect = 10s, .total = 3s});
    w.secure.values["zelk_access"] = QStringLiteral("access");
    w.secure.values["zelk_refresh"] = QStringLiteral("refresh");
    w.open();
    test::AnimationClock::instance().advance(400ms);
    EXPECT_TRUE(w.shows("checkingPanel"));
    EXPECT_TRUE(w.shows("accountHeader"));
    EXPECT_FALSE(w.shows("signInPanel"));
    shot(&w.window, "account_checking");
    ASSERT_TRUE(spinUntil([&] { return w.idle(); }));
    EXPECT_EQ(w.error(), "Session expired. Please sign in again.");
    EXPECT_EQ(w.secure.at("zelk_access"), "access");
    EXPECT_EQ(w.secure.at("zelk_refresh"), "refresh");
}

TEST(AccountScreen, WrongShapedSignInAnswerAndOddAccountRecords) {
    test::FakeCore api(test::FakeCore::Transport::https);
    api.on("POST", "/api/anon/init", test::FakeReply::json(200, R"({"anon_token":"anon","device_secret":"secret"})"));
    api.on("POST", "/api/auth/login", test::FakeReply::json(200, R"({"access_token":5,"refresh_token":"r"})"));
    api.on("GET", "/api/devices", test::FakeReply::json(200, "[]"));
    AccountWorld w(api.baseUrl());
    w.open();
    ASSERT_TRUE(spinUntil([&] { return w.idle(); }));
    w.type(QStringLiteral("ann@example.com"), QStringLiteral("pw"));
    w.press("signInButton");
    ASSERT_TRUE(spinUntil([&] { return api.count("POST", "/api/auth/login") == 1 && !w.state().busy; }));
    EXPECT_EQ(w.error(), "Invalid credentials or server error.");
    EXPECT_EQ(find<QPushButton>(w.screen, "signInButton")->text(), "Sign in");
    EXPECT_TRUE(find<QPushButton>(w.screen, "signInButton")->isEnabled());
    EXPECT_FALSE(w.secure.contains("zelk_access"));
    w.close();

    w.secure.values["zelk_access"] = QStringLiteral("access");
    const std::pair<const char*, const char*> greetings[] = {
        {R"({"email":"ann@example.com"})", "Hi, ann"},
        {R"({"email":"ann"})", "Hi, ann"},
        {R"({"email":"@example.com"})", "Account"},
        {R"({"email":null})", "Hi, User"},
        {R"({"plan":"free"})", "Hi, User"},
    };
    for (const auto& [record, heading] : greetings) {
        api.on("GET", "/api/me", test::FakeReply::json(200, record));
        w.open();
        ASSERT_TRUE(spinUntil([&] { return w.idle(); }));
        EXPECT_TRUE(w.state().signedIn) << record;
        EXPECT_EQ(w.heading(), heading) << record;
        w.close();
    }
    // "Refresh" while the service takes its time: the button says so and waits.
    api.on("GET", "/api/me", test::FakeReply::json(200, R"({"email":"ann@example.com"})"));
    w.open();
    ASSERT_TRUE(spinUntil([&] { return w.idle(); }));
    api.on("GET", "/api/me", test::FakeReply::json(200, R"({"email":"ann@example.com"})").after(300ms));
    w.press("refreshButton");
    EXPECT_EQ(find<QPushButton>(w.screen, "refreshButton")->text(), "Refreshing...");
    EXPECT_FALSE(find<QPushButton>(w.screen, "refreshButton")->isEnabled());
    shot(&w.window, "account_refreshing");
    ASSERT_TRUE(spinUntil([&] { return w.idle(); }));
    w.close();

    // An answer that is no record.
    api.on("GET", "/api/me", test::FakeReply::json(200, "[]"));
    w.open();
    ASSERT_TRUE(spinUntil([&] { return w.idle(); }));
    EXPECT_EQ(w.error(), "Session expired. Please sign in again.");
}

TEST(AccountScreen, CreateAccountOpensTheAccountPageInTheBrowser) {
    test::FakeCore api(test::FakeCore::Transport::https);
    api.on("POST", "/api/anon/init", test::FakeReply::json(200, R"({"anon_token":"anon","device_secret":"secret"})"));
    api.on("POST", "/api/auth/login", test::FakeReply::json(401, R"({"error":"invalid credentials"})").after(300ms));
    UrlCatcher browser;
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    AccountWorld w(api.baseUrl());
    w.open();
    ASSERT_TRUE(spinUntil([&] { return w.idle(); }));
    w.press("createAccountButton");
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened.first(), QUrl(QString::fromLatin1(endpoints::kWebBaseUrl) + "/auth"));
    EXPECT_EQ(browser.opened.first().scheme(), "https");
    EXPECT_TRUE(find<QLabel>(w.screen, "accountNote")->text().endsWith(browser.opened.first().toString()));

    // Not while a sign-in runs.
    w.type(QStringLiteral("ann@example.com"), QStringLiteral("pw"));
    w.press("signInButton");
    EXPECT_FALSE(find<QPushButton>(w.screen, "createAccountButton")->isEnabled());
    EXPECT_EQ(find<QPushButton>(w.screen, "signInButton")->text(), "Signing in...");
    shot(&w.window, "account_signing_in");
    ASSERT_TRUE(spinUntil([&] { return !w.state().busy; }));
    EXPECT_TRUE(find<QPushButton>(w.screen, "createAccountButton")->isEnabled());
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
}

}  // namespace
}  // namespace zelk::app

#include "account_screen_test.moc"
