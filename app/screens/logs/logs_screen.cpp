#include "app/screens/logs/logs_screen.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/components/app_bar.h"
#include "app/components/choice_chip.h"
#include "app/components/frosted_dialog.h"
#include "app/components/icons.h"
#include "app/components/log_viewer.h"
#include "app/components/page_layout.h"
#include "app/components/snackbar_host.h"
#include "app/components/theme.h"
#include "app/screens/logs/changelog_view.h"
#include "app/screens/logs/logs_controller.h"
#include "app/services/background.h"

namespace zelk::app {

using namespace ui;

LogsScreen::LogsScreen(CoreApiService& core, PreferenceStore& preferences, Clock& clock, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("logsScreen"));
    _controller = new LogsController(core, preferences, clock, this);

    const PageFrame frame = makePageFrame(this, QStringLiteral("Logs"));
    QVBoxLayout* page = frame.column;
    _clear = new IconButton(icons::kDelete, QStringLiteral("Clear logs"));
    _clear->setObjectName(QStringLiteral("clearLogsButton"));
    frame.bar->addAction(_clear);

    auto* tabs = new QHBoxLayout;
    tabs->setContentsMargins(pageMargins(4, 8));
    followPageWidth(this, tabs);
    tabs->setSpacing(8);
    _logsTab = new ChoiceChip(QStringLiteral("Logs"), false);
    _logsTab->setObjectName(QStringLiteral("logsTab"));
    _changelogTab = new ChoiceChip(QStringLiteral("Changelog"), false);
    _changelogTab->setObjectName(QStringLiteral("changelogTab"));
    for (ChoiceChip* tab : {_logsTab, _changelogTab}) {
        tabs->addWidget(tab, 1);
        connect(tab, &ChoiceChip::clicked, _controller, [this, tab] { _controller->selectTab(tab->text()); });
    }
    page->addLayout(tabs);
    _body = new QVBoxLayout;
    _body->setContentsMargins(0, 0, 0, 0);
    page->addLayout(_body, 1);

    connect(_clear, &IconButton::clicked, this, &LogsScreen::confirmClear);
    connect(_controller, &LogsController::changed, this, &LogsScreen::_render);
    connect(_controller, &LogsController::messageRaised, this, &LogsScreen::_showMessage);
    _render();
    _controller->start();
}

void LogsScreen::_render() {
    const LogsState& s = _controller->state();
    _clear->setEnabled(!s.isClearing);
    if (_confirmClear) _confirmClear->setEnabled(!s.isClearing);
    _logsTab->setSelected(!s.showChangelog);
    _changelogTab->setSelected(s.showChangelog);
    // The tab not shown goes away; coming back makes it afresh (the viewer's filter returns to
    // "All" and its list to the top).
    if (s.showChangelog) {
        delete _viewer;
        if (!_changelog) {
            _changelog = new ChangelogView;
            _body->addWidget(_changelog);
        }
    } else {
        delete _changelog;
        if (!_viewer) {
            _viewer = new LogViewer;
            _body->addWidget(_viewer);
        }
        _viewer->setLogs(s.logs, s.isLoading);
    }
}

void LogsScreen::confirmClear() {
    auto* dialog = FrostedDialog::withMessage(QStringLiteral("Clear Logs"),
                                              QStringLiteral("Are you sure you want to clear all logs?"));
    dialog->setObjectName(QStringLiteral("clearLogsDialog"));
    dialog->addAction(QStringLiteral("Cancel"))->setObjectName(QStringLiteral("cancelButton"));
    _confirmClear = dialog->addAction(QStringLiteral("Clear"), QStringLiteral("clear"));
    _confirmClear->setObjectName(QStringLiteral("confirmClearButton"));
    _confirmClear->setEnabled(!_controller->state().isClearing);
    DialogRoute* route = DialogRoute::open(this, dialog, true);
    const QPointer<LogsController> c(_controller);
    connect(route, &DialogRoute::closed, this, [c](const QVariant& result) {
        if (c && result.toString() == QLatin1String("clear"))
            startInBackground(c->clearLogs(), QStringLiteral("Clearing the logs failed: "));
    });
}

void LogsScreen::_showMessage(const QString& text, MessageKind kind) {
    SnackbarHost::of(this)->replaceWith({.text = text, .background = theme::messageBackground(kind)});
}

}  // namespace zelk::app
