// The server card and the selector on a scripted core whose presets point at TCP listeners of the
// test: the selector's states, its menus with their ping figures and flags, where a menu opens
// near the window's bottom, what closes menus and the dialog, the four preferences written in
// order, the pings themselves and the automatic choice by ping.

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTcpServer>

#include "app/components/elided_label.h"
#include "app/components/frosted_dialog.h"
#include "app/components/icons.h"
#include "app/components/overlay.h"
#include "app/components/toggle_switch.h"
#include "app/screens/home/dropdown.h"
#include "app/screens/home/home_servers.h"
#include "app/screens/home/server_selector.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/widgets/support/home_harness.h"
#include "app/tests/widgets/support/widget_test.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::FakeReply;
using test::find;
using test::settle;
using test::shot;
using test::shown;
using test::spinUntil;

// The preference store of the harness, with every write recorded as "key=value".
class RecordingPreferences final : public PreferenceStore {
public:
    explicit RecordingPreferences(PreferenceStore& inner) : _inner(inner) {}
    QStringList writes;

    std::optional<QString> getString(const QString& key) override { return _inner.getString(key); }
    std::optional<bool> getBool(const QString& key) override { return _inner.getBool(key); }
    std::optional<QStringList> getStringList(const QString& key) override { return _inner.getStringList(key); }
    void setString(const QString& key, const QString& value) override {
        writes << key + u'=' + value;
        _inner.setString(key, value);
    }
    void setBool(const QString& key, bool value) override {
        writes << key + u'=' + (value ? "true" : "false");
        _inner.setBool(key, value);
    }
    void setStringList(const QString& key, const QStringList& value) override { _inner.setStringList(key, value); }
    void remove(const QString& key) override { _inner.remove(key); }

private:
    PreferenceStore& _inner;
};

QStringList choiceWrites(const char* group, const char* country, const char* profile, bool automatic) {
    return {QString("server_group=") + group, QString("server_country=") + country, QString("server_profile_id=") + profile,
            QString("server_auto=") + (automatic ? "true" : "false")};
}

QString presetJson(const char* id, const char* country, const char* city, int port) {
    return QString(R"({"id":"%1","name":"%3","country":"%2","city":"%3","source":"preset",)"
                   R"("server":{"address":"127.0.0.1","port":%4}})")
        .arg(id, country, city)
        .arg(port);
}

