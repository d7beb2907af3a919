#include "app/services/ini_preference_store.h"

#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include <QSettings>
#include <QVariant>

#include "common/base/random.h"
#include "common/fs/files.h"

namespace zelk::app {
namespace {

// A preference file is small; one larger than this is no file of the store.
constexpr uint64_t kMaxBytes = 4 * 1024 * 1024;

const char* statusText(QSettings::Status s) {
    return s == QSettings::AccessError ? "cannot be read or written" : "is not a valid INI file";
}

StoreError failure(const QString& path, const std::string& why) {
    return StoreError("preferences " + path.toStdString() + " " + why);
}

// The file's bytes, read as a plain file of its folder (no link on the way); empty when missing.
std::string readBytes(const QString& path) {
    auto folder = openFolderOf(path, false);
    if (!folder) {
        if (folder.error().code() == fs::kNotFound) return {};
        throw failure(path, "cannot be read: " + folder.error().message());
    }
    auto bytes = folder->read(fileNameOf(path), kMaxBytes);
    if (!bytes) {
        if (bytes.error().code() == fs::kNotFound) return {};
        throw failure(path, "cannot be read: " + bytes.error().message());
    }
    return std::move(*bytes);
}

// QSettings on a copy of the file in a private folder of its own. QSettings reads and writes only
// by path, and its save (QSaveFile) writes to the target of a link in the file's place, so it never
// gets the user's folder: the real file is read and replaced through fs::Folder.
class IniCopy {
public:
    IniCopy(const QString& path, const std::string& bytes) : path_(path) {
        uint8_t rnd[6];
        if (!randomFill(rnd, sizeof rnd)) throw failure(path, "cannot be read: no random name for a copy");
        std::string name = "zelkvpn-preferences-";
        for (uint8_t b : rnd) name += "0123456789abcdef"[b & 0xF];
        dir_ = fs::systemTempFolder() / name;
        if (auto st = fs::createPrivateDir(dir_); !st) {
            dir_.clear();
            throw failure(path, "cannot be read: " + st.error().message());
        }
        const std::filesystem::path file = dir_ / "preferences.ini";
        if (auto st = fs::writeFileAtomic(file, bytes, 0600); !st) throw failure(path, st.error().message());
        settings_ = std::make_unique<QSettings>(QString::fromStdString(fs::pathText(file)), QSettings::IniFormat);
        check();
    }
    ~IniCopy() {
        settings_.reset();
        std::error_code ec;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
    }
    IniCopy(const IniCopy&) = delete;
    IniCopy& operator=(const IniCopy&) = delete;

    QSettings& settings() { return *settings_; }
    void check() const {
        if (settings_->status() != QSettings::NoError) throw failure(path_, statusText(settings_->status()));
    }
    // The copy's text after a sync.
    std::string bytes() const {
        auto text = fs::readFile(dir_ / "preferences.ini");
        if (!text && text.error().code() == fs::kNotFound) return {};
        if (!text) throw failure(path_, text.error().message());
        return std::move(*text);
    }

private:
    QString path_;
    std::filesystem::path dir_;
    std::unique_ptr<QSettings> settings_;
};

// The values of each file as last read, with the text they came from: a read whose file has not
// changed needs no copy.
struct Parsed {
    std::string bytes;
    std::map<QString, QVariant> values;
};

std::mutex& cacheMutex() {
    static std::mutex mu;
    return mu;
}
std::map<QString, Parsed>& cache() {
    static std::map<QString, Parsed> parsed;
    return parsed;
}

QVariant readValue(const QString& path, const QString& key) {
    std::string bytes = readBytes(path);
    std::lock_guard lock(cacheMutex());
    auto it = cache().find(path);
    if (it == cache().end() || it->second.bytes != bytes) {
        Parsed parsed;
        IniCopy copy(path, bytes);
        for (const QString& k : copy.settings().allKeys()) parsed.values[k] = copy.settings().value(k);
        parsed.bytes = std::move(bytes);
        it = cache().insert_or_assign(path, std::move(parsed)).first;
    }
    const auto value = it->second.values.find(key);
    return value == it->second.values.end() ? QVariant() : value->second;
}

void change(const QString& path, const std::function<void(QSettings&)>& edit) {
    // The folder only this user may open, made when missing.
    auto folder = openFolderOf(path, true);
    if (!folder) throw failure(path, "cannot be written: " + folder.error().message());
    const std::string name = fileNameOf(path);
    auto bytes = folder->read(name, kMaxBytes);
    if (!bytes && bytes.error().code() != fs::kNotFound) {
        throw failure(path, "cannot be written: " + bytes.error().message());
    }
    IniCopy copy(path, bytes ? *bytes : std::string());
    edit(copy.settings());
    copy.settings().sync();
    copy.check();
    // Replaced by rename as a file only this user may read, whatever mode an earlier version left.
    if (auto st = folder->writeAtomic(name, copy.bytes(), 0600); !st) {
        throw failure(path, "cannot be written: " + st.error().message());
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
