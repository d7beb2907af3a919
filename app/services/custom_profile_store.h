#pragma once
// The user's own servers (custom_vless.json): a compact JSON array of entries, sealed for the
// current user with the data protector, beside the program or else in APPDATA\ZelkVPN. The
// store keeps no list in memory: each load reads the file, each save replaces it whole.

#include <memory>
#include <optional>

#include <QCoro/QCoroTask>
#include <QList>
#include <QString>

#include "app/models/custom_profile_entry.h"
#include "app/services/clock.h"
#include "common/protect/data_protector.h"

namespace zelk::app {

struct CustomProfileStoreOptions {
    // The first choice's folder; empty: the running program's folder.
    QString programDir;
    // The second choice's base folder; nullopt: the APPDATA variable (unset or empty: none).
    std::optional<QString> appData;
    // nullptr: the current user's protector, made at first use.
    DataProtector* protector = nullptr;
    Clock* clock = nullptr;  // nullptr: the system clock
};

class CustomProfileStore {
public:
    explicit CustomProfileStore(CustomProfileStoreOptions options = {});

    // The entries in file order. Never fails: a missing file, or one that cannot be read
    // whole, gives an empty list (the latter is moved aside by the next save). A file holding
    // the JSON text unsealed is sealed in place.
    QCoro::Task<QList<CustomProfileEntry>> load();
    // Replaces the file with the whole list (written beside it and renamed over it). A file
    // there that cannot be read whole is first moved to "custom_vless.json.unreadable-<ms>".
    // Throws std::runtime_error on any failure.
    QCoro::Task<> save(QList<CustomProfileEntry> entries);

    // A new entry (new id, the four texts trimmed, created now); not stored until save.
    CustomProfileEntry create(const QString& url, const QString& name, const QString& country, const QString& coreId) const;
    // "<epoch ms>_<0000..9998>".
    QString newId() const;

    // The file in use: the first choice when it exists or can be created, else the one under
    // APPDATA when that can, else the first choice all the same. Kept once found. Throws when
    // the folder under APPDATA cannot be made.
    QString resolveFile();

    // The folder and the name with the platform's separator (none added when the folder ends
    // with one).
    static QString join(const QString& folder, const QString& name);

private:
    struct ReadBack {
        QList<CustomProfileEntry> entries;
        bool sealed = true;  // false: the file held the JSON text itself
    };
    // The list when the bytes hold all of it; nothing when they cannot be read whole.
    std::optional<ReadBack> _readWhole(const std::string& bytes);
    bool _ensureWritable(const QString& file);
    void _moveAside(const QString& file);
    DataProtector& _protector();

    CustomProfileStoreOptions _options;
    std::unique_ptr<DataProtector> _ownProtector;
    QString _file;
};

}  // namespace zelk::app
