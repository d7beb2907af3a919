// The server list on the built core (with the stand-in proxy programs on the simulated host): the
// presets sorted and the saved choice restored, a profile imported elsewhere adopted, an entry
// whose core profile is gone imported again, a core that starts late leaving no duplicates, and
// the custom server dialogs adding, editing and deleting in the core and in custom_vless.json.

#include <gtest/gtest.h>

#include <signal.h>

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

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
#include "app/tests/support/scoped_env.h"
#include "app/tests/widgets/support/home_harness.h"
#include "app/tests/widgets/support/widget_test.h"
#include "core/tests/support/core_process.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::find;
using test::settle;
using test::shot;
using test::shown;
using test::spinUntil;

// Links the core imports and connects with on the simulated host; each a server of its own.
QString link(const char* uuid, const char* name) {
    return QString(
               "vless://%1@127.0.0.1:443?type=tcp&security=reality&pbk=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"
               "&sid=6ba85179e30d4fc2&sni=www.example.com&fp=chrome#%2")
        .arg(uuid, name);
}
const QString kLinkA = link("6f1d2c3b-4a59-4e6f-8a7b-9c0d1e2f3a4b", "Reachable");
const QString kLinkB = link("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d", "Second");
const QString kLinkC = link("11111111-2222-4333-8444-555555555555", "Third");

QUrl loopback(uint16_t port) { return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)); }

QString openDialogTitle(QWidget* window) {
    const auto entries = ui::OverlayHost::of(window)->entries();
    if (entries.isEmpty()) return {};
    auto* dialog = entries.last()->findChild<ui::FrostedDialog*>();
    return dialog ? dialog->title() : QString();
}

class ServersOnRealCore : public ::testing::Test {
protected:
    void SetUp() override {
        _home.writeAppJson(json::Json{{"LocalSocksPort", _socksPort}});
        startCore();
    }

    void startCore() {
        _core = std::make_unique<testing::CoreProcess>(_home);
        const auto listening = _core->waitListening();
        ASSERT_TRUE(listening) << _core->stderrText();
        _port = *listening;
    }

    void makeHarness() {
        _h = std::make_unique<test::HomeHarness>(loopback(_port), _noCore.path(), test::builtCoreProgram());
    }

    void TearDown() override {
        if (_h) {
            for (auto* e : ui::OverlayHost::of(&_h->window)->entries()) e->remove();
            settle();
        }
    }

    // The core's profiles of the user's own, by identifier.
    QStringList coreUserIds() {
        QStringList ids;
        for (const Profile& p : test::run(_h->api.fetchProfiles()))
            if (p.isUserSource()) ids << p.id;
        return ids;
    }
    QString presetId(const char* city) {
        for (const Profile& p : test::run(_h->api.fetchProfiles()))
            if (p.city == city) return p.id;
        return {};
    }
    const ServerState& state() { return _h->controller->servers().state(); }
    QString cardText() { return find<ui::ElidedLabel>(_h->view, "serverCardLabel")->text(); }

    testing::CoreHome _home;
    const unsigned short _socksPort = test::closedLoopbackPort();
    std::unique_ptr<testing::CoreProcess> _core;
    uint16_t _port = 0;
    QTemporaryDir _noCore;
    std::unique_ptr<test::HomeHarness> _h;
};

TEST_F(ServersOnRealCore, PresetsSortedChoiceRestoredAndAnImportAdopted) {
    makeHarness();
    // Imported on the configuration screen, before this start.
    const std::optional<Profile> imported = test::run(_h->api.importVless(kLinkA));
    ASSERT_TRUE(imported);
    const QString amsterdam = presetId("Amsterdam");
    ASSERT_FALSE(amsterdam.isEmpty());
    _h->preferences.setString("server_group", "preset");
    _h->preferences.setString("server_country", "Netherlands");
    _h->preferences.setString("server_profile_id", amsterdam);
    _h->preferences.setBool("server_auto", false);
    _h->build();

    EXPECT_EQ(state().countries, (QStringList{"Germany", "Netherlands"}));
    ASSERT_TRUE(state().selectedProfile);
    EXPECT_EQ(state().selectedProfile->id, amsterdam);
    EXPECT_TRUE(holdsRecord(state().profilesByCountry.at("Netherlands"), state().selectedProfile));
    EXPECT_FALSE(state().autoSelect);
    EXPECT_EQ(cardText(), "Netherlands / Amsterdam");
    EXPECT_EQ(state().profileCountryCodes.at(amsterdam), "NL");

    // The import is now a custom entry without a link, in the screen and in the file.
    ASSERT_EQ(state().customEntries.size(), 1);
    const CustomProfileEntry adopted = state().customEntries.first();
    EXPECT_EQ(adopted.url, "");
    EXPECT_EQ(adopted.coreId, imported->id);
    EXPECT_EQ(adopted.name, "Reachable");
    const QList<CustomProfileEntry> file = _h->customFile();
    ASSERT_EQ(file.size(), 1);
    EXPECT_EQ(file.first().id, adopted.id);
    ASSERT_EQ(state().customProfiles.size(), 1);
    EXPECT_TRUE(state().customProfiles.first()->isUserSource());
    shot(&_h->window, "servers_card_restored");

    // The user's later choice is the one a reload keeps.
    _h->controller->servers().selectCountry("Germany");
    ASSERT_EQ(state().selectedProfile->city, "Frankfurt");
    const ProfilePtr before = state().selectedProfile;
    test::run(_h->controller->servers().loadServerList());
    EXPECT_EQ(state().selectedProfile->city, "Frankfurt");
    EXPECT_NE(state().selectedProfile, before);  // the new load's record
    EXPECT_TRUE(holdsRecord(state().presetProfiles, state().selectedProfile));
    EXPECT_EQ(_h->customFile().size(), 1);  // nothing adopted twice
}