class SelectorOnScriptedCore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_listener.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&_listener, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = _listener.nextPendingConnection()) {
                ++_accepted;
                s->deleteLater();
            }
        });
        const int closed = test::closedLoopbackPort();
        // Frankfurt is never pinged (port 0), Rotterdam refuses, Amsterdam answers.
        const QStringList presets = {
            presetJson("f1", "Germany", "Frankfurt", 0),
            presetJson("n1", "Netherlands", "Rotterdam", closed),
            presetJson("n2", "Netherlands", "Amsterdam", _listener.serverPort()),
            presetJson("n3", "Netherlands", "Utrecht", 0),
            presetJson("n4", "Netherlands", "Eindhoven", 0),
            presetJson("n5", "Netherlands", "Groningen", 0),
        };
        _core.on("GET", "/api/profiles", FakeReply::json(200, ("[" + presets.join(',') + "]").toStdString()));
        // Connected as far as the core's state goes: the zero counters below never end a
        // connection of the screen's.
        _core.on("GET", "/api/status", FakeReply::json(200, R"({"state":"connected"})"));
        _core.on("POST", "/api/connect", FakeReply::json(200, R"({"status":"connected"})"));
        _core.on("POST", "/api/disconnect", FakeReply::json(200, R"({"status":"disconnected"})"));
        _core.on("GET", "/api/settings", FakeReply::json(200, "{}"));
        _core.on("GET", "/api/stats", FakeReply::json(200, R"({"bytes_sent":0,"bytes_received":0,"connection_time":0})"));
        _core.on("GET", "/ip", FakeReply::json(200, R"({"ip":"203.0.113.7"})"));
        _h.context.endpoints.publicAddress = QUrl(_core.baseUrl().toString() + "/ip");
        _h.context.preferences = &_prefs;
    }

    void TearDown() override {
        if (_h.controller && _h.controller->isConnected()) test::run(_h.controller->toggleConnection());
        EXPECT_TRUE(spinUntil([&] { return !_h.controller || !_h.controller->statisticsLoopRunning(); }));
        EXPECT_TRUE(spinUntil([&] { return _h.supervisor->backgroundTasks() == 0; }));
        for (auto* e : ui::OverlayHost::of(&_h.window)->entries()) e->remove();
        settle();
    }

    void buildAndPing() {
        _h.build();
        ASSERT_TRUE(spinUntil([&] {
            const ServerState& s = _h.controller->servers().state();
            return s.lastPingMs.count("n1") && s.lastPingMs.count("n2");
        }));
    }

    ServerCard* card() { return find<ServerCard>(_h.view, "serverCard"); }
    QWidget* dialog() { return test::findVisible(&_h.window, "serverSelectorDialog"); }
    void openSelector() {
        test::click(find<QPushButton>(card(), "changeServerButton"));
        ASSERT_TRUE(dialog());
        settle();
    }
    DropdownField* field(const char* name) { return shown<DropdownField>(&_h.window, name); }
    // The items of an open menu: their labels, or the city and ping figure of a city item.
    QStringList menuTexts(DropdownMenus::Menu menu) {
        QStringList out;
        MenuContainer* m = card()->menus().container(menu);
        if (!m) return out;
        for (MenuItem* item : m->items()) {
            QString text = item->label();
            if (auto* city = item->findChild<ui::ElidedLabel*>("cityName"))
                text = city->text() + " " + item->findChild<QLabel*>("pingText")->text() + " " +
                       item->findChild<CountryBadge*>("countryBadge")->text();
            out << (item->isSelected() ? "[" + text + "]" : text);
        }
        return out;
    }
    void tapItem(DropdownMenus::Menu menu, int index) {
        MenuItem* item = card()->menus().container(menu)->items().at(index);
        test::click(item);
    }
    // A click on the barrier of the topmost overlay entry at a point of the window.
    void clickBarrier(QPoint inWindow) {
        ui::OverlayEntry* top = ui::OverlayHost::of(&_h.window)->entries().last();
        test::click(top, top->mapFrom(&_h.window, inWindow));
    }

    test::FakeCore _core;
    QTcpServer _listener;
    int _accepted = 0;
    QTemporaryDir _noCore;
    test::HomeHarness _h{_core.baseUrl(), _noCore.path()};
    RecordingPreferences _prefs{_h.preferences};
};

