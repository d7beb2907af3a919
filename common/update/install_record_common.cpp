#include "common/update/install_record.h"

#include <utility>

namespace zelk::update {

std::filesystem::path installRecordFolder(const std::filesystem::path& appDir) {
    return appDir / std::filesystem::path(kInstallRecordFolder);
}

std::filesystem::path installRecordPath(const std::filesystem::path& appDir) {
    return installRecordFolder(appDir) / std::filesystem::path(kInstallRecordName);
}

InstallRecordFile::InstallRecordFile(InstallRecordFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(std::exchange(other.handle_, -1)) {}

InstallRecordFile& InstallRecordFile::operator=(InstallRecordFile&& other) noexcept {
    if (this != &other) {
        close();
        path_ = std::move(other.path_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

InstallRecordFile::~InstallRecordFile() { close(); }

bool InstallRecordFile::isOpen() const { return handle_ != -1; }

}  // namespace zelk::update
