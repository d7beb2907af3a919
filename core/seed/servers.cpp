#include "core/seed/servers.h"

#include <map>
#include <optional>
#include <set>

#include "common/base/strings.h"
#include "core/seed/servers_raw.h"

namespace zelk::seed {
namespace {

using profile::Profile;

std::optional<Profile> presetFromEntry(const Entry& e) {
    auto p = profile::ParseVLESSURL(e.URL);
    if (!p) return std::nullopt;
    p->Country = e.Country;
    p->City = e.City;
    p->Source = std::string(profile::kSourcePreset);
    return std::move(*p);
}

// The stored profiles that a seed may stand for, by user id and by preset key.
class StoredIndex {
public:
    explicit StoredIndex(const std::vector<Profile>& stored) : stored_(stored), taken_(stored.size(), false) {}

    void add(size_t i, const std::string& key) {
        if (!stored_[i].Server.UserID.empty()) byUser_[stored_[i].Server.UserID].push_back(i);
        if (!key.empty()) byKey_[key].push_back(i);
    }

    // By user id first, then by key, as the list's order dictates: the later of two equal
    // candidates wins. A stored profile stands for one seed at most, and among several with
    // the seed's user id (presets may share an account) the one at the seed's place is taken.
    std::optional<size_t> take(const Profile& seed, const std::string& key) {
        std::optional<size_t> found;
        if (auto it = byUser_.find(seed.Server.UserID); it != byUser_.end()) {
            for (size_t i : it->second) {
                if (taken_[i]) continue;
                const bool samePlace = presetKey(stored_[i].Country, stored_[i].City) == key;
                if (samePlace || !found || presetKey(stored_[*found].Country, stored_[*found].City) != key) found = i;
            }
        }
        if (!found) {
            if (auto it = byKey_.find(key); it != byKey_.end()) {
                for (size_t i : it->second) {
                    if (!taken_[i]) found = i;
                }
            }
        }
        if (found) taken_[*found] = true;
        return found;
    }

    bool taken(size_t i) const { return taken_[i]; }

private:
    const std::vector<Profile>& stored_;
    std::vector<bool> taken_;
    std::map<std::string, std::vector<size_t>> byUser_;
    std::map<std::string, std::vector<size_t>> byKey_;
};

bool unchangedPreset(const Profile& stored, const Profile& seed) {
    return stored.Server == seed.Server && stored.Name == seed.Name && stored.Country == seed.Country &&
           stored.City == seed.City && stored.Source == profile::kSourcePreset;
}

}  // namespace

std::vector<Entry> ParseServers() { return ParseServers(serversRaw); }

std::vector<Entry> ParseServers(std::string_view raw) {
    std::vector<Entry> entries;
    for (const std::string& rawLine : split(raw, "\n")) {
        const std::string_view line = trimSpace(rawLine);
        if (line.empty() || line.front() == '#') continue;
        std::vector<std::string> parts = split(line, "|");
        if (parts.size() < 2) continue;
        Entry e;
        e.Country = std::string(trimSpace(parts[0]));
        if (parts.size() == 2) {
            e.URL = std::string(trimSpace(parts[1]));
        } else {
            e.City = std::string(trimSpace(parts[1]));
            parts.erase(parts.begin(), parts.begin() + 2);
            e.URL = std::string(trimSpace(join(parts, "|")));
        }
        if (!e.Country.empty() && !e.URL.empty()) entries.push_back(std::move(e));
    }
    return entries;
}

std::string presetKey(std::string_view country, std::string_view city) {
    std::string key = toLowerAscii(trimSpace(country));
    if (const std::string_view c = trimSpace(city); !c.empty()) {
        key += '|';
        key += toLowerAscii(c);
    }
    return key;
}

std::vector<Profile> seedProfiles() { return seedProfiles(ParseServers()); }

std::vector<Profile> seedProfiles(const std::vector<Entry>& entries) {
    std::vector<Profile> out;
    for (const Entry& e : entries) {
        auto p = presetFromEntry(e);
        if (!p) continue;
        p->UpdatedAt = Time::now();
        out.push_back(std::move(*p));
    }
    return out;
}

SyncResult syncPresetProfiles(const std::vector<Profile>& stored) { return syncPresetProfiles(stored, ParseServers()); }

SyncResult syncPresetProfiles(const std::vector<Profile>& stored, const std::vector<Entry>& entries) {
    if (entries.empty()) return {stored, false};

    std::map<std::string, Profile> seeds;
    for (const Entry& e : entries) {
        if (auto p = presetFromEntry(e)) seeds.insert_or_assign(presetKey(e.Country, e.City), std::move(*p));
    }

    // First pass: user profiles, and others that no preset key can ever match, stay in place.
    StoredIndex index(stored);
    std::vector<size_t> kept;
    std::set<size_t> keptFirst;
    for (size_t i = 0; i < stored.size(); ++i) {
        const Profile& s = stored[i];
        if (s.Source == profile::kSourceUser) {
            kept.push_back(i);
            continue;
        }
        const std::string key = presetKey(s.Country, s.City);
        index.add(i, key);
        if (key.empty() && s.Source != profile::kSourcePreset) kept.push_back(i);
    }
    keptFirst.insert(kept.begin(), kept.end());

    // Matching: one seed per key, in list order. A key listed twice is served once, so two
    // presets never come out of one seed with the same identifier.
    bool changed = false;
    const Time now = Time::now();
    std::vector<Profile> presets;
    std::set<std::string> served;
    for (const Entry& e : entries) {
        const std::string key = presetKey(e.Country, e.City);
        const auto seedIt = seeds.find(key);
        if (seedIt == seeds.end() || !served.insert(key).second) continue;
        Profile seed = seedIt->second;
        const std::optional<size_t> match = index.take(seed, key);
        if (match) {
            seed.ID = stored[*match].ID;
            seed.CreatedAt = stored[*match].CreatedAt;
            seed.Tags = stored[*match].Tags;
        }
        seed.UpdatedAt = now;
        if (match && unchangedPreset(stored[*match], seed)) {
            presets.push_back(stored[*match]);
        } else {
            presets.push_back(std::move(seed));
            changed = true;
        }
    }

    // Second pass: stored presets no seed stands for are dropped; profiles of other sources
    // stay, after the ones kept in place.
    std::vector<size_t> appended;
    for (size_t i = 0; i < stored.size(); ++i) {
        const Profile& s = stored[i];
        if (s.Source == profile::kSourceUser || index.taken(i)) continue;
        if (s.Source == profile::kSourcePreset || s.Source.empty()) {
            changed = true;
        } else if (!keptFirst.count(i)) {
            appended.push_back(i);
        }
    }

    SyncResult out;
    out.merged = std::move(presets);
    for (size_t i : kept) {
        if (!index.taken(i)) out.merged.push_back(stored[i]);
    }
    for (size_t i : appended) out.merged.push_back(stored[i]);
    out.changed = changed || out.merged.size() != stored.size();
    return out;
}

}  // namespace zelk::seed
