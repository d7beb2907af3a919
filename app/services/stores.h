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

#include "common/base/result.h"
#include "common/fs/folder.h"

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

// The folder of the core's log files: "logs" in this user's folder of the machine folder
// (fs::machineUserFolderPath()), where the core keeps its files; empty when the system cannot say.
QString coreLogFolder();

// A folder a user-level process may change, opened through no link (fs::Folder). The app data
// folder, and any folder below APPDATA or USERPROFILE, must be the user's own
// (guard::openUserFolder: no link from the root down, owned by the user the app runs for; create
// makes missing folders for that user, only inside the user's own). Any other folder is opened
// from the machine folder's parent or the temporary folder when it lies below one of them (every
// component below that root checked), else as itself; create makes missing folders owner-only
// (the root too, taken as the system gives it).
Result<fs::Folder> openFolder(const QString& folder, bool create);
// The folder of file, as openFolder.
Result<fs::Folder> openFolderOf(const QString& file, bool create);

// The file's own name, as fs::Folder takes it.
std::string fileNameOf(const QString& file);

}  // namespace zelk::app
