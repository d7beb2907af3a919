#pragma once
// The update server: the manifest at /updates/zelkvpn-win/update.json, its detached Ed25519
// signature at the same path plus ".sig", and the package files of a folder beside them.

#include <filesystem>
#include <optional>
#include <string>

#include "cloudsim/http.h"
#include "common/crypto/crypto.h"

namespace zelk::cloudsim {

inline constexpr const char* kUpdatePrefix = "/updates/zelkvpn-win/";

struct UpdateOffer {
    std::string version;
    std::string notes;
    bool mandatory = false;
    std::optional<std::filesystem::path> packagesDir;
    std::optional<crypto::Ed25519Seed> signingKey;
    std::string authority;  // host:port the package URL names
};

class UpdateFiles {
public:
    explicit UpdateFiles(UpdateOffer offer) : offer_(std::move(offer)) {}

    // Answers a GET under kUpdatePrefix; rest is the path after it.
    Response get(const std::string& rest) const;

    // The manifest's exact bytes, as signed.
    std::string manifestBody() const;

private:
    // The package the manifest names: zelkvpn-win-<version>.zip when the folder has it, else
    // its first .zip by name; nothing when there is none.
    std::optional<std::filesystem::path> offeredPackage() const;

    UpdateOffer offer_;
};

}  // namespace zelk::cloudsim
