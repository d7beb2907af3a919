#pragma once
// The preference store on an INI file (QSettings): APPDATA\ZelkVPN\preferences.ini. Values are
// kept under [General]; every write is flushed at once and its outcome checked.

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
