#pragma once
// The updater's event lines as the update window reads them: "ZELK_UPDATER_EVENT", one blank
// and a compact JSON object per line on the updater's standard output.

#include <optional>

#include <QByteArray>
#include <QString>

namespace zelk::runner {

struct UpdaterEvent {
    QString type;  // "status", "progress", "error" or "done"
    QString status;
    QString detail;
    qint64 downloaded = 0;
    qint64 total = 0;  // -1: the server announced no length
    qint64 speed = 0;  // bytes per second
    QString message;
    bool operator==(const UpdaterEvent&) const = default;
};

// One line without its line break (a trailing "\r" is tolerated); nothing for any other line
// or an object without a text "type". Members of another type are left at their defaults.
std::optional<UpdaterEvent> parseUpdaterEvent(const QByteArray& line);

// "12.5 MB of 40.0 MB", "12.5 MB" when the total is unknown.
QString progressText(qint64 downloaded, qint64 total);
// "1.2 MB/s"; empty for 0.
QString speedText(qint64 bytesPerSecond);

// What an updater's error event means to the user, by the step its message names ("download:
// ...", "sha256: ..."): one sentence that says what happened and what to do. The message
// itself is technical; it stays in the updater's log and the window's debug output.
QString updaterFailureText(const QString& message);

}  // namespace zelk::runner
