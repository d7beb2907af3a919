/*
 * Builds the configuration page's widgets, wires each input to a ConfigController that the screen
 * owns, and redraws the widgets from the controller's state whenever it emits changed. User
 * actions go one way into the controller. Text edits and the DNS dropdown call its slots directly,
 * and longer actions start its coroutine tasks in the background, each with a prefix that labels
 * its failures. Results come back through the controller's signals into _render, the error dialog,
 * the message bar, the update dialogs or closing the page. _render runs once before start(), so
 * the widgets show the initial state before any loading result arrives.
 */
#include "app/screens/config/config_screen.h"

#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/components/app_bar.h"
#include "app/components/page_layout.h"
#include "app/components/frosted.h"
#include "app/components/frosted_dialog.h"
#include "app/components/icons.h"
#include "app/components/page_navigator.h"
#include "app/components/snackbar_host.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"
#include "app/components/toggle_switch.h"
#include "app/screens/config/config_controller.h"
#include "app/screens/config/config_fields.h"
#include "app/screens/config/dns_choice.h"
#include "app/services/background.h"

namespace zelk::app {
namespace {

using namespace ui;
using namespace config_ui;

// Glyphs of the icon font this screen uses beyond the shared ones.
constexpr char16_t kCheckGlyph = 0xe5ca;
constexpr char16_t kDownloadGlyph = 0xf090;
constexpr char16_t kSystemUpdateGlyph = 0xe62a;

// The value text of the security card's status rows for a switch.
QString enabledText(bool on) { return on ? QStringLiteral("Enabled") : QStringLiteral("Disabled"); }

}  // namespace

ConfigScreen::ConfigScreen(CoreApiService& core, AutostartManager& autostart, std::shared_ptr<UpdateService> updates,
                           std::function<QCoro::Task<>()> quitForUpdate, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("configScreen"));
    // Parented to the screen, so Qt deletes it with the screen. The update dialog's closed handler
    // therefore reaches it only through a QPointer.
    _controller = new ConfigController(core, autostart, std::move(updates), std::move(quitForUpdate), this);

    const PageFrame frame = makePageFrame(this, QStringLiteral("Configuration"));
    // The app bar's check action and the SAVE CONFIGURATION button below connect to one shared
    // save lambda, so both do the same thing.
    auto* saveAction = new IconButton(kCheckGlyph, QStringLiteral("Save"));
    saveAction->setObjectName(QStringLiteral("saveAction"));
    frame.bar->addAction(saveAction);
    const ScrollingPage page = makeScrollingPage(frame, 12, 8, 24);
    // Kept so scrollArea() can hand the page's scroll area out.
    _scroll = page.scroll;
    _scroll->setObjectName(QStringLiteral("configScroll"));
    page.content->setObjectName(QStringLiteral("configContent"));
    QVBoxLayout* form = page.column;

    form->addWidget(makeHeading(QStringLiteral("IMPORT VLESS URL")));
    // Edits reach the controller through setVlessUrl, and _render writes the controller's text and
    // its validation error back into the field.
    _link = new TextField(QStringLiteral("VLESS URL"), QStringLiteral("vless://uuid@domain:port?params#name"), 3);
    _link->setObjectName(QStringLiteral("vlessUrlField"));
    form->addWidget(_link);
    _import = makeIconButton(kDownloadGlyph, QStringLiteral("IMPORT URL"), ButtonVariant::raised);
    _import->setObjectName(QStringLiteral("importButton"));
    form->addWidget(_import);

