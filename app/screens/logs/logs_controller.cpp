#include "app/screens/logs/logs_controller.h"

#include <exception>

#include <QDateTime>
#include <QDebug>
#include <QPointer>

#include "app/data/changelog.h"
#include "app/services/background.h"
#include "app/services/clock.h"
#include "app/services/core_api_service.h"
#include "app/services/stores.h"

namespace zelk::app {

LogsController::LogsController(CoreApiService& core, PreferenceStore& preferences, Clock& clock, QObject* parent)
    : QObject(parent), _core(core), _preferences(preferences), _clock(clock) {}

void LogsController::start() {
    _markChangelogRead();
    startInBackground(loadLogs(), QStringLiteral("Loading the logs failed: "));
}

void LogsController::_markChangelogRead() {
    try {
        _preferences.setString(QString::fromLatin1(kChangelogLastReadKey), latestChangelogVersion());
    } catch (const std::exception& e) {
        // The main screen's dot stays as it was.
        qDebug().noquote() << "Storing the changelog read mark failed: " + QString::fromUtf8(e.what());
    }
}

QCoro::Task<> LogsController::loadLogs() {
    const QPointer<LogsController> self(this);
    _s.isLoading = true;
    emit changed();
    std::vector<json::Json> records;
    try {
        records = co_await _core.fetchLogs(kLogLimit);
    } catch (const std::exception& e) {
        qDebug().noquote() << "Reading the logs failed: " + QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    const QDateTime readAt = _clock.now();
    QList<LogEntry> entries;
    for (const json::Json& record : records)
        if (std::optional<LogEntry> entry = LogEntry::fromRecord(record, readAt)) entries.append(std::move(*entry));
    _s.logs = std::move(entries);
    _s.isLoading = false;
    emit changed();
}

QCoro::Task<> LogsController::clearLogs() {
    const QPointer<LogsController> self(this);
    _s.isClearing = true;
    emit changed();
    bool cleared = false;
    try {
        cleared = co_await _core.clearLogs();
    } catch (const std::exception& e) {
        qDebug().noquote() << "Clearing the logs failed: " + QString::fromUtf8(e.what());
    }
    if (!self) co_return;
    if (cleared) {
        co_await loadLogs();
        if (!self) co_return;
        emit messageRaised(QStringLiteral("Logs cleared"), MessageKind::plain);
    } else {
        emit messageRaised(QStringLiteral("Failed to clear logs"), MessageKind::failure);
    }
    _s.isClearing = false;
    emit changed();
}

void LogsController::selectTab(const QString& label) {
    const bool changelog = label == QLatin1String("Changelog");
    if (changelog == _s.showChangelog) return;
    _s.showChangelog = changelog;
    emit changed();
}

}  // namespace zelk::app
