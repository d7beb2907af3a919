#include "package.h"

#include <cerrno>
#include <cstring>

#include "common/base/strings.h"
#include "common/crypto/crypto.h"
#include "common/encoding/encoding.h"
#include "common/fs/files.h"

namespace zelk::updater {
namespace {

Error fileError(const char* op, const std::filesystem::path& path) {
    const int err = errno;
    return Error(std::string(op) + " " + fs::pathText(path) + ": " + std::strerror(err), err);
}

}  // namespace

Result<PackageFile> PackageFile::create(const update::Folder& folder, std::string_view name) {
    auto file = folder.createFile(name, 0600);
    if (!file) return file.error();
    auto f = file->release("w+b");
    if (!f) return f.error();
    return PackageFile(folder.pathOf(name), *f);
}

PackageFile::PackageFile(PackageFile&& other) noexcept : path_(std::move(other.path_)), file_(other.file_) {
    other.file_ = nullptr;
}

PackageFile::~PackageFile() {
    if (file_) std::fclose(file_);
}

Status PackageFile::write(std::string_view data) {
    if (!file_) return Error("write " + fs::pathText(path_) + ": file is closed");
    if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) return fileError("write", path_);
    return {};
}

Status PackageFile::flush() {
    if (std::fflush(file_) != 0) return fileError("write", path_);
    return {};
}

void PackageFile::close() {
    if (file_) std::fclose(file_);
    file_ = nullptr;
}

std::FILE* PackageFile::release() {
    std::FILE* f = file_;
    file_ = nullptr;
    return f;
}

Status verifySHA256(PackageFile& package, std::string_view expectedText) {
    std::string expected = toLowerAscii(trimSpace(expectedText));
    if (startsWith(expected, "sha256:")) expected.erase(0, 7);
    if (expected.empty()) return Error("empty sha256");
    std::FILE* f = package.file();
    if (!f) return Error("open " + fs::pathText(package.path()) + ": file is closed");
    if (std::fflush(f) != 0 || std::fseek(f, 0, SEEK_SET) != 0) return fileError("read", package.path());
    crypto::HashContext ctx(crypto::Hash::Sha256);
    char buf[65536];
    while (true) {
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        ctx.update({reinterpret_cast<const uint8_t*>(buf), n});
        if (n < sizeof buf) {
            if (std::ferror(f)) return fileError("read", package.path());
            break;
        }
    }
    const std::string got = encoding::hexEncode(ctx.peek());
    if (got != expected) return Error("checksum mismatch (got " + got + ")");
    return {};
}

}  // namespace zelk::updater
