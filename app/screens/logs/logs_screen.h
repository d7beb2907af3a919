#pragma once
// The logs screen's page: the core's proxy logs in the log viewer on the "Logs" tab, the
// release notes on the "Changelog" tab, and "Clear logs" in the app bar behind a confirmation.
// Opening it marks the changelog read.

#include <QPointer>
#include <QWidget>

#include "app/components/log_viewer.h"
#include "app/models/message_kind.h"
#include "app/screens/logs/changelog_view.h"

class QPushButton;
class QVBoxLayout;

namespace zelk::app {

class Clock;
class CoreApiService;
class LogsController;
class PreferenceStore;

namespace ui {
class ChoiceChip;
class IconButton;
}  // namespace ui

class LogsScreen : public QWidget {
    Q_OBJECT
public:
    // Marks the changelog read and starts loading the logs at once.
    // The services are the controller's (LogsController).
    LogsScreen(CoreApiService& core, PreferenceStore& preferences, Clock& clock, QWidget* parent = nullptr);

    LogsController& controller() const { return *_controller; }
    // The viewer while the Logs tab is shown, else null.
    ui::LogViewer* viewer() const { return _viewer; }
    // Opens the "Clear Logs" confirmation (what the app bar's action does).
    void confirmClear();

private:
    void _render();
    void _showMessage(const QString& text, MessageKind kind);

    LogsController* _controller;
    ui::IconButton* _clear;
    ui::ChoiceChip* _logsTab;
    ui::ChoiceChip* _changelogTab;
    QVBoxLayout* _body;
    QPointer<ui::LogViewer> _viewer;
    QPointer<ChangelogView> _changelog;
    QPointer<QPushButton> _confirmClear;
};

}  // namespace zelk::app
