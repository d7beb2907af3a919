#pragma once
// The record an install keeps in the program folder while it changes files there. The updater
// writes each change into it before making it, so an install that ends half way (a failure, a
// crash, a power loss, kill -9) leaves what is needed to put the previous files back. The
// updater holds the record locked while it works; a record that nobody holds belongs to an
// install that ended before it finished. The updater reads and writes records; the app only
// asks whether one waits to be put back.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/base/result.h"

namespace zelk::update {

// Below the program folder: the record file and the copies of the files the install replaces.
inline constexpr std::string_view kInstallRecordFolder = ".zelk-rollback";
inline constexpr std::string_view kInstallRecordName = "record";

std::filesystem::path installRecordFolder(const std::filesystem::path& appDir);
std::filesystem::path installRecordPath(const std::filesystem::path& appDir);

// Error codes of the record operations.
inline constexpr int kRecordMissing = 2;
inline constexpr int kRecordInUse = 16;

// The record file, open and locked by this process while the object lives; the lock also ends
// with the process, however it ends. Windows: opened without write or delete sharing; here an
// exclusive flock().
class InstallRecordFile {
public:
    InstallRecordFile() = default;
    InstallRecordFile(InstallRecordFile&& other) noexcept;
    InstallRecordFile& operator=(InstallRecordFile&& other) noexcept;
    InstallRecordFile(const InstallRecordFile&) = delete;
    InstallRecordFile& operator=(const InstallRecordFile&) = delete;
    ~InstallRecordFile();

    bool isOpen() const;
    const std::filesystem::path& path() const { return path_; }

    // Appends the text and flushes it to the disk before returning.
    Status append(std::string_view text);
    // The whole file as it is now.
    Result<std::string> readAll();
    // Deletes the record while still holding it, so no other process ever finds it unlocked
    // on the way, then closes it.
    Status remove();

private:
    friend Result<InstallRecordFile> createInstallRecord(const std::filesystem::path&, std::string_view);
    friend Result<InstallRecordFile> openInstallRecord(const std::filesystem::path&);
    void close();

    std::filesystem::path path_;
    intptr_t handle_ = -1;  // the file descriptor on Linux, the HANDLE on Windows
};

// A new record that holds header, locked from the moment it exists (no other process can
// catch it unlocked); fails when a record exists already.
Result<InstallRecordFile> createInstallRecord(const std::filesystem::path& path, std::string_view header);

// The existing record, locked: kRecordMissing when there is none, kRecordInUse when another
// process holds it. A link in its place is refused.
Result<InstallRecordFile> openInstallRecord(const std::filesystem::path& path);

enum class InstallRecordState { none, interrupted, inUse };
// Looks without changing anything and without write access: no record, a record that nobody
// holds (an install that ended half way), or one that a running update holds. A record that
// cannot be opened at all counts as interrupted, so the updater gets to say why.
InstallRecordState installRecordState(const std::filesystem::path& appDir);

}  // namespace zelk::update
