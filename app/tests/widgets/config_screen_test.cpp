// The configuration screen against the built core: import from a share link and from the
// manual-entry values, the protection and start-with-Windows switches with their messages and
// failures, every DNS choice and the custom list, and screenshots of each state.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <QFile>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalSpy>
#include <QTest>

#include "app/components/app_bar.h"
#include "app/components/icons.h"
#include "app/components/theme.h"
#include "app/components/toggle_switch.h"
#include "app/screens/config/config_controller.h"
#include "app/screens/config/config_fields.h"
#include "app/screens/config/config_screen.h"
#include "app/tests/support/fake_core.h"
#include "app/tests/widgets/support/tool_screens_harness.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using config_ui::TextField;
using test::click;
using test::find;
using test::run;
using test::settle;
using test::spinUntil;

// Replaces a field's text the way typing does.
void typeInto(TextField* field, const QString& text) {
    QWidget* editor = field->editor();
    editor->setFocus();
    if (auto* line = qobject_cast<QLineEdit*>(editor)) {
        line->selectAll();
    } else {
        qobject_cast<QPlainTextEdit*>(editor)->selectAll();
    }
    QTest::keyClick(editor, Qt::Key_Backspace);
    QTest::keyClicks(editor, text);
    settle();
}

QStringList tunDns(const json::Json& settings) {
    QStringList out;
    if (settings.contains("tunDns") && settings["tunDns"].is_array())
        for (const auto& s : settings["tunDns"]) out.append(QString::fromStdString(s.get<std::string>()));
    return out;
}

// Messages the screen asked for, with their colours.
struct Messages {
    explicit Messages(ConfigController& c) : spy(&c, &ConfigController::messageRaised) {}
    QString lastText() const { return spy.isEmpty() ? QString() : spy.last().at(0).toString(); }
    QColor lastColour() const {
        return spy.isEmpty() ? QColor()
                             : ui::theme::messageBackground(spy.last().at(1).value<MessageKind>()).value_or(QColor());
    }
    QSignalSpy spy;
};

class ConfigScreenTest : public test::ToolScreensTest {
protected:
    ConfigScreen* openConfig() {
        auto* screen = open<ConfigScreen>("configButton");
        EXPECT_TRUE(screen);
        // The core's settings and the Run key.
        if (screen) {
            EXPECT_TRUE(spinUntil([&] { return !screen->controller().isLoading(); }));
        }
        return screen;
    }
    const ConfigState& state(ConfigScreen* s) const { return s->controller().state(); }
    void scrollTo(ConfigScreen* s, const char* name) {
        s->scrollArea()->ensureWidgetVisible(find<QWidget>(s, QString::fromLatin1(name)), 0, 24);
        settle();
    }
    QList<Profile> userProfiles() {
        QList<Profile> out;
        for (const Profile& p : run(_h->api.fetchProfiles()))
            if (p.isUserSource()) out.append(p);
        return out;
    }
};