TEST_F(ServersOnRealCore, AnEntryWhoseProfileIsGoneIsImportedAgain) {
    makeHarness();
    const std::optional<Profile> first = test::run(_h->api.importVless(kLinkA));
    ASSERT_TRUE(first);
    CustomProfileEntry entry = _h->customStore.create(kLinkA, "Mine", "", first->id);
    test::run(_h->customStore.save({entry}));
    ASSERT_TRUE(test::run(_h->api.deleteProfile(first->id)));  // as after a reset of the core's store
    _h->build();

    const QStringList ids = coreUserIds();
    ASSERT_EQ(ids.size(), 1);
    ASSERT_EQ(state().customEntries.size(), 1);
    const CustomProfileEntry again = state().customEntries.first();
    EXPECT_EQ(again.id, entry.id);
    EXPECT_EQ(again.createdAt, entry.createdAt);
    EXPECT_EQ(again.url, kLinkA);
    EXPECT_EQ(again.name, "Mine");
    EXPECT_EQ(again.coreId, ids.first());
    EXPECT_EQ(_h->customFile(), state().customEntries);
    ASSERT_EQ(state().customProfiles.size(), 1);
    EXPECT_EQ(state().customProfiles.first()->name, "Mine");
}

// At a cold start the app asks before the core listens: the client starts the core and answers
// with no profiles. That answer changes nothing; the load tried again a moment later finds the
// profiles the entries name, and nothing is imported twice.
TEST(ServersAtColdStart, ALateCoreLeavesNoDuplicates) {
    testing::CoreHome home;
    const uint16_t port = test::closedLoopbackPort();
    home.writeAppJson(json::Json{{"HTTPListen", "127.0.0.1:" + std::to_string(port)}});
    // The core the client starts inherits this process's environment.
    const test::ScopedEnv appData("APPDATA", QString::fromStdString((home.root() / "appdata").string()));
    const test::ScopedEnv keys("XDG_DATA_HOME", QString::fromStdString(home.keyHome().string()));

    // An earlier run: the entry's profile is in the core's store.
    QString mine;
    {
        testing::CoreProcess earlier(home);
        ASSERT_TRUE(earlier.waitListening());
        CoreApiService api({.baseUrl = loopback(port), .coreProgram = test::builtCoreProgram()});
        const std::optional<Profile> imported = test::run(api.importVless(kLinkA));
        ASSERT_TRUE(imported);
        mine = imported->id;
    }

    test::HomeHarness h(loopback(port), QString::fromLocal8Bit(qgetenv("ZELK_BIN_DIR")), test::builtCoreProgram());
    test::run(h.customStore.save({h.customStore.create(kLinkA, "Mine", "", mine)}));
    h.context.intervals.serverListRetry = 2s;
    h.build();
    ASSERT_FALSE(h.startedCores.empty());  // nobody listened at the first request
    const ServerState& s = h.controller->servers().state();
    ASSERT_TRUE(spinUntil([&] { return !s.presetProfiles.isEmpty(); }, 30s));
    EXPECT_GE(h.controller->servers().loadsFinished(), 2);

    QStringList users;
    for (const Profile& p : test::run(h.api.fetchProfiles()))
        if (p.isUserSource()) users << p.id;
    EXPECT_EQ(users, QStringList{mine});
    ASSERT_EQ(s.customEntries.size(), 1);
    EXPECT_EQ(s.customEntries.first().coreId, mine);
    EXPECT_EQ(h.customFile(), s.customEntries);
    ASSERT_EQ(s.customProfiles.size(), 1);
    EXPECT_EQ(s.customProfiles.first()->name, "Mine");

    // This test started those cores, so it ends them.
    for (const qint64 started : h.startedCores) {
        ::kill(pid_t(started), SIGTERM);
        EXPECT_TRUE(spinUntil([&] { return ::kill(pid_t(started), 0) != 0; }, 5s));
    }
}

