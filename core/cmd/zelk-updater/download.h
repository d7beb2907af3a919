#pragma once
// The network steps of an update: the signed manifest and the package.

#include <string_view>

#include "common/base/result.h"
#include "common/update/manifest.h"
#include "package.h"
#include "progress_ui.h"

namespace zelk::updater {

// Where the manifest may come from and the key that signs it (build settings).
struct UpdateSource {
    std::string_view host;
    std::string_view publicKey;  // standard base64 of the Ed25519 key
};

// URL rule, manifest and its ".sig" over one client, signature verified before the manifest
// is read, then a non-blank version.
Result<update::Manifest> fetchManifest(std::string_view url, const UpdateSource& source);

inline constexpr auto kProgressInterval = std::chrono::milliseconds(500);

// Streams the package into the open file. With a window, progress goes to it and out as an
// event about every 500 ms; in every case one final progress event without speed ends it.
Status downloadFile(std::string_view url, const UpdateSource& source, PackageFile& dest, updaterUI* window);

}  // namespace zelk::updater