TEST_F(ConfigScreenTest, ImportButtonRefusesThenImportsAndTheMainScreenReloads) {
    build();
    int reloads = 0;
    _h->view->onServerListChanged = [&] { ++reloads; };
    ConfigScreen* screen = openConfig();
    ASSERT_TRUE(screen);
    EXPECT_EQ(find<ui::AppBar>(screen, "appBar")->title(), "Configuration");
    EXPECT_EQ(find<ui::IconButton>(screen, "saveAction")->toolTip(), "Save");
    auto* link = find<TextField>(screen, "vlessUrlField");
    auto* import = find<QPushButton>(screen, "importButton");
    snap("config_top");

    const int before = int(userProfiles().size());
    typeInto(link, "   ");
    click(import);
    ASSERT_TRUE(spinUntil([&] { return !dialogText().isEmpty(); }));
    EXPECT_EQ(dialogText(), "Configuration Error | Please enter a VLESS URL");
    snap("config_enter_url_dialog");
    closeDialogs();
    // The core reads the scheme in any case; the screen asks for it in lower case.
    typeInto(link, QString::fromLatin1(test::kConnectableLink).replace("vless://", "VLESS://"));
    click(import);
    ASSERT_TRUE(spinUntil([&] { return !dialogText().isEmpty(); }));
    EXPECT_EQ(dialogText(), "Configuration Error | Invalid VLESS URL. Must start with vless://");
    EXPECT_TRUE(import->isEnabled());
    EXPECT_TRUE(link->text().startsWith("VLESS://"));
    snap("config_error_dialog");
    closeDialogs();
    EXPECT_EQ(userProfiles().size(), before);

    Messages messages(screen->controller());
    typeInto(link,
             "  vless://0f3c2b1a-9d8e-4f7a-b6c5-d4e3f2a1b0c9@import.example:8443?type=tcp&security=reality"
             "&pbk=Zm9v&sni=import.example&fp=chrome#Imported%20Here  ");
    click(import);
    EXPECT_FALSE(import->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return _h->nav->depth() == 1; }));
    // The main screen hears the result once the push it awaits resumes, a turn later.
    EXPECT_TRUE(spinUntil([&] { return reloads > 0; }));
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(message(), "Server imported successfully");
    EXPECT_EQ(messages.lastColour(), ui::theme::kMessageSuccess);
    const QList<Profile> imported = userProfiles();
    ASSERT_EQ(imported.size(), before + 1);
    EXPECT_EQ(imported.last().name, "Imported Here");  // the link's fragment
    EXPECT_EQ(imported.last().endpoint(), "import.example:8443");
    snap("config_imported_over_home");

    // A fresh opening starts from nothing.
    screen = openConfig();
    EXPECT_TRUE(find<TextField>(screen, "vlessUrlField")->text().isEmpty());
    back();
    EXPECT_EQ(reloads, 1);  // closed without a result: no reload
}

TEST_F(ConfigScreenTest, SaveChecksTheFieldAndImportsTheManualEntryOrTheText) {
    build();
    int reloads = 0;
    _h->view->onServerListChanged = [&] { ++reloads; };
    ConfigScreen* screen = openConfig();
    auto* link = find<TextField>(screen, "vlessUrlField");
    auto* save = find<QPushButton>(screen, "saveConfigButton");
    const int before = int(userProfiles().size());

    scrollTo(screen, "saveConfigButton");
    click(save);
    EXPECT_EQ(link->error(), "This field is required");
    EXPECT_TRUE(find<QLabel>(link, "fieldError")->isVisible());
    EXPECT_TRUE(dialogText().isEmpty());
    EXPECT_TRUE(save->isEnabled());
    screen->scrollArea()->ensureWidgetVisible(link);
    settle();
    snap("config_required_error");
    EXPECT_EQ(userProfiles().size(), before);
    // The manual entry's port is fixed (no control shows it), so the refusal of a bad one is
    // only ever raised here, to see how its dialog reads.
    emit screen->controller().errorRaised(QStringLiteral("Invalid port number. Must be between 1 and 65535."));
    ASSERT_EQ(dialogText(), "Configuration Error | Invalid port number. Must be between 1 and 65535.");
    snap("config_port_dialog");
    closeDialogs();

    // Any other text goes to the core as it is, which refuses it.
    typeInto(link, "not a share link");
    click(find<QWidget>(screen, "saveAction"));
    ASSERT_TRUE(spinUntil([&] { return !dialogText().isEmpty(); }));
    EXPECT_EQ(dialogText(), "Configuration Error | Failed to import VLESS URL to core");
    EXPECT_EQ(link->error(), "");
    EXPECT_EQ(link->text(), "not a share link");
    EXPECT_TRUE(save->isEnabled());
    closeDialogs();

    // White space only: the link built from the manual-entry values.
    Messages messages(screen->controller());
    typeInto(link, "   ");
    click(save);
    ASSERT_TRUE(spinUntil([&] { return _h->nav->depth() == 1; }));
    // The main screen hears the result once the push it awaits resumes, a turn later.
    EXPECT_TRUE(spinUntil([&] { return reloads > 0; }));
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(message(), "Server imported successfully");
    EXPECT_EQ(messages.lastColour(), ui::theme::kMessageInfo);  // the family's tone for the primary colour
    const QList<Profile> imported = userProfiles();
    ASSERT_EQ(imported.size(), before + 1);
    EXPECT_EQ(imported.last().endpoint(), "vpn.example.com:443");
    EXPECT_EQ(imported.last().name, "vpn.example.com");  // no fragment: the host

    // The core gone: the client cannot start it (no program beside it), so the import gives
    // nothing and the screen says so.
    screen = openConfig();
    _core->stop();
    typeInto(find<TextField>(screen, "vlessUrlField"), test::kConnectableLink);
    click(find<QPushButton>(screen, "importButton"));
    ASSERT_TRUE(spinUntil([&] { return !dialogText().isEmpty(); }));
    EXPECT_EQ(dialogText(), "Configuration Error | Failed to import VLESS URL to core");
    EXPECT_TRUE(find<QPushButton>(screen, "importButton")->isEnabled());
    EXPECT_EQ(_h->nav->depth(), 2);
}