TEST_F(SelectorOnScriptedCore, StatesMenusAndTheChoiceWrittenInOrder) {
    buildAndPing();
    const ServerState& s = _h.controller->servers().state();
    EXPECT_EQ(s.countries, (QStringList{"Germany", "Netherlands"}));
    EXPECT_EQ(find<ui::ElidedLabel>(card(), "serverCardLabel")->text(), "Automatic optimal");
    EXPECT_TRUE(_prefs.writes.isEmpty());  // a load and a repair write nothing
    shot(&_h.window, "servers_card_automatic");

    // Automatic: the title row and the switch only.
    openSelector();
    EXPECT_TRUE(shown<ui::ToggleSwitch>(&_h.window, "autoSelectSwitch")->value());
    // It opens on, not sliding there from off.
    EXPECT_EQ(shown<ui::ToggleSwitch>(&_h.window, "autoSelectSwitch")->position(), 1.0);
    EXPECT_FALSE(test::findVisible(&_h.window, "manualChoice"));
    shot(&_h.window, "server_selector_automatic");

    // Manual: the repair kept the first country's first city, and the choice is written.
    test::click(shown<ui::ToggleSwitch>(&_h.window, "autoSelectSwitch"));
    EXPECT_TRUE(test::findVisible(&_h.window, "manualChoice"));
    EXPECT_TRUE(shown<QPushButton>(&_h.window, "presetGroupButton")->isChecked());
    EXPECT_EQ(field("countryField")->text(), "Germany");
    EXPECT_EQ(field("cityField")->text(), "Frankfurt");
    EXPECT_EQ(_prefs.writes, choiceWrites("preset", "Germany", "f1", false));
    test::AnimationClock::instance().advance(300ms);  // the switch slides off
    shot(&_h.window, "server_selector_preset");

    // "Custom VLESS" without a custom server: back to the preset view at once.
    test::click(shown<QPushButton>(&_h.window, "customGroupButton"));
    EXPECT_EQ(s.serverGroup, "preset");
    EXPECT_FALSE(test::findVisible(&_h.window, "customManager"));
    EXPECT_EQ(field("cityField")->text(), "Frankfurt");
    _prefs.writes.clear();

    // The country menu: choosing a country selects its first city by name.
    test::click(field("countryField"));
    EXPECT_EQ(menuTexts(DropdownMenus::country), (QStringList{"[Germany]", "Netherlands"}));
    shot(&_h.window, "server_selector_country_menu");
    tapItem(DropdownMenus::country, 1);
    EXPECT_FALSE(card()->menus().isOpen(DropdownMenus::country));
    EXPECT_EQ(field("cityField")->text(), "Amsterdam");
    EXPECT_EQ(_prefs.writes, choiceWrites("preset", "Netherlands", "n2", false));

    // The city menu: flag, city by name and the ping figure of each.
    const QString nl = flagEmoji(QStringLiteral("NL"));
    test::click(field("cityField"));
    const QString ms = pingText(s.lastPingMs.at("n2"));
    EXPECT_TRUE(ms.endsWith(" ms")) << ms.toStdString();
    EXPECT_EQ(menuTexts(DropdownMenus::city),
              (QStringList{"[Amsterdam " + ms + " " + nl + "]", "Eindhoven ... " + nl, "Groningen ... " + nl,
                           "Rotterdam timeout " + nl, "Utrecht ... " + nl}));
    shot(&_h.window, "server_selector_city_menu");

    // A ping that comes in while the menu is open shows in its row; the rows stay the same
    // widgets.
    const QList<MenuItem*> rows = card()->menus().container(DropdownMenus::city)->items();
    _listener.close();
    test::run(_h.controller->servers().fetchPingForProfile(s.presetProfiles.at(2)));
    EXPECT_EQ(card()->menus().container(DropdownMenus::city)->items(), rows);
    EXPECT_EQ(menuTexts(DropdownMenus::city).first(), "[Amsterdam timeout " + nl + "]");

    // A tap outside the menu closes it and leaves the dialog; so does a tap on its own field.
    clickBarrier(QPoint(5, 5));
    EXPECT_FALSE(card()->menus().isOpen(DropdownMenus::city));
    EXPECT_TRUE(dialog());
    test::click(field("cityField"));
    ASSERT_TRUE(card()->menus().isOpen(DropdownMenus::city));
    clickBarrier(field("cityField")->mapTo(&_h.window, field("cityField")->rect().center()));
    EXPECT_FALSE(card()->menus().isOpen(DropdownMenus::city));
    EXPECT_TRUE(dialog());

    test::click(field("cityField"));
    tapItem(DropdownMenus::city, 3);
    EXPECT_EQ(s.selectedProfile->id, "n1");
    EXPECT_EQ(field("cityField")->text(), "Rotterdam");

    // A tap outside the dialog closes it like the close button, and writes the choice again.
    _prefs.writes.clear();
    clickBarrier(QPoint(5, 5));
    EXPECT_FALSE(dialog());
    EXPECT_EQ(_prefs.writes, choiceWrites("preset", "Netherlands", "n1", false));
    EXPECT_EQ(find<ui::ElidedLabel>(card(), "serverCardLabel")->text(), "Netherlands / Rotterdam");
    EXPECT_EQ(_h.preferences.getString("server_profile_id"), "n1");
    EXPECT_EQ(_h.preferences.getBool("server_auto"), false);
    shot(&_h.window, "servers_card_manual");

    // The close button closes it too.
    openSelector();
    _prefs.writes.clear();
    test::click(shown<ui::IconButton>(&_h.window, "closeSelectorButton"));
    EXPECT_FALSE(dialog());
    EXPECT_EQ(_prefs.writes, choiceWrites("preset", "Netherlands", "n1", false));
}