    form->addSpacing(12);
    form->addWidget(makeHeading(QStringLiteral("SETTINGS")));
    _checkUpdates = makeIconButton(kSystemUpdateGlyph, QStringLiteral("CHECK UPDATES"), ButtonVariant::outlined);
    _checkUpdates->setObjectName(QStringLiteral("checkUpdatesButton"));
    form->addWidget(_checkUpdates);
    auto* killCard = new SwitchCard(QStringLiteral("Kill Switch"),
                                    QStringLiteral("Block all traffic if VPN disconnects unexpectedly"));
    killCard->setObjectName(QStringLiteral("killSwitchCard"));
    // The switch sits inside the card. The pointer lets _render set its value and its enabled
    // state directly.
    _killSwitch = killCard->toggle();
    _killSwitch->setObjectName(QStringLiteral("killSwitch"));
    form->addWidget(killCard);
    auto* dnsCard = new SwitchCard(QStringLiteral("DNS Protection"),
                                   QStringLiteral("Block external DNS and force queries through VPN"));
    dnsCard->setObjectName(QStringLiteral("dnsProtectionCard"));
    _dnsProtection = dnsCard->toggle();
    _dnsProtection->setObjectName(QStringLiteral("dnsProtectionSwitch"));
    form->addWidget(dnsCard);
    auto* autostartCard = new SwitchCard(QStringLiteral("Start on Windows boot"),
                                         QStringLiteral("Automatically start ZelkVPN when Windows starts"));
    autostartCard->setObjectName(QStringLiteral("autostartCard"));
    _autostart = autostartCard->toggle();
    _autostart->setObjectName(QStringLiteral("autostartSwitch"));
    form->addWidget(autostartCard);

    // "Advanced": the DNS choice, and the custom list while "Custom" is chosen.
    auto* advancedBody = new QWidget;
    auto* advanced = new QVBoxLayout(advancedBody);
    advanced->setContentsMargins(0, 0, 0, 0);
    advanced->setSpacing(12);
    _dns = new DropdownField(QStringLiteral("DNS"), dns::choices());
    _dns->setObjectName(QStringLiteral("dnsDropdown"));
    advanced->addWidget(_dns);
    // Shown by _render only while the dropdown's value is dns::kCustom.
    _customDnsGroup = new QWidget;
    _customDnsGroup->setObjectName(QStringLiteral("customDnsGroup"));
    auto* custom = new QVBoxLayout(_customDnsGroup);
    custom->setContentsMargins(0, 0, 0, 0);
    custom->setSpacing(8);
    _customDns = new TextField(QStringLiteral("Custom DNS"), QStringLiteral("1.1.1.1, 1.0.0.1"));
    _customDns->setObjectName(QStringLiteral("customDnsField"));
    custom->addWidget(_customDns);
    // Enabled by _render unless the controller reports isUpdatingDns.
    _applyDns = makeButton(QStringLiteral("APPLY DNS"), ButtonVariant::outlined);
    _applyDns->setObjectName(QStringLiteral("applyDnsButton"));
    custom->addWidget(_applyDns, 0, Qt::AlignLeft);
    QLabel* note = makeLabel(QStringLiteral("DNS applies on next connection."), theme::kBodySmall);
    note->setObjectName(QStringLiteral("dnsNote"));
    custom->addWidget(note);
    advanced->addWidget(_customDnsGroup);
    _advanced = new ExpansionSection(QStringLiteral("Advanced"), advancedBody);
    _advanced->setObjectName(QStringLiteral("advancedSection"));
    form->addWidget(_advanced);

    auto* status = new FrostedCard(14, QMargins(16, 14, 16, 14));
    status->setObjectName(QStringLiteral("securityStatus"));
    auto* rows = static_cast<QVBoxLayout*>(status->layout());
    rows->setSpacing(8);
    rows->addWidget(makeLabel(QStringLiteral("Security status"), theme::kTitleMedium));
    // Each row's value label is kept so that _render can rewrite its text.
    _statusKillSwitch = addStatusRow(rows, QStringLiteral("Kill Switch"), QStringLiteral("statusKillSwitch"));
    _statusDnsProtection = addStatusRow(rows, QStringLiteral("DNS Protection"), QStringLiteral("statusDnsProtection"));
    _statusDnsServers = addStatusRow(rows, QStringLiteral("DNS Servers"), QStringLiteral("statusDnsServers"));
    QLabel* tip = makeLabel(
        QStringLiteral("Tip: Secure DNS/DoH in browsers can bypass VPN DNS. Disable it for full protection."),
        theme::kBodySmall);
    tip->setObjectName(QStringLiteral("securityTip"));
    tip->setWordWrap(true);
    rows->addSpacing(4);
    rows->addWidget(tip);
    form->addWidget(status);