class CustomDialogsOnRealCore : public ServersOnRealCore {
protected:
    void SetUp() override {
        ServersOnRealCore::SetUp();
        makeHarness();
        _adopted = test::run(_h->api.importVless(kLinkA));
        ASSERT_TRUE(_adopted);
        _h->build();
        test::click(find<QPushButton>(_h->view, "changeServerButton"));
        test::click(shown<ui::ToggleSwitch>(&_h->window, "autoSelectSwitch"));
        test::click(shown<QPushButton>(&_h->window, "customGroupButton"));
        ASSERT_TRUE(test::findVisible(&_h->window, "customManager"));
        test::AnimationClock::instance().advance(300ms);  // the switch has slid off
    }

    // The add or edit dialog, filled in and closed with "Save".
    void saveForm(const QString& name, const QString& country, const QString& url, const char* screenshot = nullptr) {
        ASSERT_EQ(openDialogTitle(&_h->window).contains("custom VLESS"), true);
        QWidget* top = ui::OverlayHost::of(&_h->window)->entries().last();
        find<QLineEdit>(top, "customNameField")->setText(name);
        find<QLineEdit>(top, "customCountryField")->setText(country);
        find<QPlainTextEdit>(top, "customUrlField")->setPlainText(url);
        if (screenshot) shot(&_h->window, screenshot);
        test::click(find<QPushButton>(top, "saveButton"));
    }
    QStringList rowTitles() {
        QStringList out;
        for (auto* row : _h->window.findChildren<QWidget*>("customRow"))
            if (row->isVisible())
                out << row->findChild<ui::ElidedLabel*>("customRowTitle")->text() + " | " +
                           row->findChild<ui::ElidedLabel*>("customRowSubtitle")->text();
        return out;
    }
    QWidget* row(int index) {
        QList<QWidget*> rows;
        for (auto* r : _h->window.findChildren<QWidget*>("customRow"))
            if (r->isVisible()) rows << r;
        return rows.at(index);
    }
    QString customField() { return shown<DropdownField>(&_h->window, "customField")->text(); }

    std::optional<Profile> _adopted;
};

