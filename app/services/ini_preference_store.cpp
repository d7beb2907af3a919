#include "app/services/ini_preference_store.h"

#include <functional>
#include <utility>

#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QVariant>

#include "common/fs/files.h"

namespace zelk::app {
namespace {

const char* statusText(QSettings::Status s) {
    return s == QSettings::AccessError ? "cannot be read or written" : "is not a valid INI file";
}

// The store's file opened for one call. QSettings shares one parsed copy per file within the
// process, so this is cheap, and every instance sees the others' writes.
QVariant readValue(const QString& path, const QString& key) {
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        throw StoreError("preferences " + path.toStdString() + " " + statusText(settings.status()));
    }
    return settings.value(key);
}

// The file only this user may read, in a folder only this user may open, before QSettings
// writes it: its save keeps the mode of the file it replaces, but would make a new one 0644.
// A file an earlier version left readable to others is narrowed too.
void makeOwnerOnly(const QString& path) {
    const QFileInfo info(path);
    if (!fs::createDirs(fs::pathFromText(info.absolutePath().toStdString()), 0700)) {
        throw StoreError("preferences folder for " + path.toStdString() + " cannot be made");
    }
    constexpr auto kOthers = QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup |
                             QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;
    if (!info.exists()) {
        if (!fs::createFileAtomic(fs::pathFromText(path.toStdString()), "", 0600)) {
            throw StoreError("preferences " + path.toStdString() + " cannot be created");
        }
    } else if (info.permissions() & kOthers) {
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    }
}

void change(const QString& path, const std::function<void(QSettings&)>& edit) {
    makeOwnerOnly(path);
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError) {
        throw StoreError("preferences " + path.toStdString() + " " + statusText(settings.status()));
    }
    edit(settings);
    // QSettings writes a temporary file and renames it over the old one.
    settings.sync();
    if (settings.status() != QSettings::NoError) {
        throw StoreError("preferences " + path.toStdString() + " " + statusText(settings.status()));
    }
}

}  // namespace

IniPreferenceStore::IniPreferenceStore(QString path) : _path(std::move(path)) {}

QString IniPreferenceStore::defaultPath() { return appDataFolder() + QStringLiteral("/preferences.ini"); }

std::optional<QString> IniPreferenceStore::getString(const QString& key) {
    const QVariant v = readValue(_path, key);
    // An INI file keeps a one-item list as a plain text and an empty list as "@Invalid()";
    // only a true text counts.
    if (!v.isValid() || v.typeId() != QMetaType::QString) return std::nullopt;
    return v.toString();
}

std::optional<bool> IniPreferenceStore::getBool(const QString& key) {
    const QVariant v = readValue(_path, key);
    if (!v.isValid()) return std::nullopt;
    const QString text = v.toString();
    if (text == QLatin1String("true")) return true;
    if (text == QLatin1String("false")) return false;
    return std::nullopt;
}

std::optional<QStringList> IniPreferenceStore::getStringList(const QString& key) {
    const QVariant v = readValue(_path, key);
    if (!v.isValid()) return std::nullopt;
    if (v.typeId() == QMetaType::QStringList) return v.toStringList();
    // Written lists of one item read back as a text, and an empty list as nothing at all.
    if (v.typeId() == QMetaType::QString) return QStringList{v.toString()};
    return QStringList{};
}

void IniPreferenceStore::setString(const QString& key, const QString& value) {
    change(_path, [&](QSettings& s) { s.setValue(key, value); });
}

void IniPreferenceStore::setBool(const QString& key, bool value) {
    change(_path, [&](QSettings& s) { s.setValue(key, value); });
}

void IniPreferenceStore::setStringList(const QString& key, const QStringList& value) {
    change(_path, [&](QSettings& s) { s.setValue(key, value); });
}

void IniPreferenceStore::remove(const QString& key) {
    change(_path, [&](QSettings& s) { s.remove(key); });
}

}  // namespace zelk::app