    form->addSpacing(8);
    _save = makeButton(QStringLiteral("SAVE CONFIGURATION"), ButtonVariant::raised);
    _save->setObjectName(QStringLiteral("saveConfigButton"));
    _save->setMinimumHeight(48);
    form->addWidget(_save);
    form->addStretch(1);

    // The lambdas capture a plain pointer, but each connection uses c as its context object. Qt
    // removes those connections when the controller is destroyed, so no lambda runs on a deleted
    // controller.
    ConfigController* c = _controller;
    connect(_link, &TextField::edited, c, &ConfigController::setVlessUrl);
    connect(_customDns, &TextField::edited, c, &ConfigController::setCustomDns);
    // The task is started without being awaited, so the click returns at once. The controller
    // reports progress through changed and its other signals.
    connect(_import, &QPushButton::clicked, c,
            [c] { startInBackground(c->importVlessUrl(), QStringLiteral("Import failed: ")); });
    auto save = [c] { startInBackground(c->saveConfiguration(), QStringLiteral("Save failed: ")); };
    connect(_save, &QPushButton::clicked, c, save);
    connect(saveAction, &IconButton::clicked, c, save);
    connect(_checkUpdates, &QPushButton::clicked, c,
            [c] { startInBackground(c->checkForUpdates(), QStringLiteral("Update check failed: ")); });
    // The switch passes its new value. While the change runs, _render disables this switch through
    // isUpdatingKillSwitch.
    connect(_killSwitch, &ToggleSwitch::toggled, c,
            [c](bool on) { startInBackground(c->setKillSwitch(on), QStringLiteral("Kill switch change failed: ")); });
    connect(_dnsProtection, &ToggleSwitch::toggled, c,
            [c](bool on) { startInBackground(c->setDnsProtection(on), QStringLiteral("DNS protection change failed: ")); });
    connect(_autostart, &ToggleSwitch::toggled, c,
            [c](bool on) { startInBackground(c->setAutostart(on), QStringLiteral("Autostart change failed: ")); });
    // Choosing an entry only records it in the controller. For "Custom", the typed list is sent by
    // the APPLY DNS button.
    connect(_dns, &DropdownField::chosen, c, &ConfigController::chooseDns);
    connect(_applyDns, &QPushButton::clicked, c, &ConfigController::applyCustomDns);

    // Every change of state is drawn by _render, so the slots above never touch widgets
    // themselves.
    connect(c, &ConfigController::changed, this, &ConfigScreen::_render);
    connect(c, &ConfigController::errorRaised, this, &ConfigScreen::_showError);
    connect(c, &ConfigController::messageRaised, this, &ConfigScreen::_showMessage);
    connect(c, &ConfigController::updateOffered, this, &ConfigScreen::_showUpdateDialog);
    connect(c, &ConfigController::updatingStarted, this, &ConfigScreen::_showUpdatingIndicator);
    // _updating is a QPointer, so it is null once the route has gone. That makes it safe to close
    // the indicator only while it is still open.
    connect(c, &ConfigController::updatingFailed, this, [this] {
        if (_updating) _updating->close();
    });
    connect(c, &ConfigController::closeRequested, this, &ConfigScreen::_close);
    // Draws the initial state before start() begins loading the switches' values.
    _render();
    c->start();
}