TEST_F(ConfigScreenTest, SwitchesRoundTripAndReportFailures) {
    build();
    ConfigScreen* screen = openConfig();
    Messages messages(screen->controller());
    auto* kill = find<ui::ToggleSwitch>(screen, "killSwitch");
    auto* dnsProtection = find<ui::ToggleSwitch>(screen, "dnsProtectionSwitch");
    auto* autostartSwitch = find<ui::ToggleSwitch>(screen, "autostartSwitch");
    // The core's defaults (both on), not the screen's initial values.
    EXPECT_TRUE(kill->value());
    EXPECT_TRUE(dnsProtection->value());
    EXPECT_FALSE(autostartSwitch->value());
    EXPECT_EQ(find<QLabel>(screen, "statusKillSwitch")->text(), "Enabled");
    EXPECT_EQ(find<QLabel>(screen, "statusDnsProtection")->text(), "Enabled");

    struct Step {
        ui::ToggleSwitch* toggle;
        bool ConfigState::*busy;
        const char* setting;
        bool value;
        const char* message;
        QColor colour;
    };
    const Step steps[] = {
        {kill, &ConfigState::isUpdatingKillSwitch, "killSwitchEnabled", false, "Kill Switch disabled",
         ui::theme::kMessageNeutral},
        {dnsProtection, &ConfigState::isUpdatingDnsProtection, "dnsProtectionEnabled", false, "DNS protection disabled",
         ui::theme::kMessageNeutral},
        {kill, &ConfigState::isUpdatingKillSwitch, "killSwitchEnabled", true,
         "Kill Switch enabled - Traffic will be blocked if VPN drops", ui::theme::kMessageWarning},
        {dnsProtection, &ConfigState::isUpdatingDnsProtection, "dnsProtectionEnabled", true, "DNS protection enabled",
         ui::theme::kMessageWarning},
        {kill, &ConfigState::isUpdatingKillSwitch, "killSwitchEnabled", false, "Kill Switch disabled",
         ui::theme::kMessageNeutral},
    };
    for (const Step& s : steps) {
        click(s.toggle);
        EXPECT_FALSE(s.toggle->isEnabled()) << s.message;  // busy while the change is in flight
        ASSERT_TRUE(spinUntil([&] { return !(state(screen).*s.busy); })) << s.message;
        EXPECT_TRUE(s.toggle->isEnabled());
        EXPECT_EQ(s.toggle->value(), s.value) << s.message;
        EXPECT_EQ(coreSettings()[s.setting], s.value) << s.message;
        EXPECT_EQ(message(), s.message);
        EXPECT_EQ(messages.lastColour(), s.colour) << s.message;
        if (s.toggle == kill && s.value) snap("config_kill_switch_enabled");
    }
    EXPECT_EQ(find<QLabel>(screen, "statusKillSwitch")->text(), "Disabled");
    EXPECT_EQ(find<QLabel>(screen, "statusDnsProtection")->text(), "Enabled");

    // Start with Windows: the logon task, and no message.
    const qsizetype said = messages.spy.size();
    click(autostartSwitch);
    ASSERT_TRUE(spinUntil([&] { return !state(screen).isUpdatingAutostart; }));
    EXPECT_TRUE(autostartSwitch->value());
    EXPECT_TRUE(run(_autostart->isEnabled()));
    EXPECT_EQ(messages.spy.size(), said);
    snackbar()->hideCurrent();
    scrollTo(screen, "autostartCard");
    snap("config_settings");
    click(autostartSwitch);
    ASSERT_TRUE(spinUntil([&] { return !state(screen).isUpdatingAutostart; }));
    EXPECT_FALSE(autostartSwitch->value());
    EXPECT_FALSE(run(_autostart->isEnabled()));

    // A program folder that a user-level process can change: no task, and the user is told where
    // ZelkVPN must be.
    ASSERT_EQ(::chmod(QFile::encodeName(programDir()).constData(), 0777), 0);
    click(autostartSwitch);
    ASSERT_TRUE(spinUntil([&] { return !state(screen).isUpdatingAutostart; }));
    EXPECT_FALSE(autostartSwitch->value());
    EXPECT_FALSE(run(_autostart->isEnabled()));
    EXPECT_EQ(message(), QString::fromLatin1(kProgramFolderOpenText));
    EXPECT_EQ(messages.lastColour(), ui::theme::kMessageFailure);
    snap("config_autostart_folder_open");
    snackbar()->hideCurrent();
    ASSERT_EQ(::chmod(QFile::encodeName(programDir()).constData(), 0700), 0);

    // Without the right to register the task (no administrator rights).
    {
        ASSERT_TRUE(QDir().mkpath(tasksDir()));
        QFile deny(QDir(tasksDir()).filePath("access.deny"));
        ASSERT_TRUE(deny.open(QIODevice::WriteOnly));
    }
    click(autostartSwitch);
    ASSERT_TRUE(spinUntil([&] { return !state(screen).isUpdatingAutostart; }));
    EXPECT_FALSE(autostartSwitch->value());
    EXPECT_TRUE(autostartSwitch->isEnabled());
    EXPECT_EQ(message(), "Failed to update autostart setting");
    EXPECT_EQ(messages.lastColour(), ui::theme::kMessageFailure);

    // The core stopped: the settings calls fail and each switch says so, keeping its value.
    _core->stop();
    click(kill);
    ASSERT_TRUE(spinUntil([&] { return !state(screen).isUpdatingKillSwitch; }));
    EXPECT_FALSE(kill->value());
    EXPECT_TRUE(kill->isEnabled());
    EXPECT_EQ(message(), "Failed to update Kill Switch setting");
    EXPECT_EQ(messages.lastColour(), ui::theme::kMessageFailure);
    click(dnsProtection);
    ASSERT_TRUE(spinUntil([&] { return !state(screen).isUpdatingDnsProtection; }));
    EXPECT_TRUE(dnsProtection->value());
    EXPECT_TRUE(dnsProtection->isEnabled());
    EXPECT_EQ(message(), "Failed to update DNS protection");
    EXPECT_EQ(find<QLabel>(screen, "statusKillSwitch")->text(), "Disabled");

    // A screen opened while the core is gone shows the screen's own initial values.
    back();
    screen = openConfig();
    EXPECT_FALSE(find<ui::ToggleSwitch>(screen, "killSwitch")->value());
    EXPECT_TRUE(find<ui::ToggleSwitch>(screen, "dnsProtectionSwitch")->value());
    EXPECT_EQ(state(screen).dnsPreset, "Automatic");
}

