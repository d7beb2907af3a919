#include "cloudsim/update_files.h"

#include <algorithm>
#include <vector>

#include "common/encoding/encoding.h"
#include "common/fs/files.h"
#include "common/json/json.h"

namespace zelk::cloudsim {
namespace {

// A plain file name: no folders, nothing hidden, no way out of the folder.
bool isPlainName(const std::string& name) {
    return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos && name.find('\\') == std::string::npos;
}

}  // namespace

std::optional<std::filesystem::path> UpdateFiles::offeredPackage() const {
    if (!offer_.packagesDir) return std::nullopt;
    const auto preferred = *offer_.packagesDir / ("zelkvpn-win-" + offer_.version + ".zip");
    if (fs::fileExists(preferred)) return preferred;
    std::vector<std::filesystem::path> zips;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(*offer_.packagesDir, ec)) {
        if (entry.is_regular_file() && entry.path().extension() == ".zip") zips.push_back(entry.path());
    }
    if (zips.empty()) return std::nullopt;
    std::sort(zips.begin(), zips.end());
    return zips.front();
}

std::string UpdateFiles::manifestBody() const {
    const auto package = offeredPackage();
    const std::string name = package ? package->filename().string() : "zelkvpn-win-" + offer_.version + ".zip";
    // Without a package the digest names no file at all, so an updater that follows the offer
    // fails at the download rather than installing something.
    std::string digest(64, '0');
    if (package) {
        if (auto bytes = fs::readFile(*package)) digest = encoding::hexEncode(crypto::sha256(crypto::view(*bytes)));
    }
    json::Json m = json::Json::object();
    m["version"] = offer_.version;
    m["url"] = "https://" + offer_.authority + kUpdatePrefix + name;
    m["sha256"] = digest;
    m["notes"] = offer_.notes;
    m["mandatory"] = offer_.mandatory;
    return json::dumpAnswer(m);
}

Response UpdateFiles::get(const std::string& rest) const {
    if (rest == "update.json") return Response::text(200, manifestBody(), "application/json");
    if (rest == "update.json.sig") {
        if (!offer_.signingKey) return Response::error(404, "not found");
        const auto sig = crypto::ed25519Sign(*offer_.signingKey, crypto::view(manifestBody()));
        return Response::text(200, encoding::base64Encode(sig) + "\n");
    }
    if (!offer_.packagesDir || !isPlainName(rest)) return Response::error(404, "not found");
    const auto file = *offer_.packagesDir / rest;
    if (!std::filesystem::is_regular_file(file)) return Response::error(404, "not found");
    auto bytes = fs::readFile(file);
    if (!bytes) return Response::error(500, "read failed");
    return Response::text(200, std::move(*bytes), "application/zip");
}

}  // namespace zelk::cloudsim
