#pragma once
// The secure store: one JSON object of texts, sealed for the current user by the data
// protector (DPAPI on Windows) and written to APPDATA\ZelkVPN\secure_store.dat by replacing
// the file, so a crash never leaves half of it. The folder is the user's: the file is read,
// replaced and moved aside as a plain file of it, through no link (fs::Folder).

#include <functional>
#include <map>
#include <memory>
#include <string>

#include <QString>

#include "app/services/stores.h"
#include "common/protect/data_protector.h"

namespace zelk::app {

class ProtectedSecureStore final : public SecureStore {
public:
    using ProtectorFactory = std::function<Result<std::unique_ptr<DataProtector>>()>;

    // protector: nullptr makes the current user's protector at first use.
    explicit ProtectedSecureStore(QString path = defaultPath(), ProtectorFactory protector = nullptr);

    static QString defaultPath();
    const QString& path() const { return _path; }

    std::optional<QString> read(const QString& key) override;
    void write(const QString& key, const QString& value) override;
    void remove(const QString& key) override;

private:
    std::map<std::string, std::string> load();
    void save(const std::map<std::string, std::string>& items);
    DataProtector& protector();

    QString _path;
    ProtectorFactory _makeProtector;
    std::unique_ptr<DataProtector> _protector;
};

}  // namespace zelk::app
