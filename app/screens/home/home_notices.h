#pragma once
// The main screen's notices: the Logs button's dot while the newest release notes are unread,
// and the maker's notifications as the banner and as toasts, with the ids the user dismissed
// kept in the preference store. The web API duties (home_telemetry.h) load the notifications
// and hand them here.

#include <optional>
#include <vector>

#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include "app/models/message_kind.h"
#include "common/json/json.h"

namespace zelk::app {

class PreferenceStore;

// Preference key of the dismissed notification ids (a list of texts).
inline constexpr const char* kDismissedNotificationsKey = "zelk_dismissed_notifications";

// Only HomeNotices writes it; its `changed` tells of every change.
struct NoticeState {
    bool hasUnreadChangelog = false;
    // The notification shown as the banner.
    std::optional<json::Json> bannerNotification;
    // Ids of dismissed notifications, in the order they were dismissed.
    QStringList dismissedNotifications;
    // Ids already shown as toasts while this screen lives.
    QSet<QString> toastedNotificationIds;
};

// A notification to show as a short message at the bottom of the screen.
struct NotificationToast {
    QString text;
    NoticeImportance importance = NoticeImportance::info;
    bool dismissible = false;
    json::Json item;
};

class HomeNotices : public QObject {
    Q_OBJECT
public:
    // `preferences` holds the changelog's read mark and the dismissed ids.
    HomeNotices(PreferenceStore& preferences, QObject* parent);

    const NoticeState& state() const { return _s; }

    // Evaluates the Logs button's dot again (at the start, and when the logs screen closes).
    void loadUnreadStatus();

    // Reads the stored dismissed ids while none are known yet.
    void loadDismissed();
    bool isDismissed(const QString& id) const;
    // A load's notifications, the dismissed ones left out: the first banner replaces the banner
    // (none: the banner goes), then each toast not shown yet while this screen lives is asked for.
    void show(const std::vector<json::Json>& items);
    // Remembers the item's id for good and hides it (the banner at once).
    void dismiss(const json::Json& item);

signals:
    void changed();
    void toastRequested(const NotificationToast& toast);

private:
    void _persistDismissed();

    PreferenceStore& _preferences;
    NoticeState _s;
};

}  // namespace zelk::app
