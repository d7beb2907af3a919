#include "core/store/file_store.h"

#include <cstdio>
#include <string>
#include <system_error>

#include "common/fs/files.h"

namespace zelk::store {
namespace {

// "20060102-150405" of the current time in UTC.
std::string backupStamp() {
    const CivilTime c = toUtcCivil(Time::now());
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d%02d%02d-%02d%02d%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
    return buf;
}

}  // namespace

std::string encodePayload(const std::vector<profile::Profile>& profiles) {
    json::Json list = json::Json::array();
    for (const auto& p : profiles) list.push_back(profile::toJson(p));
    json::Json payload = json::Json::object();
    payload["version"] = 1;
    payload["profiles"] = std::move(list);
    return json::dumpFile(payload);
}

Result<std::vector<profile::Profile>> decodePayload(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return doc.error();
    if (!doc->is_object()) return Error("profile store payload is not a JSON object");
    // "version" is not examined: a newer writer's payload is read like version 1. Only a
    // missing or null list is an empty store. Anything else this reader cannot take whole (a
    // list of another shape, an item or member of another type, say from a newer build the
    // user rolled back from) fails the parse, so the file is moved aside instead of being
    // read short and then overwritten by the next save.
    std::vector<profile::Profile> out;
    const json::Json* list = json::findMember(*doc, "profiles");
    if (list == nullptr || list->is_null()) return out;
    if (!list->is_array()) return Error("profile store payload: \"profiles\" is not a list");
    for (size_t i = 0; i < list->size(); ++i) {
        const json::Json& item = (*list)[i];
        // A null item holds nothing to keep.
        if (item.is_null()) continue;
        json::FieldReader r(item);
        profile::Profile p = profile::readProfile(r);
        if (!r.isObject() || r.typeError()) {
            return Error("profile store payload: profile " + std::to_string(i) + " does not have the profile record's form");
        }
        out.push_back(std::move(p));
    }
    return out;
}

FileStore::FileStore(std::filesystem::path path, DataProtector& protector) : path_(std::move(path)), protector_(protector) {}

Result<std::vector<profile::Profile>> FileStore::LoadAll() {
    auto blob = fs::readFile(path_);
    if (!blob) {
        if (blob.error().code() == fs::kNotFound) return std::vector<profile::Profile>{};
        return blob.error();
    }
    auto text = protector_.unprotect(*blob);
    if (!text) {
        if (!protectorWorks()) return Error::wrap("decrypt failed", text.error());
        if (auto moved = moveCorruptFile("decrypt"); !moved) {
            return Error("decrypt failed: " + text.error().message() + " (backup error: " + moved.error().message() + ")");
        }
        return std::vector<profile::Profile>{};
    }
    auto profiles = decodePayload(*text);
    if (!profiles) {
        if (auto moved = moveCorruptFile("json"); !moved) {
            return Error("parse failed: " + profiles.error().message() + " (backup error: " + moved.error().message() + ")");
        }
        return std::vector<profile::Profile>{};
    }
    return profiles;
}

Status FileStore::SaveAll(const std::vector<profile::Profile>& profiles, size_t maxBytes) {
    auto blob = protector_.protect(encodePayload(profiles));
    if (!blob) return blob.error();
    if (blob->size() > maxBytes) {
        return Error("profile store full: " + fs::pathText(path_.filename()) + " would take " +
                         std::to_string(blob->size()) + " bytes, more than " + std::to_string(maxBytes),
                     kStoreFull);
    }
    if (auto st = fs::createDirs(path_.parent_path(), 0700); !st) return st;
    return fs::writeFileAtomic(path_, *blob, 0600);
}

Status FileStore::moveCorruptFile(const char* reason) {
    // "<path>.<reason>.<UTC time>.bak"; a second move within the same second gets "-2", "-3", …
    // so one backup never replaces another.
    const std::string base = fs::pathText(path_) + "." + reason + "." + backupStamp();
    std::filesystem::path target = fs::pathFromText(base + ".bak");
    for (int n = 2; fs::fileExists(target) || std::filesystem::is_directory(target); ++n) {
        target = fs::pathFromText(base + "-" + std::to_string(n) + ".bak");
    }
    std::error_code ec;
    std::filesystem::rename(path_, target, ec);
    if (ec) return Error("rename " + fs::pathText(path_) + ": " + ec.message());
    return {};
}

bool FileStore::protectorWorks() {
    static constexpr std::string_view kProbe = "zelkvpn store probe";
    auto blob = protector_.protect(kProbe);
    if (!blob) return false;
    auto back = protector_.unprotect(*blob);
    return back && *back == kProbe;
}

}  // namespace zelk::store