TEST_F(ConfigScreenTest, DnsChoicesAndTheCustomList) {
    ASSERT_TRUE(run(_h->api.setTunDns({"9.9.9.9", "149.112.112.112"})));
    build();
    ConfigScreen* screen = openConfig();
    Messages messages(screen->controller());
    auto* dropdown = find<config_ui::DropdownField>(screen, "dnsDropdown");
    auto* section = find<config_ui::ExpansionSection>(screen, "advancedSection");
    EXPECT_FALSE(section->expanded());
    EXPECT_EQ(dropdown->value(), "Quad9");
    EXPECT_EQ(find<QLabel>(screen, "statusDnsServers")->text(), "9.9.9.9, 149.112.112.112");
    // The page margin: the headings, the section's title and the cards start at the same x.
    auto xOf = [&](QWidget* w) { return w->mapTo(screen, QPoint(0, 0)).x(); };
    for (QLabel* heading : screen->findChildren<QLabel*>("heading")) EXPECT_EQ(xOf(heading), ui::theme::kPageMargin);
    EXPECT_EQ(xOf(section->header()->findChild<QLabel*>()), ui::theme::kPageMargin);
    EXPECT_EQ(xOf(find<QWidget>(screen, "securityStatus")), ui::theme::kPageMargin);
    click(section->header());
    ASSERT_TRUE(section->expanded());
    EXPECT_FALSE(find<QWidget>(screen, "customDnsGroup")->isVisible());

    auto choose = [&](const QString& item) {
        dropdown->openMenu();
        settle();
        QWidget* chosen = nullptr;
        for (auto* w : _h->window.findChildren<QWidget*>("menuItem"))
            if (w->isVisible() && w->accessibleName() == item) chosen = w;
        ASSERT_TRUE(chosen) << item.toStdString();
        click(chosen);
        EXPECT_FALSE(dropdown->menuOpen());
    };
    struct Pick {
        const char* choice;
        QStringList sent;
        const char* message;
    };
    const Pick picks[] = {
        {"Cloudflare", {"1.1.1.1", "1.0.0.1"}, "DNS updated (applies on next connection)."},
        {"Google", {"8.8.8.8", "8.8.4.4"}, "DNS updated (applies on next connection)."},
        {"Automatic", {}, "DNS reset to automatic (applies on next connection)."},
        {"Quad9", {"9.9.9.9", "149.112.112.112"}, "DNS updated (applies on next connection)."},
    };
    dropdown->openMenu();
    snap("config_dns_menu");
    closeDialogs();  // a tap outside closes the menu
    EXPECT_FALSE(dropdown->menuOpen());
    for (const Pick& p : picks) {
        choose(p.choice);
        EXPECT_EQ(dropdown->value(), p.choice);
        ASSERT_TRUE(spinUntil([&] { return !state(screen).isUpdatingDns && message() == p.message; })) << p.choice;
        EXPECT_EQ(tunDns(coreSettings()), p.sent) << p.choice;
        EXPECT_EQ(dropdown->value(), p.choice);
        if (p.choice == QLatin1String("Cloudflare")) snap("config_dns_updated");
        if (p.choice == QLatin1String("Automatic")) snap("config_dns_reset");
    }
    EXPECT_EQ(find<QLabel>(screen, "statusDnsServers")->text(), "9.9.9.9, 149.112.112.112");

    // "Custom" only shows its field; APPLY sends the typed list.
    const qsizetype sent = messages.spy.size();
    choose("Custom");
    EXPECT_TRUE(find<QWidget>(screen, "customDnsGroup")->isVisible());
    EXPECT_EQ(find<QLabel>(screen, "statusDnsServers")->text(), "Custom");
    test::spinFor(50ms);
    EXPECT_EQ(messages.spy.size(), sent);
    EXPECT_EQ(tunDns(coreSettings()), (QStringList{"9.9.9.9", "149.112.112.112"}));
    auto* custom = find<TextField>(screen, "customDnsField");
    auto* apply = find<QPushButton>(screen, "applyDnsButton");
    typeInto(custom, "1.1.1.1 1.0.0.1");
    click(apply);
    ASSERT_TRUE(spinUntil([&] { return !state(screen).isUpdatingDns && messages.spy.size() > sent; }));
    EXPECT_EQ(tunDns(coreSettings()), (QStringList{"1.1.1.1", "1.0.0.1"}));
    EXPECT_EQ(dropdown->value(), "Cloudflare");  // a preset's list reads as that preset
    EXPECT_EQ(custom->text(), "");
    EXPECT_FALSE(find<QWidget>(screen, "customDnsGroup")->isVisible());

    choose("Custom");
    typeInto(custom, "8.8.8.8,, 9.9.9.9");
    EXPECT_EQ(find<QLabel>(screen, "statusDnsServers")->text(), "8.8.8.8,, 9.9.9.9");
    click(apply);
    ASSERT_TRUE(
        spinUntil([&] { return !state(screen).isUpdatingDns && message() == "DNS updated (applies on next connection)."; }));
    EXPECT_EQ(tunDns(coreSettings()), (QStringList{"8.8.8.8", "9.9.9.9"}));
    EXPECT_EQ(dropdown->value(), "Custom");
    EXPECT_EQ(custom->text(), "8.8.8.8, 9.9.9.9");
    snackbar()->hideCurrent();
    scrollTo(screen, "applyDnsButton");
    snap("config_advanced_custom");

    // Forms refused before anything is sent.
    for (const char* typed : {"8.8.8.8; 1.1.1.1", "2606:4700:4700::1111", "dns.google", "   ", "1", "127.1", "300.1.1.1"}) {
        typeInto(custom, typed);
        click(apply);
        EXPECT_EQ(dialogText(), "Configuration Error | Enter valid DNS servers.") << typed;
        EXPECT_FALSE(state(screen).isUpdatingDns);
        closeDialogs();
    }
    EXPECT_EQ(tunDns(coreSettings()), (QStringList{"8.8.8.8", "9.9.9.9"}));

    // Five servers pass the screen; the core takes four at most. The choice and the card go back
    // to the list the core holds.
    typeInto(custom, "1.1.1.1 1.0.0.1 8.8.8.8 8.8.4.4 9.9.9.9");
    click(apply);
    ASSERT_TRUE(spinUntil([&] { return !state(screen).isUpdatingDns && message() == "Failed to update DNS"; }));
    EXPECT_EQ(messages.lastColour(), ui::theme::kMessageFailure);
    EXPECT_EQ(tunDns(coreSettings()), (QStringList{"8.8.8.8", "9.9.9.9"}));
    EXPECT_EQ(dropdown->value(), "Custom");
    EXPECT_EQ(custom->text(), "8.8.8.8, 9.9.9.9");
    EXPECT_EQ(find<QLabel>(screen, "statusDnsServers")->text(), "8.8.8.8, 9.9.9.9");
    snackbar()->hideCurrent();
    scrollTo(screen, "securityStatus");
    snap("config_security_status");

    // A preset the core does not take (it is gone) puts the choice back as well.
    _core->stop();
    choose("Google");
    ASSERT_TRUE(spinUntil([&] { return !state(screen).isUpdatingDns && message() == "Failed to update DNS"; }));
    EXPECT_EQ(dropdown->value(), "Custom");
    EXPECT_EQ(find<QLabel>(screen, "statusDnsServers")->text(), "8.8.8.8, 9.9.9.9");
}

