/*
 * Tests for the seed code. ParseServers turns "country | city | link" text, or the built-in list,
 * into entries. seedProfiles turns entries into "preset" profiles. syncPresetProfiles merges a
 * stored profile list with a fresh entry list and reports through `changed` whether the result
 * differs from what was stored. The helpers build vless links and hand-made profiles so each test
 * can change a single field.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "core/seed/servers.h"

namespace zelk::seed {
namespace {

using profile::Profile;

// Two distinct user IDs, so a preset can still be matched after its place changes.
constexpr const char* kUidA = "11111111-1111-4111-8111-111111111111";
constexpr const char* kUidB = "22222222-2222-4222-8222-222222222222";

std::string vless(const std::string& uid, const std::string& hostport, const std::string& fragment = "") {
    return "vless://" + uid + "@" + hostport + "?type=tcp&security=reality&pbk=k&fp=chrome&sni=s&sid=ab" +
           (fragment.empty() ? "" : "#" + fragment);
}

// Changing only the Amsterdam port, for example to 9443, gives a list whose first preset differs
// and whose second is unchanged.
std::vector<Entry> twoServers(int amsterdamPort = 8443) {
    return {{"Netherlands", "Amsterdam", vless(kUidA, "ams.example:" + std::to_string(amsterdamPort), "ams")},
            {"Germany", "Frankfurt", vless(kUidB, "192.0.2.10:443")}};
}

// Its user ID differs from kUidA and kUidB, so no preset can claim this profile by user ID.
Profile userProfile(const std::string& id, const std::string& country = "", const std::string& city = "") {
    Profile p;
    p.ID = id;
    p.Name = "mine";
    p.Country = country;
    p.City = city;
    p.Source = "user";
    p.Server.Address = "own.example";
    p.Server.Port = 443;
    p.Server.UserID = "33333333-3333-4333-8333-333333333333";
    return p;
}

// Built on userProfile with the city left empty, and by default with an empty user ID, so only
// country and source decide how sync treats it.
Profile otherSource(const std::string& id, const std::string& source, const std::string& country = "",
                    const std::string& uid = "") {
    Profile p = userProfile(id, country);
    p.Source = source;
    p.Server.UserID = uid;
    return p;
}

std::vector<std::string> ids(const std::vector<Profile>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.ID);
    return out;
}

// Any repeated ID shrinks the set below the list size.
void expectUniqueIds(const std::vector<Profile>& list) {
    const auto all = ids(list);
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), all.size());
}

TEST(ParseServers, LineFormat) {
    // Comments (even indented ones) and blank lines are skipped, and outer spaces and "\r" are
    // trimmed. A two-part line has no city. Lines with one part, a blank country or an empty link
    // are dropped.
    const auto entries = ParseServers(
        "# a comment\n"
        "\n"
        "  Netherlands | Amsterdam | vless://u@h:1#n  \r\n"
        "Sweden | vless://u@h:2\n"
        "Spain | Madrid | vless://u@h:3?path=/a|b|c\n"
        "just-one-part\n"
        "   # indented comment | x | y\n"
        " | Nowhere | vless://u@h:4\n"
        "Italy | Rome | \n");
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].Country, "Netherlands");
    EXPECT_EQ(entries[0].City, "Amsterdam");
    EXPECT_EQ(entries[0].URL, "vless://u@h:1#n");
    EXPECT_EQ(entries[1].Country, "Sweden");
    EXPECT_EQ(entries[1].City, "");
    EXPECT_EQ(entries[1].URL, "vless://u@h:2");
    // Only the first two '|' separate fields, so pipes inside the link survive.
    EXPECT_EQ(entries[2].URL, "vless://u@h:3?path=/a|b|c");
}

// The built-in list is a build input: it must keep the form checked below whatever hosts and ports
// the build chose.
TEST(ParseServers, BuiltInList) {
    // With no argument the built-in list is parsed; both of its lines must turn into profiles.
    const auto entries = ParseServers();
    ASSERT_EQ(entries.size(), 2u);
    const auto presets = seedProfiles(entries);
    ASSERT_EQ(presets.size(), 2u);
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    const std::regex key("[A-Za-z0-9_-]{43}");
    const std::regex shortId("[0-9a-f]{6}");
    // The ports come from build-time macros. Only the Amsterdam link is expected to carry a
    // SpiderX of "/".
    const struct {
        const char* country;
        const char* city;
        int64_t port;
        bool spiderX;
    } want[] = {{"Netherlands", "Amsterdam", ZELK_PRESET_HOST_PORT, true},
                {"Germany", "Frankfurt", ZELK_PRESET_ADDRESS_PORT, false}};
    for (size_t i = 0; i < 2; ++i) {
        const Profile& p = presets[i];
        EXPECT_EQ(p.Country, want[i].country);
        EXPECT_EQ(p.City, want[i].city);
        EXPECT_EQ(p.Server.Port, want[i].port);
        EXPECT_FALSE(p.Server.Address.empty());
        EXPECT_TRUE(std::regex_match(p.Server.UserID, uuid)) << p.Server.UserID;
        EXPECT_TRUE(std::regex_match(p.Server.Reality.PublicKey, key)) << p.Server.Reality.PublicKey;
        EXPECT_TRUE(std::regex_match(p.Server.Reality.ShortID, shortId));
        EXPECT_EQ(p.Server.Reality.Fingerprint, "chrome");
        EXPECT_FALSE(p.Server.Reality.ServerName.empty());
        EXPECT_EQ(p.Server.Reality.SpiderX, want[i].spiderX ? "/" : "");
    }
    // Amsterdam's name comes from a lowercase fragment, while Frankfurt has none and is named
    // after its address.
    EXPECT_TRUE(std::regex_match(presets[0].Name, std::regex("[a-z0-9]+")));
    EXPECT_EQ(presets[1].Name, presets[1].Server.Address);
}

TEST(PresetKey, TrimsAndFoldsCase) {
    // Each part is trimmed and lowercased and the two are joined with '|'. An empty city drops the
    // separator, an empty country keeps the leading '|', and two blanks give "".
    EXPECT_EQ(presetKey(" Netherlands ", " Amsterdam "), "netherlands|amsterdam");
    EXPECT_EQ(presetKey("Sweden", "  "), "sweden");
    EXPECT_EQ(presetKey(" ", "Rome"), "|rome");
    EXPECT_EQ(presetKey("", ""), "");
}

TEST(SeedProfiles, ListOrderFreshIdsAndFailedLinksSkipped) {
    auto entries = twoServers();
    // A link that fails to parse sits between two good ones: it is skipped, and the other two keep
    // their relative order.
    entries.insert(entries.begin() + 1, Entry{"Broken", "Link", "https://not-vless"});
    const auto seeded = seedProfiles(entries);
    ASSERT_EQ(seeded.size(), 2u);
    EXPECT_EQ(seeded[0].City, "Amsterdam");
    EXPECT_EQ(seeded[0].Name, "ams");
    EXPECT_EQ(seeded[1].City, "Frankfurt");
    EXPECT_EQ(seeded[1].Name, "192.0.2.10");
    for (const auto& p : seeded) EXPECT_EQ(p.Source, "preset");
    expectUniqueIds(seeded);
}

TEST(SyncPresetProfiles, UnchangedListChangesNothing) {
    const auto stored = seedProfiles(twoServers());
    // Syncing against the very list that seeded the profiles must leave IDs and timestamps
    // untouched and report no change.
    const auto sync = syncPresetProfiles(stored, twoServers());
    EXPECT_FALSE(sync.changed);
    EXPECT_EQ(sync.merged, stored);
}

TEST(SyncPresetProfiles, ChangedPresetKeepsIdentity) {
    auto stored = seedProfiles(twoServers());
    // A field the user edited has to survive an update of the preset's server data.
    stored[0].Tags = {"favourite"};
    const auto sync = syncPresetProfiles(stored, twoServers(9443));
    EXPECT_TRUE(sync.changed);
    ASSERT_EQ(sync.merged.size(), 2u);
    const Profile& ams = sync.merged[0];
    EXPECT_EQ(ams.ID, stored[0].ID);
    EXPECT_EQ(ams.CreatedAt, stored[0].CreatedAt);
    EXPECT_EQ(ams.Tags, stored[0].Tags);
    EXPECT_EQ(ams.Server.Port, 9443);
    // Only the updated preset gets a newer UpdatedAt.
    EXPECT_GT(ams.UpdatedAt, stored[0].UpdatedAt);
    EXPECT_EQ(sync.merged[1], stored[1]);  // the unchanged preset keeps even its update time
}

TEST(SyncPresetProfiles, RenamedPlaceFoundByUserId) {
    const auto stored = seedProfiles(twoServers());
    auto entries = twoServers();
    // The place key no longer matches, but the same user ID still identifies the preset, so IDs
    // are kept.
    entries[0].City = "Rotterdam";
    const auto sync = syncPresetProfiles(stored, entries);
    EXPECT_TRUE(sync.changed);
    EXPECT_EQ(ids(sync.merged), ids(stored));
    EXPECT_EQ(sync.merged[0].City, "Rotterdam");
}

TEST(SyncPresetProfiles, LeftPresetsDropDeletedPresetsReturn) {
    auto stored = seedProfiles(twoServers());
    // A preset that no longer appears in the list, with a country and user ID that match nothing.
    Profile gone = stored[1];
    gone.ID = "0000000000000000000000000000dead";
    gone.Country = "Atlantis";
    gone.City = "";
    gone.Server.UserID = "44444444-4444-4444-8444-444444444444";
    stored.erase(stored.begin());  // the user deleted Amsterdam
    stored.push_back(gone);
    // Amsterdam, deleted by the user but still listed, returns with a fresh ID, and the unlisted
    // preset is dropped.
    const auto sync = syncPresetProfiles(stored, twoServers());
    EXPECT_TRUE(sync.changed);
    ASSERT_EQ(sync.merged.size(), 2u);
    EXPECT_EQ(sync.merged[0].City, "Amsterdam");
    EXPECT_NE(sync.merged[0].ID, stored[0].ID);
    EXPECT_EQ(sync.merged[1], stored[0]);
}

TEST(SyncPresetProfiles, ProfilesOfOtherSources) {
    auto presets = seedProfiles(twoServers());
    const Profile user = userProfile("u1", "Netherlands", "Amsterdam");
    const Profile custom = otherSource("c1", "custom");
    const Profile customPlaced = otherSource("c2", "custom", "Narnia");
    const Profile blankEmpty = otherSource("e1", "");
    const Profile placedEmpty = otherSource("e2", "", "Narnia");
    // Mixed order with presets interleaved, to check where each kind of profile ends up.
    const std::vector<Profile> stored = {user, customPlaced, presets[0], custom, presets[1], blankEmpty, placedEmpty};
    const auto sync = syncPresetProfiles(stored, twoServers());
    // Presets first; then, in stored order, the user's profile, the unplaceable custom one and
    // the blank empty-source one; last the custom one that has a place of its own.
    EXPECT_EQ(ids(sync.merged), (std::vector<std::string>{presets[0].ID, presets[1].ID, "u1", "c1", "e1", "c2"}));
    EXPECT_EQ(sync.merged[2], user);
    EXPECT_TRUE(sync.changed);  // the placed empty-source profile was dropped
}

TEST(SyncPresetProfiles, BlankEmptySourceStaysButCountsAsChange) {
    // A blank profile with an empty source keeps its place, yet the sync still reports a change.
    auto stored = seedProfiles(twoServers());
    stored.push_back(otherSource("e1", ""));
    const auto sync = syncPresetProfiles(stored, twoServers());
    EXPECT_TRUE(sync.changed);
    EXPECT_EQ(sync.merged, stored);
}

TEST(SyncPresetProfiles, PresetsSharingOneUserIdKeepTheirOwnIds) {
    // All three entries share one user ID, so matching must go by place first or the presets would
    // swap or merge IDs.
    std::vector<Entry> entries = {{"Netherlands", "Amsterdam", vless(kUidA, "ams.example:443")},
                                  {"Germany", "Frankfurt", vless(kUidA, "fra.example:443")},
                                  {"France", "Paris", vless(kUidA, "par.example:443")}};
    const auto stored = seedProfiles(entries);
    const auto again = syncPresetProfiles(stored, entries);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.merged, stored);

    // Moving Frankfurt to a new host must update that profile in place.
    entries[1].URL = vless(kUidA, "fra2.example:443");
    const auto moved = syncPresetProfiles(stored, entries);
    EXPECT_TRUE(moved.changed);
    EXPECT_EQ(ids(moved.merged), ids(stored));
    EXPECT_EQ(moved.merged[1].Server.Address, "fra2.example");
}

TEST(SyncPresetProfiles, ListedTwiceServedOnce) {
    auto entries = twoServers();
    // A case-folded duplicate of Amsterdam; presetKey makes it the same place as the first entry.
    entries.push_back({"netherlands", "AMSTERDAM", vless(kUidB, "other.example:443")});
    // Only one preset is made per place, so one user profile plus two presets gives 3, and a
    // second sync must add nothing.
    const auto first = syncPresetProfiles({userProfile("u1")}, entries);
    ASSERT_EQ(first.merged.size(), 3u);
    expectUniqueIds(first.merged);
    const auto second = syncPresetProfiles(first.merged, entries);
    expectUniqueIds(second.merged);
    EXPECT_EQ(second.merged.size(), 3u);
}

TEST(SyncPresetProfiles, EmptyOrUnusableList) {
    const auto stored = seedProfiles(twoServers());
    // An empty list changes nothing, so stored presets are not wiped.
    const auto none = syncPresetProfiles(stored, {});
    EXPECT_FALSE(none.changed);
    EXPECT_EQ(none.merged, stored);

    // A list whose only entry yields no profile still counts as a real list: every stored preset
    // is dropped.
    const auto broken = syncPresetProfiles(stored, {{"Netherlands", "Amsterdam", "vless://h:1"}});
    EXPECT_TRUE(broken.changed);
    EXPECT_TRUE(broken.merged.empty());
}

}  // namespace
}  // namespace zelk::seed
