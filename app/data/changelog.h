#pragma once
// The release notes the app carries, newest first. The newest version is the app's own; the main
// screen marks the Logs button until the user has opened the notes of that version.

#include <QList>
#include <QString>
#include <QStringList>

namespace zelk::app {

struct ChangelogEntry {
    QString version;  // "1.4.12"
    QString date;     // "2026-01-10"
    QStringList lines;
};

const QList<ChangelogEntry>& changelogEntries();
QString latestChangelogVersion();

// The preference under which the logs screen stores the version the user has seen.
inline constexpr const char* kChangelogLastReadKey = "changelog_last_read";

}  // namespace zelk::app