TEST_F(SelectorOnScriptedCore, TheAutomaticChoicePicksByPingAndFieldsAreInertWhileConnected) {
    buildAndPing();
    // Frankfurt comes first in the list and in the index, but only Amsterdam answered a ping.
    test::run(_h.controller->toggleConnection());
    ASSERT_TRUE(_h.controller->isConnected());
    const auto connects = _core.requests();
    const auto last = std::find_if(connects.rbegin(), connects.rend(),
                                   [](const test::RecordedRequest& r) { return r.path() == "/api/connect"; });
    ASSERT_NE(last, connects.rend());
    EXPECT_EQ(json::Json::parse(last->body).at("id"), "n2");
    EXPECT_EQ(_h.controller->servers().state().selectedCountry, "Netherlands");
    EXPECT_EQ(find<ui::ElidedLabel>(card(), "serverCardLabel")->text(), "Automatic optimal");

    openSelector();
    test::click(shown<ui::ToggleSwitch>(&_h.window, "autoSelectSwitch"));  // usable while connected
    // Made under the automatic choice, the connection keeps saying so on the card.
    EXPECT_EQ(find<ui::ElidedLabel>(card(), "serverCardLabel")->text(), "Automatic optimal");
    EXPECT_TRUE(test::findVisible(&_h.window, "manualChoice"));
    EXPECT_FALSE(field("countryField")->isEnabled());
    EXPECT_FALSE(field("cityField")->isEnabled());
    EXPECT_TRUE(shown<QPushButton>(&_h.window, "customGroupButton")->isEnabled());
    test::click(field("countryField"));
    EXPECT_FALSE(card()->menus().isOpen(DropdownMenus::country));
    EXPECT_EQ(field("cityField")->text(), "Amsterdam");
    // The switch has slid off, and the frost follows the connected screen beneath it.
    test::AnimationClock::instance().advance(300ms);
    shot(&_h.window, "server_selector_connected");
}

TEST_F(SelectorOnScriptedCore, AMenuNearTheWindowBottomKeepsItsMinimumHeight) {
    _h.window.resize(420, 560);
    buildAndPing();
    openSelector();
    test::click(shown<ui::ToggleSwitch>(&_h.window, "autoSelectSwitch"));
    test::click(field("countryField"));
    tapItem(DropdownMenus::country, 1);

    DropdownField* city = field("cityField");
    const int bottom = city->mapTo(&_h.window, QPoint(0, city->height())).y();
    ASSERT_LT(_h.window.height() - bottom - 16, 160);  // less room than the smallest menu
    test::click(city);
    MenuContainer* menu = card()->menus().container(DropdownMenus::city);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->heightLimit(), 160);
    EXPECT_EQ(menu->height(), 160);
    EXPECT_EQ(menu->width(), city->width());
    // It would run past the window's bottom under the field: it opens upwards, 6 pixels over it.
    EXPECT_EQ(menu->mapTo(&_h.window, QPoint(0, menu->height() + 6)), city->mapTo(&_h.window, QPoint(0, 0)));
    EXPECT_GE(menu->mapTo(&_h.window, QPoint(0, 0)).y(), 0);
    EXPECT_TRUE(menu->findChild<QScrollArea*>("menuScroll")->verticalScrollBar()->isVisible());
    shot(&_h.window, "server_selector_menu_near_bottom");
    clickBarrier(QPoint(5, 5));

    // With room below, the same menu shows all five cities.
    _h.window.resize(420, 820);
    settle();
    test::click(city);
    menu = card()->menus().container(DropdownMenus::city);
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->heightLimit(), 260);
    EXPECT_EQ(menu->height(), 5 * MenuItem::kHeight + 8);
    EXPECT_EQ(menu->mapTo(&_h.window, QPoint(0, 0)), city->mapTo(&_h.window, QPoint(0, city->height() + 6)));
}

// The placeholders of the card and the fields, and the badge of a country without a code.
TEST_F(SelectorOnScriptedCore, PlaceholdersAndAFlagThatCannotBeShown) {
    const QStringList presets = {presetJson("f1", "Germany", "Frankfurt", 0),
                                 presetJson("n4", "Netherlands", "Eindhoven", 0),
                                 presetJson("a1", "Atlantis", "Poseidonia", 0)};
    _core.on("GET", "/api/profiles", FakeReply::json(200, ("[" + presets.join(',') + "]").toStdString()));
    // A manual choice saved in a country the list no longer has: nothing is chosen.
    _h.preferences.setString("server_group", "preset");
    _h.preferences.setString("server_country", "Narnia");
    _h.preferences.setBool("server_auto", false);
    _h.build();
    const ServerState& s = _h.controller->servers().state();
    EXPECT_FALSE(s.selectedProfile);
    EXPECT_EQ(find<ui::ElidedLabel>(card(), "serverCardLabel")->text(), "Select server");
    openSelector();
    EXPECT_EQ(field("countryField")->text(), "Select country");
    EXPECT_FALSE(test::findVisible(&_h.window, "cityField"));
    shot(&_h.window, "server_selector_select_country");

    // A country whose name no lookup turns into a code: its cities carry "??".
    test::click(field("countryField"));
    tapItem(DropdownMenus::country, 0);
    ASSERT_EQ(s.selectedCountry, "Atlantis");
    // The choice taken back as a connect's settling may leave it: the city field asks for one.
    _h.controller->servers().setChoiceDirectly(nullptr);
    EXPECT_EQ(field("cityField")->text(), "Select city");
    shot(&_h.window, "server_selector_select_city");
    test::click(field("cityField"));
    EXPECT_EQ(menuTexts(DropdownMenus::city), QStringList{"Poseidonia ... ??"});  // port 0: never pinged
    shot(&_h.window, "server_selector_unknown_flag");
}

