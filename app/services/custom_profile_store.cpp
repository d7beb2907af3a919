#include "app/services/custom_profile_store.h"

#include <stdexcept>
#include <utility>

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QRandomGenerator>

#include "app/services/native_path.h"
#include "app/services/stores.h"
#include "common/base/strings.h"
#include "common/fs/files.h"
#include "common/json/json.h"

namespace zelk::app {
namespace {

const char* const kFileName = "custom_vless.json";
const char* const kAppDataFolder = "ZelkVPN";
// Far more servers than anyone keeps; a larger file is no list of this app.
constexpr uint64_t kMaxBytes = 16 * 1024 * 1024;

// The list's folder, opened through no link (its files are read and replaced as plain files of it).
fs::Folder folderOf(const QString& file, bool create) {
    auto folder = openFolderOf(file, create);
    if (!folder) throw std::runtime_error(folder.error().message());
    return std::move(*folder);
}

// The list's bytes; nothing when the file is missing.
std::optional<std::string> readList(const QString& file) {
    auto bytes = folderOf(file, false).read(fileNameOf(file), kMaxBytes);
    if (!bytes && bytes.error().code() == fs::kNotFound) return std::nullopt;
    if (!bytes) throw std::runtime_error(bytes.error().message());
    return std::move(*bytes);
}

// Compact, UTF-8 kept as it is and nothing escaped beyond what JSON needs.
std::string encodeList(const QList<CustomProfileEntry>& entries) {
    json::Json list = json::Json::array();
    for (const CustomProfileEntry& e : entries) list.push_back(e.toMap());
    return list.dump(-1, ' ', false, json::Json::error_handler_t::replace);
}

}  // namespace

CustomProfileStore::CustomProfileStore(CustomProfileStoreOptions options) : _options(std::move(options)) {
    if (!_options.clock) _options.clock = &Clock::system();
}

DataProtector& CustomProfileStore::_protector() {
    if (_options.protector) return *_options.protector;
    if (!_ownProtector) {
        auto made = makeUserDataProtector();
        if (!made) throw std::runtime_error(made.error().message());
        _ownProtector = std::move(*made);
    }
    return *_ownProtector;
}

QString CustomProfileStore::join(const QString& folder, const QString& name) { return joinNative(folder, name); }

bool CustomProfileStore::_ensureWritable(const QString& file) {
    try {
        const fs::Folder folder = folderOf(file, true);
        const std::string name = fileNameOf(file);
        auto info = folder.stat(name);
        if (!info) return false;
        if (info->kind == fs::EntryKind::missing) {
            auto empty = _protector().protect("[]");
            if (!empty) return false;
            // Another process may make it at the same moment; its file stands.
            if (!folder.createAtomic(name, *empty, 0600)) return false;
            return true;
        }
        return info->kind == fs::EntryKind::file;
    } catch (const std::exception&) {
        return false;
    }
}

QString CustomProfileStore::resolveFile() {
    if (!_file.isEmpty()) return _file;
    const QString programDir = _options.programDir.isEmpty() ? QCoreApplication::applicationDirPath() : _options.programDir;
    const QString first = join(programDir, QString::fromLatin1(kFileName));
    QString chosen = first;
    if (!_ensureWritable(first)) {
        // An empty APPDATA counts as unset: it would put the folder at the drive's root.
        const QString appData = _options.appData ? *_options.appData : qEnvironmentVariable("APPDATA");
        if (!appData.isEmpty()) {
            const QString folder = join(appData, QString::fromLatin1(kAppDataFolder));
            const QString second = join(folder, QString::fromLatin1(kFileName));
            if (_ensureWritable(second)) chosen = second;
        }
    }
    _file = chosen;
    return _file;
}

std::optional<CustomProfileStore::ReadBack> CustomProfileStore::_readWhole(const std::string& bytes) {
    ReadBack back;
    std::string text;
    if (auto opened = _protector().unprotect(bytes)) {
        text = std::move(*opened);
    } else {
        text = bytes;
        back.sealed = false;
    }
    if (!isValidUtf8(text)) return std::nullopt;
    auto doc = json::parse(text);
    if (!doc || !doc->is_array()) return std::nullopt;
    const LocalTimestamp now = LocalTimestamp::fromDateTime(_options.clock->now());
    try {
        for (const json::Json& item : *doc) {
            // Items of another kind hold nothing to keep.
            if (item.is_object()) back.entries.append(CustomProfileEntry::fromMap(item, now));
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return back;
}

QCoro::Task<QList<CustomProfileEntry>> CustomProfileStore::load() {
    try {
        const QString file = resolveFile();
        const std::optional<std::string> bytes = readList(file);
        if (!bytes) co_return QList<CustomProfileEntry>{};
        std::optional<ReadBack> back = _readWhole(*bytes);
        if (!back) co_return QList<CustomProfileEntry>{};
        if (!back->sealed) {
            // The entries were read whole; a failed reseal leaves the plain file for the next try.
            auto sealed = _protector().protect(encodeList(back->entries));
            if (!sealed || !folderOf(file, false).writeAtomic(fileNameOf(file), *sealed, 0600)) {
                qDebug().noquote() << QStringLiteral("Failed to protect custom servers: ") + file;
            }
        }
        co_return back->entries;
    } catch (const std::exception&) {
        co_return QList<CustomProfileEntry>{};
    }
}

void CustomProfileStore::_moveAside(const QString& file) {
    const fs::Folder folder = folderOf(file, false);
    const std::string name = fileNameOf(file);
    const std::string base = name + ".unreadable-" + std::to_string(_options.clock->now().toMSecsSinceEpoch());
    for (int n = 1;; ++n) {
        const std::string target = n == 1 ? base : base + "-" + std::to_string(n);
        auto moved = folder.rename(name, target, false);
        if (!moved)
            throw std::runtime_error("cannot move the unreadable custom server list aside: " + moved.error().message());
        if (*moved) return;
    }
}

QCoro::Task<> CustomProfileStore::save(QList<CustomProfileEntry> entries) {
    const QString file = resolveFile();
    auto sealed = _protector().protect(encodeList(entries));
    if (!sealed) throw std::runtime_error("protect custom servers: " + sealed.error().message());
    // A list this store cannot read whole (another user's, damaged, another shape) is kept
    // aside rather than overwritten, so none of its entries is lost unseen.
    const fs::Folder folder = folderOf(file, true);
    const std::string name = fileNameOf(file);
    if (auto info = folder.stat(name); info && info->kind == fs::EntryKind::file) {
        auto bytes = folder.read(name, kMaxBytes);
        if (!bytes || !_readWhole(*bytes)) _moveAside(file);
    }
    if (auto written = folder.writeAtomic(name, *sealed, 0600); !written) {
        throw std::runtime_error(written.error().message());
    }
    co_return;
}

QString CustomProfileStore::newId() const {
    const quint32 n = QRandomGenerator::global()->bounded(9999u);
    return QString::number(_options.clock->now().toMSecsSinceEpoch()) + QLatin1Char('_') +
           QStringLiteral("%1").arg(n, 4, 10, QLatin1Char('0'));
}

CustomProfileEntry CustomProfileStore::create(const QString& url, const QString& name, const QString& country,
                                              const QString& coreId) const {
    return CustomProfileEntry{newId(),           url.trimmed(),    name.trimmed(),
                              country.trimmed(), coreId.trimmed(), LocalTimestamp::fromDateTime(_options.clock->now())};
}

}  // namespace zelk::app