// Writes every widget from the controller's state in one pass, so one changed signal covers any
// number of changed fields. Each busy flag disables only its own control.
void ConfigScreen::_render() {
    const ConfigState& s = _controller->state();
    _link->setText(s.vlessUrl);
    _link->setError(s.vlessUrlError);
    _import->setEnabled(!s.isImporting);
    _save->setEnabled(!s.isSaving);
    _checkUpdates->setEnabled(!s.isCheckingUpdates);
    _killSwitch->setValue(s.killSwitchEnabled);
    _killSwitch->setEnabled(!s.isUpdatingKillSwitch);
    _dnsProtection->setValue(s.dnsProtectionEnabled);
    _dnsProtection->setEnabled(!s.isUpdatingDnsProtection);
    _autostart->setValue(s.autostartEnabled);
    _autostart->setEnabled(!s.isUpdatingAutostart);
    _dns->setValue(s.dnsPreset);
    // For example, choosing "Google" hides the custom group. The customDns text stays in the state
    // and reappears when "Custom" is chosen again.
    _customDnsGroup->setVisible(s.dnsPreset == QLatin1String(dns::kCustom));
    _customDns->setText(s.customDns);
    _applyDns->setEnabled(!s.isUpdatingDns);
    _statusKillSwitch->setText(enabledText(s.killSwitchEnabled));
    _statusDnsProtection->setText(enabledText(s.dnsProtectionEnabled));
    // The DNS servers row is built by the controller rather than read from the state.
    _statusDnsServers->setText(_controller->dnsSummary());
}

void ConfigScreen::_showError(const QString& message) {
    // Each error opens its own dialog, which has a single "OK" action.
    auto* dialog = FrostedDialog::withMessage(QStringLiteral("Configuration Error"), message);
    dialog->addAction(QStringLiteral("OK"));
    DialogRoute::open(this, dialog, true);
}

void ConfigScreen::_showMessage(const QString& text, MessageKind kind) {
    SnackbarHost::of(this)->replaceWith({.text = text, .background = theme::messageBackground(kind)});
}

void ConfigScreen::_showUpdateDialog(const UpdateInfo& update) {
    QString text = update.notes;
    // When the update carries no notes, the text depends on whether the update is mandatory.
    if (text.isEmpty()) {
        text = update.mandatory ? QStringLiteral("A mandatory update is required to continue.")
                                : QStringLiteral("A new version is available. Do you want to update now?");
    }
    auto* dialog = FrostedDialog::withMessage(QStringLiteral("Update available (%1)").arg(update.version), text);
    dialog->setObjectName(QStringLiteral("updateDialog"));
    // A mandatory update offers only "Update". The third argument to open follows !mandatory, just
    // as "Later" appears only for an optional update.
    if (!update.mandatory) dialog->addAction(QStringLiteral("Later"))->setObjectName(QStringLiteral("laterButton"));
    // The "update" value is the result that the closed handler compares against.
    dialog->addAction(QStringLiteral("Update"), QStringLiteral("update"))->setObjectName(QStringLiteral("updateButton"));
    DialogRoute* route = DialogRoute::open(this, dialog, !update.mandatory);
    // If the controller is deleted before the dialog closes, the handler sees a null pointer and
    // starts nothing.
    const QPointer<ConfigController> c(_controller);
    connect(route, &DialogRoute::closed, this, [c](const QVariant& result) {
        // Any other result, such as "Later" or any other result that is not "update", starts no
        // update.
        if (c && result.toString() == QLatin1String("update"))
            startInBackground(c->startUpdate(), QStringLiteral("Update hand-over failed: "));
    });
}

void ConfigScreen::_showUpdatingIndicator() {
    auto* content = new QWidget;
    auto* row = new QHBoxLayout(content);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    row->addWidget(new Spinner(24, 2, theme::kOnBackground), 0, Qt::AlignVCenter);
    QLabel* text = makeLabel(QStringLiteral("Starting updater, please wait."), theme::kBodyMedium);
    text->setObjectName(QStringLiteral("dialogMessage"));
    text->setWordWrap(true);
    row->addWidget(text, 1);
    auto* dialog = new FrostedDialog(QStringLiteral("Updating..."), content);
    dialog->setObjectName(QStringLiteral("updatingIndicator"));
    // Kept so the updatingFailed handler can close the indicator. It is opened with false, as a
    // mandatory update dialog is.
    _updating = DialogRoute::open(this, dialog, false);
}

void ConfigScreen::_close(bool result) {
    // If no navigator is found, the page stays open and nothing happens.
    if (PageNavigator* nav = PageNavigator::of(this)) nav->popPage(this, result);
}

}  // namespace zelk::app
