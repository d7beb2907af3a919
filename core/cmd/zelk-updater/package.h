#pragma once
// The downloaded package. It stays open from the download through the checksum to the
// unpacking, so the file that was checked is the file that is unpacked.

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "common/base/result.h"
#include "common/update/folder.h"

namespace zelk::updater {

class PackageFile {
public:
    // A new file name in the run's folder, which other programs may only read while it is open.
    static Result<PackageFile> create(const update::Folder& folder, std::string_view name);
    PackageFile(PackageFile&& other) noexcept;
    PackageFile& operator=(PackageFile&&) = delete;
    ~PackageFile();

    const std::filesystem::path& path() const { return path_; }
    Status write(std::string_view data);
    Status flush();
    // Hands the open file to a reader that closes it (the zip reader).
    std::FILE* release();
    // Closes the file now, so a failed run can delete it; nothing once closed or handed on.
    void close();
    std::FILE* file() { return file_; }

private:
    PackageFile(std::filesystem::path path, std::FILE* file) : path_(std::move(path)), file_(file) {}
    std::filesystem::path path_;
    std::FILE* file_ = nullptr;
};

// Compares the SHA-256 of the whole file with the manifest's text (trimmed, any case, an
// optional "sha256:" prefix). Errors: "empty sha256", "checksum mismatch (got <hex>)".
Status verifySHA256(PackageFile& package, std::string_view expected);

}  // namespace zelk::updater
