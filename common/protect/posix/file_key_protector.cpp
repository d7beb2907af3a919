// The stand-in for the data-protection API on Linux. The per-user key lives in
// $XDG_DATA_HOME/zelkvpn/user-data.key (else ~/.local/share/zelkvpn/user-data.key), 32 random
// bytes in a 0600 file inside a 0700 folder, read and made without following a link anywhere on
// its path. A blob is "ZLKP" 0x01, a 12-byte nonce, then the AES-256-GCM ciphertext and tag; the
// header is authenticated too.

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "common/crypto/crypto.h"
#include "common/fs/files.h"
#include "common/fs/folder.h"
#include "common/protect/data_protector.h"

namespace zelk {
namespace {

constexpr std::string_view kMagic("ZLKP\x01", 5);
constexpr size_t kKeySize = 32;

std::filesystem::path keyPath() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        return std::filesystem::path(xdg) / "zelkvpn" / "user-data.key";
    }
    const char* home = std::getenv("HOME");
    std::string dir = home && *home ? home : "";
    if (dir.empty()) {
        if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) dir = pw->pw_dir;
    }
    return std::filesystem::path(dir) / ".local" / "share" / "zelkvpn" / "user-data.key";
}

// The folder of the key, reached from the root without following a link on the way (XDG_DATA_HOME
// is the user's to set, and the folder may be theirs), made 0700 where missing.
Result<fs::Folder> keyFolder(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return Error(fs::pathText(path) + ": " + ec.message());
    return fs::Folder::openParentOf(abs.root_path(), abs, true, 0700);
}

Result<std::array<uint8_t, kKeySize>> loadOrCreateKey(const std::filesystem::path& path) {
    std::array<uint8_t, kKeySize> key{};
    auto folder = keyFolder(path);
    if (!folder) return Error::wrap("user data key", folder.error());
    const std::string name = fs::pathText(path.filename());
    // Read as a plain file of its folder: a link at the name is refused, never followed.
    auto data = folder->read(name, kKeySize);
    if (!data && data.error().code() != fs::kNotFound) {
        if (data.error().code() == fs::kTooLarge) return Error("user data key " + fs::pathText(path) + " is damaged");
        return data.error();
    }
    if (data) {
        if (data->size() != kKeySize) return Error("user data key " + fs::pathText(path) + " is damaged");
        std::copy(data->begin(), data->end(), key.begin());
        return key;
    }
    if (auto st = crypto::randomBytes(key); !st) return st.error();
    const std::string_view bytes(reinterpret_cast<const char*>(key.data()), key.size());
    // Two processes may create the key at once (the app and the core at a first start): the
    // file is only ever created, never replaced, so one of them wins and both read the
    // winner's key back.
    if (auto created = folder->createAtomic(name, bytes, 0600); !created) return created.error();
    auto again = folder->read(name, kKeySize);
    if (!again || again->size() != kKeySize) return Error("user data key " + fs::pathText(path) + " is damaged");
    std::copy(again->begin(), again->end(), key.begin());
    return key;
}

class FileKeyProtector final : public DataProtector {
public:
    explicit FileKeyProtector(std::filesystem::path path) : path_(std::move(path)) {}

    Result<std::string> protect(std::string_view data) override {
        auto key = loadOrCreateKey(path_);
        if (!key) return key.error();
        std::array<uint8_t, crypto::kAeadNonceSize> nonce{};
        if (auto st = crypto::randomBytes(nonce); !st) return st.error();
        crypto::Aead aead(crypto::AeadAlg::Aes256Gcm, *key);
        crypto::wipe(*key);
        const crypto::Bytes sealed = aead.seal(nonce, crypto::view(kMagic), crypto::view(data));
        std::string blob(kMagic);
        blob.append(reinterpret_cast<const char*>(nonce.data()), nonce.size());
        blob.append(reinterpret_cast<const char*>(sealed.data()), sealed.size());
        return blob;
    }

    Result<std::string> unprotect(std::string_view blob) override {
        if (blob.size() < kMagic.size() + crypto::kAeadNonceSize + crypto::kAeadTagSize ||
            blob.substr(0, kMagic.size()) != kMagic) {
            return Error("the data is invalid");
        }
        auto key = loadOrCreateKey(path_);
        if (!key) return key.error();
        crypto::Aead aead(crypto::AeadAlg::Aes256Gcm, *key);
        crypto::wipe(*key);
        const auto nonce = crypto::view(blob.substr(kMagic.size(), crypto::kAeadNonceSize));
        const auto body = crypto::view(blob.substr(kMagic.size() + crypto::kAeadNonceSize));
        auto plain = aead.open(nonce, crypto::view(kMagic), body);
        if (!plain) return Error("key not valid for use in specified state");
        return std::string(plain->begin(), plain->end());
    }

private:
    std::filesystem::path path_;
};

}  // namespace

Result<std::unique_ptr<DataProtector>> makeUserDataProtector() {
    return std::unique_ptr<DataProtector>(std::make_unique<FileKeyProtector>(keyPath()));
}

}  // namespace zelk