TEST_F(SelectorOnScriptedCore, PingsEveryIntervalOnePerServerAtATime) {
    _h.context.intervals.serverPings = 100ms;
    buildAndPing();
    const ServerState& s = _h.controller->servers().state();
    ASSERT_TRUE(spinUntil([&] { return s.pingAttempts.count("n1") && s.pingAttempts.at("n1") >= 3; }));
    EXPECT_EQ(s.lastPingMs.at("n1"), -1);
    EXPECT_EQ(s.pingFailures.at("n1"), s.pingAttempts.at("n1"));
    EXPECT_FALSE(s.pingSamples.count("n1"));
    EXPECT_GE(s.lastPingMs.at("n2"), 1);
    EXPECT_EQ(s.pingSamples.at("n2").last(), s.lastPingMs.at("n2"));
    EXPECT_DOUBLE_EQ(*_h.controller->servers().lossPctForProfile("n1"), 100.0);
    EXPECT_DOUBLE_EQ(*_h.controller->servers().lossPctForProfile("n2"), 0.0);
    for (const char* never : {"f1", "n3"}) EXPECT_FALSE(s.pingAttempts.count(never)) << never;
}

// An empty list is a core that does not answer yet: what the screen shows stays as it was.
TEST_F(SelectorOnScriptedCore, AnEmptyAnswerKeepsTheListsAndTheChoice) {
    _h.context.intervals.serverListRetry = 1h;
    buildAndPing();
    _h.controller->servers().selectCountry("Netherlands");
    const ServerState& s = _h.controller->servers().state();
    const ProfilePtr chosen = s.selectedProfile;
    const QList<ProfilePtr> presets = s.presetProfiles;
    _prefs.writes.clear();
    _core.once("GET", "/api/profiles", FakeReply::json(200, "[]"));
    const int loads = _h.controller->servers().loadsFinished();
    startInBackground(_h.controller->servers().loadServerList(), "load: ");
    ASSERT_TRUE(spinUntil([&] { return _h.controller->servers().loadsFinished() > loads; }));
    EXPECT_EQ(s.selectedProfile, chosen);
    EXPECT_EQ(s.presetProfiles, presets);
    EXPECT_EQ(s.selectedCountry, "Netherlands");
    EXPECT_TRUE(_prefs.writes.isEmpty());
    EXPECT_TRUE(card()->isVisible());
}

TEST_F(SelectorOnScriptedCore, ASecondPingWhileOneRunsStartsNothing) {
    buildAndPing();
    const ServerState& s = _h.controller->servers().state();
    ASSERT_TRUE(spinUntil([&] { return s.pingsInFlight.empty() && _accepted == 1; }));
    const ProfilePtr amsterdam = s.presetProfiles.at(2);
    ASSERT_EQ(amsterdam->id, "n2");
    startInBackground(_h.controller->servers().fetchPingForProfile(amsterdam), "ping: ");
    startInBackground(_h.controller->servers().fetchPingForProfile(amsterdam), "ping: ");
    EXPECT_EQ(s.pingsInFlight, PingsInFlight{"n2"});
    ASSERT_TRUE(spinUntil([&] { return s.pingsInFlight.empty() && _accepted == 2; }));
    EXPECT_EQ(s.pingAttempts.at("n2"), 2);
    EXPECT_EQ(s.pingSamples.at("n2").size(), 2);
}

}  // namespace
}  // namespace zelk::app