TEST_F(CustomDialogsOnRealCore, AddEditAndDeleteReachTheCoreAndTheFile) {
    EXPECT_EQ(rowTitles(), QStringList{"Reachable | Legacy import"});
    EXPECT_EQ(customField(), "Reachable");
    shot(&_h->window, "server_selector_custom");
    // Where the selector's rows lie in the dialog, and how tall it is.
    auto layoutOf = [&] {
        QWidget* dialog = test::findVisible(&_h->window, "serverSelectorDialog");
        QStringList out;
        for (const char* name : {"autoSelectSwitch", "customGroupButton", "customField", "addCustomButton"})
            out << QString::fromLatin1(name) + " " +
                       QString::number(shown<QWidget>(&_h->window, name)->mapTo(dialog, QPoint(0, 0)).y());
        return std::make_pair(out, dialog->height());
    };
    const auto before = layoutOf();

    // Add: a link with blanks around it; a name that looks like markup is shown as it is.
    test::click(shown<QPushButton>(&_h->window, "addCustomButton"));
    EXPECT_EQ(openDialogTitle(&_h->window), "Add custom VLESS");
    saveForm("<b>x</b>", " Iceland ", "  " + kLinkB + "\n", "custom_add_dialog");
    ASSERT_TRUE(spinUntil([&] { return state().customEntries.size() == 2; }));
    QStringList ids = coreUserIds();
    ASSERT_EQ(ids.size(), 2);
    const CustomProfileEntry added = state().customEntries.last();
    EXPECT_EQ(added.url, kLinkB);
    EXPECT_EQ(added.name, "<b>x</b>");
    EXPECT_EQ(added.country, "Iceland");
    EXPECT_TRUE(ids.contains(added.coreId));
    EXPECT_EQ(_h->customFile(), state().customEntries);
    ASSERT_TRUE(state().selectedProfile);
    EXPECT_EQ(state().selectedProfile->id, added.coreId);
    EXPECT_EQ(state().serverGroup, "custom");
    EXPECT_FALSE(state().autoSelect);
    EXPECT_EQ(_h->preferences.getString("server_profile_id"), added.coreId);
    EXPECT_EQ(cardText(), "Custom: <b>x</b>");
    EXPECT_EQ(customField(), "<b>x</b>");
    EXPECT_EQ(rowTitles(), (QStringList{"Reachable | Legacy import", "<b>x</b> | " + kLinkB}));
    // The dialog grows by the new row; the rows above keep their places.
    settle();
    const auto after = layoutOf();
    EXPECT_EQ(after.first, before.first);
    EXPECT_EQ(after.second - before.second, row(1)->height());
    shot(&_h->window, "server_selector_custom_added");

    // A link whose scheme is in capitals is refused before the core is asked; once the error
    // is read the dialog is back with what was typed.
    test::click(shown<QPushButton>(&_h->window, "addCustomButton"));
    saveForm("Mine", "", "VLESS://" + kLinkB.mid(8));
    ASSERT_TRUE(spinUntil([&] { return openDialogTitle(&_h->window) == "Connection Error"; }));
    shot(&_h->window, "custom_invalid_link");
    ui::OverlayHost::of(&_h->window)->entries().last()->remove();
    ASSERT_TRUE(spinUntil([&] { return openDialogTitle(&_h->window) == "Add custom VLESS"; }));
    {
        QWidget* again = ui::OverlayHost::of(&_h->window)->entries().last();
        EXPECT_EQ(find<QLineEdit>(again, "customNameField")->text(), "Mine");
        EXPECT_EQ(find<QPlainTextEdit>(again, "customUrlField")->toPlainText(), "VLESS://" + kLinkB.mid(8));
        test::AnimationClock::instance().advance(300ms);
        shot(&_h->window, "custom_add_dialog_kept");
        test::click(find<QPushButton>(again, "cancelButton"));
    }
    settle();
    EXPECT_NE(openDialogTitle(&_h->window), "Add custom VLESS");
    EXPECT_EQ(coreUserIds().size(), 2);

    // Edit under a new link: the old core profile goes, the entry keeps its id and date, and the
    // edited server stays the choice.
    test::click(row(1)->findChild<ui::IconButton*>("editCustomButton"));
    EXPECT_EQ(openDialogTitle(&_h->window), "Edit custom VLESS");
    QWidget* top = ui::OverlayHost::of(&_h->window)->entries().last();
    EXPECT_EQ(find<QLineEdit>(top, "customNameField")->text(), "<b>x</b>");
    EXPECT_EQ(find<QPlainTextEdit>(top, "customUrlField")->toPlainText(), kLinkB);
    saveForm("<b>x</b>", "Iceland", kLinkC, "custom_edit_dialog");
    ASSERT_TRUE(spinUntil([&] { return state().customEntries.last().url == kLinkC; }));
    const CustomProfileEntry edited = state().customEntries.last();
    EXPECT_EQ(edited.id, added.id);
    EXPECT_EQ(edited.createdAt, added.createdAt);
    EXPECT_NE(edited.coreId, added.coreId);
    ids = coreUserIds();
    EXPECT_TRUE(ids.contains(edited.coreId));
    EXPECT_FALSE(ids.contains(added.coreId));
    EXPECT_EQ(_h->customFile(), state().customEntries);
    EXPECT_EQ(state().selectedProfile->id, edited.coreId);
    EXPECT_TRUE(holdsRecord(state().customProfiles, state().selectedProfile));

    // Edit of the name alone: the core is not asked, and the choice shows the new name.
    test::click(row(1)->findChild<ui::IconButton*>("editCustomButton"));
    saveForm("Renamed", "Iceland", kLinkC);
    ASSERT_TRUE(spinUntil([&] { return state().customEntries.last().name == "Renamed"; }));
    EXPECT_EQ(coreUserIds(), ids);
    EXPECT_EQ(state().customEntries.last().coreId, edited.coreId);
    EXPECT_EQ(customField(), "Renamed");
    EXPECT_EQ(cardText(), "Custom: Renamed");

    // Delete the chosen one: gone from the core and the file; the other becomes the choice.
    test::click(row(1)->findChild<ui::IconButton*>("deleteCustomButton"));
    ASSERT_TRUE(spinUntil([&] { return state().customEntries.size() == 1; }));
    EXPECT_EQ(coreUserIds(), QStringList{_adopted->id});
    EXPECT_EQ(_h->customFile(), state().customEntries);
    EXPECT_EQ(state().serverGroup, "custom");
    EXPECT_EQ(state().selectedProfile->id, _adopted->id);
    EXPECT_EQ(rowTitles(), QStringList{"Reachable | Legacy import"});

    // Delete the last one: back to the preset group.
    test::click(row(0)->findChild<ui::IconButton*>("deleteCustomButton"));
    ASSERT_TRUE(spinUntil([&] { return state().customEntries.isEmpty(); }));
    EXPECT_TRUE(coreUserIds().isEmpty());
    EXPECT_TRUE(_h->customFile().isEmpty());
    EXPECT_EQ(state().serverGroup, "preset");
    EXPECT_FALSE(test::findVisible(&_h->window, "customManager"));
    EXPECT_EQ(_h->preferences.getString("server_group"), "preset");
    shot(&_h->window, "server_selector_after_delete");
}

}  // namespace
}  // namespace zelk::app
