#pragma once
// The preference store on an INI file (QSettings' format): APPDATA\ZelkVPN\preferences.ini. Values
// are kept under [General]; every write is flushed at once and its outcome checked. The file is
// the user's: it is read, and replaced by rename, as a plain file of its folder through no link
// (fs::Folder); QSettings only ever sees a private copy.

#include <QString>

#include "app/services/stores.h"

namespace zelk::app {

class IniPreferenceStore final : public PreferenceStore {
public:
    explicit IniPreferenceStore(QString path = defaultPath());

    static QString defaultPath();
    const QString& path() const { return _path; }

    std::optional<QString> getString(const QString& key) override;
    std::optional<bool> getBool(const QString& key) override;
    std::optional<QStringList> getStringList(const QString& key) override;
    void setString(const QString& key, const QString& value) override;
    void setBool(const QString& key, bool value) override;
    void setStringList(const QString& key, const QStringList& value) override;
    void remove(const QString& key) override;

private:
    QString _path;
};

}  // namespace zelk::app
