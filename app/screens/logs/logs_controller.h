#pragma once
// The logs screen's state and work: the core's proxy log records read into entries, clearing
// them, the selected tab, and the changelog's read mark that the main screen's Logs button
// follows. Nothing here touches a widget.

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>

#include "app/models/log_entry.h"
#include "app/models/message_kind.h"

namespace zelk::app {

class Clock;
class CoreApiService;
class PreferenceStore;

struct LogsState {
    QList<LogEntry> logs;
    bool isLoading = true;
    bool isClearing = false;
    bool showChangelog = false;
};

class LogsController : public QObject {
    Q_OBJECT
public:
    // The newest records of each log file the screen asks for.
    static constexpr int kLogLimit = 300;

    // `preferences` holds the changelog's read mark.
    LogsController(CoreApiService& core, PreferenceStore& preferences, Clock& clock, QObject* parent = nullptr);

    // Marks the changelog read, then loads the logs without waiting.
    void start();

    const LogsState& state() const { return _s; }

    QCoro::Task<> loadLogs();
    // The clear dialog's "Clear": empties the core's log files, then loads again.
    QCoro::Task<> clearLogs();
    // A tab's label: "Logs" or "Changelog".
    void selectTab(const QString& label);

signals:
    void changed();
    // A message for the message bar, on the colour of its kind.
    void messageRaised(const QString& text, zelk::app::MessageKind kind);

private:
    void _markChangelogRead();

    CoreApiService& _core;
    PreferenceStore& _preferences;
    Clock& _clock;
    LogsState _s;
};

}  // namespace zelk::app
