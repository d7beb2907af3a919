/*
 * Keeps the main screen's notices: the changelog's unread mark, the notification ids the user
 * dismissed, the banner and the toasts already raised. Dismissed ids come from the preferences and
 * are written back on each dismissal, so they survive a restart. Toasted ids are held only in
 * memory, so an item toasts again in a new run.
 */
#include "app/screens/home/home_notices.h"

#include <exception>

#include <QDebug>

#include "app/data/changelog.h"
#include "app/screens/home/telemetry_records.h"
#include "app/services/stores.h"

namespace zelk::app {

HomeNotices::HomeNotices(PreferenceStore& preferences, QObject* parent) : QObject(parent), _preferences(preferences) {}

void HomeNotices::loadUnreadStatus() {
    const QString seen = _preferences.getString(QString::fromLatin1(kChangelogLastReadKey)).value_or(QString());
    // Any stored version other than the latest counts as unread, a missing key included.
    _s.hasUnreadChangelog = seen != latestChangelogVersion();
    emit changed();
}

void HomeNotices::loadDismissed() {
    QStringList& dismissed = _s.dismissedNotifications;
    // Loads only while the list is empty, so a later call keeps the list already held.
    if (!dismissed.isEmpty()) return;
    const QString key = QString::fromLatin1(kDismissedNotificationsKey);
    const QStringList stored = _preferences.getStringList(key).value_or(QStringList());
    for (const QString& id : stored)
        if (!dismissed.contains(id)) dismissed.append(id);
}

bool HomeNotices::isDismissed(const QString& id) const { return !id.isEmpty() && _s.dismissedNotifications.contains(id); }

void HomeNotices::show(const std::vector<json::Json>& items) {
    // The banner is replaced on every call, even when no item qualifies.
    _s.bannerNotification = telemetry::pickBanner(items);
    emit changed();
    for (const json::Json& item : items) {
        if (!telemetry::isToast(item)) continue;
        const QString id = telemetry::textOf(item, "id");
        // Items without an id never toast, and each id toasts once.
        if (id.isEmpty() || _s.toastedNotificationIds.contains(id)) continue;
        _s.toastedNotificationIds.insert(id);
        emit toastRequested(NotificationToast{telemetry::toastText(item), telemetry::notificationImportance(item),
                                              telemetry::isDismissible(item), item});
    }
}

void HomeNotices::dismiss(const json::Json& item) {
    const QString id = telemetry::textOf(item, "id");
    if (id.isEmpty()) return;
    if (!_s.dismissedNotifications.contains(id)) _s.dismissedNotifications.append(id);
    _persistDismissed();
    // The banner goes only when it is the item just dismissed.
    if (_s.bannerNotification && telemetry::textOf(*_s.bannerNotification, "id") == id) _s.bannerNotification.reset();
    emit changed();
}

void HomeNotices::_persistDismissed() {
    // Not reported when it fails: the id stays dismissed for this run.
    try {
        _preferences.setStringList(QString::fromLatin1(kDismissedNotificationsKey), _s.dismissedNotifications);
    } catch (const std::exception& e) {
        qDebug().noquote() << "Saving dismissed notifications failed: " + QString::fromUtf8(e.what());
    }
}

}  // namespace zelk::app