TEST_F(ConfigScreenTest, ListsThatAreNoPresetOpenAsCustom) {
    ASSERT_TRUE(run(_h->api.setTunDns({"149.112.112.112", "9.9.9.9"})));
    build();
    ConfigScreen* screen = openConfig();
    EXPECT_EQ(state(screen).dnsPreset, "Custom");
    EXPECT_EQ(find<TextField>(screen, "customDnsField")->text(), "149.112.112.112, 9.9.9.9");
    EXPECT_EQ(find<QLabel>(screen, "statusDnsServers")->text(), "149.112.112.112, 9.9.9.9");

    // A choice made while a change is in flight is shown but not sent; the change that was sent
    // puts the choice back to its list when it succeeds.
    screen->controller().chooseDns("Google");
    ASSERT_TRUE(state(screen).isUpdatingDns);
    screen->controller().chooseDns("Cloudflare");
    EXPECT_EQ(state(screen).dnsPreset, "Cloudflare");
    ASSERT_TRUE(spinUntil([&] { return !state(screen).isUpdatingDns; }));
    EXPECT_EQ(tunDns(coreSettings()), (QStringList{"8.8.8.8", "8.8.4.4"}));
    EXPECT_EQ(state(screen).dnsPreset, "Google");
}

// Answers the client cannot read stand for a core that misbehaves; the real one never does.
TEST(ConfigScreenOnAMisbehavingCore, UnreadableAnswersShowTheirReasonAndFreeTheButtons) {
    test::FakeCore fake;
    fake.on("POST", "/api/import", test::FakeReply::json(200, R"({"id": 5})"));
    fake.on("POST", "/api/settings", test::FakeReply::garbage());
    fake.on("GET", "/api/settings", test::FakeReply::garbage());
    QTemporaryDir noCore;
    test::HomeHarness h(fake.baseUrl(), noCore.path());
    AutostartManager autostart(autostart::makeFolderTaskScheduler(QDir(noCore.path()).filePath("tasks").toStdString()),
                               autostart::makeIniRunKeyApi(QDir(noCore.path()).filePath("run-key.ini").toStdString()),
                               QStringLiteral("/opt/zelkvpn/zelk_vpn.exe"));
    h.context.autostart = &autostart;
    h.build();
    auto dialogText = [&] {
        const auto entries = ui::OverlayHost::of(&h.window)->entries();
        auto* dialog = entries.isEmpty() ? nullptr : entries.last()->findChild<ui::FrostedDialog*>();
        return dialog ? dialog->title() + " | " + dialog->findChild<QLabel*>("dialogMessage")->text() : QString();
    };
    click(find<QWidget>(h.view, "configButton"));
    ASSERT_TRUE(spinUntil([&] { return h.nav->depth() == 2; }));
    auto* screen = qobject_cast<ConfigScreen*>(h.nav->top());
    ASSERT_TRUE(screen);
    ASSERT_TRUE(spinUntil([&] { return !screen->controller().isLoading(); }));
    // Settings that cannot be read leave the screen's initial values.
    EXPECT_FALSE(find<ui::ToggleSwitch>(screen, "killSwitch")->value());
    EXPECT_TRUE(find<ui::ToggleSwitch>(screen, "dnsProtectionSwitch")->value());

    typeInto(find<TextField>(screen, "vlessUrlField"), test::kConnectableLink);
    click(find<QPushButton>(screen, "importButton"));
    ASSERT_TRUE(spinUntil([&] { return !dialogText().isEmpty(); }));
    EXPECT_TRUE(dialogText().startsWith("Configuration Error | Failed to import VLESS URL: ")) << dialogText().toStdString();
    EXPECT_TRUE(find<QPushButton>(screen, "importButton")->isEnabled());
    for (auto* e : ui::OverlayHost::of(&h.window)->entries()) e->remove();
    settle();

    click(find<QPushButton>(screen, "saveConfigButton"));
    ASSERT_TRUE(spinUntil([&] { return !dialogText().isEmpty(); }));
    EXPECT_TRUE(dialogText().startsWith("Configuration Error | Failed to save configuration: "))
        << dialogText().toStdString();
    EXPECT_TRUE(find<QPushButton>(screen, "saveConfigButton")->isEnabled());

    auto* kill = find<ui::ToggleSwitch>(screen, "killSwitch");
    click(kill);
    ASSERT_TRUE(spinUntil([&] { return !screen->controller().state().isUpdatingKillSwitch; }));
    EXPECT_FALSE(kill->value());
    EXPECT_TRUE(kill->isEnabled());
    EXPECT_EQ(ui::SnackbarHost::of(&h.window)->currentText(), "Failed to update Kill Switch setting");
    EXPECT_EQ(h.nav->depth(), 2);
}

}  // namespace
}  // namespace zelk::app
