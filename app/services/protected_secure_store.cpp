#include "app/services/protected_secure_store.h"

#include <utility>

#include <QDebug>

#include "common/fs/files.h"
#include "common/json/json.h"

namespace zelk::app {
namespace {

// Tokens and secrets take a few kilobytes; a larger file is no store of this app.
constexpr uint64_t kMaxBytes = 1024 * 1024;

}  // namespace

ProtectedSecureStore::ProtectedSecureStore(QString path, ProtectorFactory protector)
    : _path(std::move(path)), _makeProtector(std::move(protector)) {
    if (!_makeProtector) _makeProtector = makeUserDataProtector;
}

QString ProtectedSecureStore::defaultPath() { return appDataFolder() + QStringLiteral("/secure_store.dat"); }

DataProtector& ProtectedSecureStore::protector() {
    if (!_protector) {
        auto made = _makeProtector();
        if (!made) throw StoreError("secure store: " + made.error().message());
        _protector = std::move(*made);
    }
    return *_protector;
}

std::map<std::string, std::string> ProtectedSecureStore::load() {
    auto folder = openFolderOf(_path, false);
    if (!folder) {
        if (folder.error().code() == fs::kNotFound) return {};
        throw StoreError("secure store: " + folder.error().message());
    }
    const std::string name = fileNameOf(_path);
    auto blob = folder->read(name, kMaxBytes);
    if (!blob) {
        if (blob.error().code() == fs::kNotFound) return {};
        throw StoreError("secure store: " + blob.error().message());
    }
    std::map<std::string, std::string> items;
    auto plain = protector().unprotect(*blob);
    std::optional<json::Json> parsed;
    if (plain) {
        if (auto j = json::parse(*plain); j && j->is_object()) parsed = std::move(*j);
    }
    bool whole = parsed.has_value();
    if (parsed) {
        for (const auto& [key, value] : parsed->items()) {
            if (!value.is_string()) {
                whole = false;
                break;
            }
            items[key] = value.get<std::string>();
        }
    }
    if (!whole) {
        // Sealed by another user or machine, or damaged: nothing in it can be read back, ever.
        // It is kept aside for a look and the store starts empty, so the app can sign in and
        // register again instead of failing every request for good.
        const std::string aside = name + ".unreadable";
        if (auto moved = folder->rename(name, aside, true); !moved) {
            throw StoreError("secure store: cannot move the unreadable file aside: " + moved.error().message());
        }
        qDebug().noquote() << "Secure store could not be opened and was moved aside: " +
                                  QString::fromStdString(fs::pathText(folder->pathOf(aside)));
        return {};
    }
    return items;
}

void ProtectedSecureStore::save(const std::map<std::string, std::string>& items) {
    json::Json obj = json::Json::object();
    for (const auto& [key, value] : items) obj[key] = value;
    auto sealed = protector().protect(obj.dump(-1, ' ', false, json::Json::error_handler_t::replace));
    if (!sealed) throw StoreError("secure store: " + sealed.error().message());
    auto folder = openFolderOf(_path, true);
    if (!folder) throw StoreError("secure store: " + folder.error().message());
    if (auto st = folder->writeAtomic(fileNameOf(_path), *sealed, 0600); !st) {
        throw StoreError("secure store: " + st.error().message());
    }
}

std::optional<QString> ProtectedSecureStore::read(const QString& key) {
    const auto items = load();
    const auto it = items.find(key.toStdString());
    if (it == items.end()) return std::nullopt;
    return QString::fromStdString(it->second);
}

void ProtectedSecureStore::write(const QString& key, const QString& value) {
    auto items = load();
    items[key.toStdString()] = value.toStdString();
    save(items);
}

void ProtectedSecureStore::remove(const QString& key) {
    auto items = load();
    if (items.erase(key.toStdString()) == 0) return;
    save(items);
}

}  // namespace zelk::app
