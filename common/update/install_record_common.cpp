#include "common/update/install_record.h"

#include <utility>

#include "common/base/random.h"
#include "common/update/install_record_internal.h"

namespace zelk::update {
namespace {

constexpr size_t kMaxFailureNote = 1000;

std::string randomSuffix() {
    uint8_t rnd[4] = {};
    static_cast<void>(randomFill(rnd, sizeof rnd));
    std::string out;
    for (uint8_t b : rnd) {
        out += "0123456789abcdef"[b >> 4];
        out += "0123456789abcdef"[b & 0xF];
    }
    return out;
}

}  // namespace

std::filesystem::path installRecordFolder(const std::filesystem::path& appDir) {
    return appDir / std::filesystem::path(kInstallRecordFolder);
}

std::filesystem::path installRecordPath(const std::filesystem::path& appDir) {
    return installRecordFolder(appDir) / std::filesystem::path(kInstallRecordName);
}

InstallRecordFile::InstallRecordFile(InstallRecordFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)), folder_(std::exchange(other.folder_, -1)) {}

InstallRecordFile& InstallRecordFile::operator=(InstallRecordFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
        folder_ = std::exchange(other.folder_, -1);
    }
    return *this;
}

InstallRecordFile::~InstallRecordFile() { close(); }

bool InstallRecordFile::isOpen() const { return handle_ != -1; }

InstallRecordState installRecordState(const std::filesystem::path& appDir) {
    auto app = Folder::open(appDir, FolderAccess::read);
    if (!app) return InstallRecordState::none;
    auto type = app->type(kInstallRecordFolder);
    if (!type || *type != EntryType::folder) return InstallRecordState::none;
    auto folder = app->openFolder(kInstallRecordFolder);
    if (!folder) return InstallRecordState::none;
    auto note = folder->type(kRollbackFailureName);
    const bool failed = note && *note != EntryType::missing;
    switch (lookAtRecord(*folder)) {
    case RecordLook::missing: return failed ? InstallRecordState::none : InstallRecordState::interrupted;
    case RecordLook::held: return InstallRecordState::inUse;
    case RecordLook::free:
    case RecordLook::unreadable: break;
    }
    return failed ? InstallRecordState::needsRepair : InstallRecordState::interrupted;
}

std::string rollbackFailure(const std::filesystem::path& appDir) {
    auto app = Folder::open(appDir, FolderAccess::read);
    if (!app) return {};
    auto folder = app->openFolder(kInstallRecordFolder);
    if (!folder) return {};
    auto file = folder->openFile(kRollbackFailureName);
    if (!file) return {};
    std::string text(kMaxFailureNote, '\0');
    size_t have = 0;
    while (have < text.size()) {
        auto n = file->read(text.data() + have, text.size() - have);
        if (!n || *n == 0) break;
        have += *n;
    }
    text.resize(have);
    return text.substr(0, text.find('\n'));
}

Status writeRollbackFailure(const Folder& recordFolder, std::string_view text) {
    const std::string fresh = std::string(kRollbackFailureName) + ".new-" + randomSuffix();
    {
        auto file = recordFolder.createFile(fresh, 0644);
        if (!file) return file.error();
        Status st = file->write(std::string(text) + "\n");
        if (st) st = file->sync();
        if (!st) {
            file->close();
            static_cast<void>(recordFolder.removeFile(fresh));
            return st;
        }
    }
    if (auto st = recordFolder.rename(fresh, recordFolder, kRollbackFailureName); !st) {
        static_cast<void>(recordFolder.removeFile(fresh));
        return st;
    }
    return recordFolder.sync();
}

}  // namespace zelk::update
