#pragma once
// The app's two per-user stores. The preference store keeps plain choices (an INI file);
// the secure store keeps tokens and secrets, sealed for the current user. Every service and
// screen reaches them through these interfaces, so tests run on the in-memory ones.
//
// Calls are synchronous and run on the event loop. A store that cannot be read or written
// throws StoreError; an empty text is a value like any other (callers decide what it means).

#include <optional>
#include <stdexcept>
#include <string>

#include <QString>
#include <QStringList>

namespace zelk::app {

class StoreError : public std::runtime_error {
public:
    explicit StoreError(const std::string& message) : std::runtime_error(message) {}
};

class PreferenceStore {
public:
    virtual ~PreferenceStore() = default;
    // Nothing when the key is absent (or holds a value of another kind).
    virtual std::optional<QString> getString(const QString& key) = 0;
    virtual std::optional<bool> getBool(const QString& key) = 0;
    virtual std::optional<QStringList> getStringList(const QString& key) = 0;
    virtual void setString(const QString& key, const QString& value) = 0;
    virtual void setBool(const QString& key, bool value) = 0;
    virtual void setStringList(const QString& key, const QStringList& value) = 0;
    // Removing an absent key is not an error.
    virtual void remove(const QString& key) = 0;
};

class SecureStore {
public:
    virtual ~SecureStore() = default;
    virtual std::optional<QString> read(const QString& key) = 0;
    virtual void write(const QString& key, const QString& value) = 0;
    // Deleting an absent key is not an error.
    virtual void remove(const QString& key) = 0;
};

// The folder of the app's own files: APPDATA\ZelkVPN, or the temporary folder's ZelkVPN when
// APPDATA is unset or empty (as the core does).
QString appDataFolder();

// The core's data folder: the DataDir that app.json in appDataFolder() names (as the core reads
// it: member name without regard to case), else appDataFolder() itself.
QString coreDataFolder();

}  // namespace zelk::app
