#pragma once
// The built-in preset servers and how they enter the profile list: an empty store is seeded
// with them; a store with profiles has them merged in (changed presets updated in place with
// their identifiers kept, presets that left the list dropped, deleted ones back, the user's
// own profiles untouched behind them).

#include <string>
#include <string_view>
#include <vector>

#include "core/profile/profile.h"

namespace zelk::seed {

struct Entry {
    std::string Country;
    std::string City;
    std::string URL;
};

// The built-in list, in list order.
std::vector<Entry> ParseServers();
std::vector<Entry> ParseServers(std::string_view raw);

// Lower-case trimmed country, then "|" and the lower-case trimmed city when there is one.
std::string presetKey(std::string_view country, std::string_view city);

// The presets for an empty store; entries whose link does not parse are skipped.
std::vector<profile::Profile> seedProfiles();
std::vector<profile::Profile> seedProfiles(const std::vector<Entry>& entries);

struct SyncResult {
    std::vector<profile::Profile> merged;
    bool changed = false;  // the caller must save
};
// Presets first (in list order), then the kept profiles. No two profiles of the result share
// an identifier, also when several presets carry one user id.
SyncResult syncPresetProfiles(const std::vector<profile::Profile>& stored);
SyncResult syncPresetProfiles(const std::vector<profile::Profile>& stored, const std::vector<Entry>& entries);

}  // namespace zelk::seed
