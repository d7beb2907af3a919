// The server list's rules as tables: reconciliation of the core's profiles with the custom
// entries, the country index and the repair of the choice, country codes by name and flags, the
// texts of the card and the city menu, ping statistics, and the automatic choice with the
// healthy fallback.

#include <gtest/gtest.h>

#include <QStringList>

#include "app/screens/home/server_list.h"
#include "app/screens/home/server_pings.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/widgets/support/widget_test.h"

namespace zelk::app {
namespace {

// The creation time every entry built by entry() carries; the reconcile cases expect it kept on
// entries that existed before the load, even when their profile is imported again.
const LocalTimestamp kCreated = *LocalTimestamp::parseIso8601(QStringLiteral("2024-05-01T13:04:05.123"));
// The time the table's EntryMaker stamps on new entries, so an adopted entry ends in kNow and an
// existing one in kCreated, telling the two apart in the expected strings.
const LocalTimestamp kNow = *LocalTimestamp::parseIso8601(QStringLiteral("2024-06-02T08:00:00.000"));

// The identifier doubles as the name; address and port are fixed, tags are empty and the source is
// "preset", so the described rows differ only in what a case chooses.
Profile preset(const QString& id, const QString& country, const QString& city) {
    return Profile(id, id, country, city, QStringLiteral("127.0.0.1"), 443, {}, QStringLiteral("preset"));
}
// User profiles get port 8443, the one tag "t" and source "user", which is why every expected
// shown row ends in "8443|t|user"; the city defaults to empty.
Profile user(const QString& id, const QString& name, const QString& country, const QString& city = {}) {
    return Profile(id, name, country, city, QStringLiteral("127.0.0.1"), 8443, {QStringLiteral("t")},
                   QStringLiteral("user"));
}
// Every entry made here carries kCreated, so an unchanged date in the expected text proves the
// entry was kept rather than remade.
CustomProfileEntry entry(const QString& id, const QString& url, const QString& name, const QString& country,
                         const QString& coreId) {
    return CustomProfileEntry{id, url, name, country, coreId, kCreated};
}
// The repair and choice tests compare profiles by pointer, so each call gives a distinct record
// even for equal contents.
ProfilePtr shared(Profile p) { return std::make_shared<const Profile>(std::move(p)); }

// Joins the fields with '|' so a whole entry compares as one string; an empty field shows as two
// bars in a row, as in "new-u1||Mine|...", where the adopted entry has no link.
QString describe(const CustomProfileEntry& e) {
    return QStringList{e.id, e.url, e.name, e.country, e.coreId, e.createdAt.toIso8601()}.join(u'|');
}
// Tags are joined by ',' inside the '|' row, so "t" appears as one field for the user profiles.
QString describe(const Profile& p) {
    return QStringList{p.id, p.name, p.country, p.city, p.address, QString::number(p.port), p.tags.join(u','), p.source}
        .join(u'|');
}

// One reconcile case: the core's profiles and the stored entries go in, and the calls to the
// importer and the resulting list are compared as text.
struct ReconcileCase {
    const char* what;
    QList<Profile> core;
    QList<CustomProfileEntry> entries;
    std::map<QString, Profile> coreImports;  // link -> the profile the core answers with
    QStringList imports;                     // "link|name|country" asked, "-" for none
    // The entries after the load, each in describe form, in the order the list keeps them.
    QStringList entriesAfter;
    // The custom profiles the list shows, in describe form; an entry whose profile is gone and
    // cannot be imported is absent here.
    QStringList shown;
    // Identifiers of the preset profiles, in list order.
    QStringList presets;
    // The list's entriesChanged flag, true only where an entry was adopted or re-imported.
    bool changed;
};

TEST(ServerListReconcile, Table) {
    const QString t = kCreated.toIso8601();
    const QString now = kNow.toIso8601();
    // In the third case entry e1 names core id "gone", which the core lacks, so its link is
    // imported; the result keeps id e1 and kCreated but takes n1, "Imported" and "Iceland". Its
    // empty name and country reach the importer as "-", while the refused case passes "N" and "C".
    const std::vector<ReconcileCase> cases = {
        {"adopts a user profile no entry names, trimmed, as an entry without a link",
         {preset("p1", "Netherlands", "Amsterdam"), user("u1", " Mine ", " Germany ")},
         {},
         {},
         {},
         {"new-u1||Mine|Germany|u1|" + now},
         {"u1|Mine|Germany||127.0.0.1|8443|t|user"},
         {"p1"},
         true},
        {"shows the entry's own name over the core's and the core's country when the entry has none",
         {user("u1", "Core name", "Core land", "Reykjavik")},
         {entry("e1", "vless://a", "My", "", "u1")},
         {},
         {},
         {"e1|vless://a|My||u1|" + t},
         {"u1|My|Core land|Reykjavik|127.0.0.1|8443|t|user"},
         {},
         false},
        {"imports an entry whose core profile is gone again, keeping its id and date",
         {preset("p1", "Germany", "Frankfurt")},
         {entry("e1", "vless://a", "", "", "gone")},
         {{"vless://a", user("n1", "Imported", "Iceland")}},
         {"vless://a|-|-"},
         {"e1|vless://a|Imported|Iceland|n1|" + t},
         {"n1|Imported|Iceland||127.0.0.1|8443|t|user"},
         {"p1"},
         true},
        {"an entry without a link whose profile is gone stays in the file, unshown",
         {preset("p1", "Germany", "Frankfurt")},
         {entry("e2", "", "Old", "", "gone")},
         {},
         {},
         {"e2||Old||gone|" + t},
         {},
         {"p1"},
         false},
        {"a refused re-import leaves the entry as it was",
         {preset("p1", "Germany", "Frankfurt")},
         {entry("e1", "vless://b", "N", "C", "gone")},
         {},
         {"vless://b|N|C"},
         {"e1|vless://b|N|C|gone|" + t},
         {},
         {"p1"},
         false},
        {"no profiles (the core is not answering): nothing adopted, imported or written",
         {},
         {entry("e1", "vless://a", "A", "", "u1"), entry("e2", "vless://b", "", "", "")},
         {{"vless://a", user("n1", "A", "")}},
         {},
         {"e1|vless://a|A||u1|" + t, "e2|vless://b||||" + t},
         {},
         {},
         false},
        {"presets keep the core's order; entries keep theirs, adopted ones after them",
         {preset("p2", "Germany", "Frankfurt"), user("u2", "Two", ""), preset("p1", "Netherlands", "Amsterdam"),
          user("u1", "One", "")},
         {entry("e1", "", "", "", "u1")},
         {},
         {},
         {"e1||||u1|" + t, "new-u2||Two||u2|" + now},
         {"u1|One|||127.0.0.1|8443|t|user", "u2|Two|||127.0.0.1|8443|t|user"},
         {"p2", "p1"},
         true},
    };
    // SCOPED_TRACE tags each failure with the case's description, since all cases share one test.
    for (const ReconcileCase& c : cases) {
        SCOPED_TRACE(c.what);
        QStringList imports;
        // Records each call as "link|name|country" with "-" for an absent value, then answers from
        // coreImports; a link not listed there yields no profile, which is how the refused
        // re-import is made.
        ProfileImporter import = [&](QString url, std::optional<QString> name,
                                     std::optional<QString> country) -> QCoro::Task<std::optional<Profile>> {
            imports << url + u'|' + name.value_or("-") + u'|' + country.value_or("-");
            const auto it = c.coreImports.find(url);
            if (it == c.coreImports.end()) co_return std::nullopt;
            co_return it->second;
        };
        // New entries get the id "new-" plus the core id, trimmed texts and kNow; the first case
        // shows " Mine " and " Germany " coming back as "Mine" and "Germany".
        EntryMaker make = [](QString url, QString name, QString country, QString coreId) {
            return CustomProfileEntry{"new-" + coreId, url.trimmed(), name.trimmed(), country.trimmed(), coreId, kNow};
        };
        // test::run drives the reconcile coroutine to its end, including every awaited import.
        const ServerList list = test::run(reconcileServerList(c.core, c.entries, import, make));
        // Compared as lists, so the number and order of import calls matter as well as their
        // arguments.
        EXPECT_EQ(imports, c.imports);
        QStringList entries, shown, presets;
        for (const auto& e : list.customEntries) entries << describe(e);
        for (const auto& p : list.customProfiles) shown << describe(*p);
        for (const auto& p : list.presetProfiles) presets << p->id;
        // Entries are compared after the load, including the ones left untouched, such as a
        // linkless entry whose profile is gone.
        EXPECT_EQ(entries, c.entriesAfter);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(presets, c.presets);
        EXPECT_EQ(list.entriesChanged, c.changed);
    }
}

// The importer throws instead of answering; the test expects the exception to come out of the run
// rather than be turned into a refused import.
TEST(ServerListReconcile, AnImportErrorReachesTheLoad) {
    ProfileImporter import = [](QString, std::optional<QString>,
                                std::optional<QString>) -> QCoro::Task<std::optional<Profile>> {
        throw std::runtime_error("the core answered garbage");
    };
    // A blank entry maker; the case is decided by the importer's throw.
    EntryMaker make = [](QString, QString, QString, QString) { return CustomProfileEntry{}; };
    EXPECT_THROW(test::run(reconcileServerList({preset("p1", "Germany", "Frankfurt")},
                                               {entry("e1", "vless://a", "", "", "gone")}, import, make)),
                 std::runtime_error);
}

// The presets every repair case starts from, by short name.
struct RepairFixture {
    // Countries are chosen to test the index: " Netherlands " must join "Netherlands", "" and "  "
    // both fall under Unknown, and lowercase "iceland" checks the sort. old_nl_r has nl_r's
    // identifier in a separate record.
    std::map<QString, ProfilePtr> byName{
        {"de_f", shared(preset("de_f", "Germany", "Frankfurt"))},
        {"nl_r", shared(preset("nl_r", "Netherlands", "Rotterdam"))},
        {"nl_a", shared(preset("nl_a", " Netherlands ", "Amsterdam"))},
        {"un_b", shared(preset("un_b", "", "Beta"))},
        {"un_a", shared(preset("un_a", "  ", "Alpha"))},
        {"is_r", shared(preset("is_r", "iceland", "Reykjavik"))},
        {"c1", shared(user("c1", "Mine", ""))},
        // A record of an earlier load: same identifier, another record.
        {"old_nl_r", shared(preset("nl_r", "Netherlands", "Rotterdam"))},
    };
    // The six presets in a fixed order; c1 and old_nl_r are never among them.
    QList<ProfilePtr> presets() const {
        return {byName.at("de_f"), byName.at("nl_r"), byName.at("nl_a"),
                byName.at("un_b"), byName.at("un_a"), byName.at("is_r")};
    }
    // Maps a pointer back to its short name for readable expectations: "none" for null and "?" for
    // a record not in the map.
    QString nameOf(const ProfilePtr& p) const {
        if (!p) return QStringLiteral("none");
        for (const auto& [name, q] : byName)
            if (q == p) return name;
        return QStringLiteral("?");
    }
};

// Labels sort by UTF-16 code units, so "iceland" with its lowercase first letter comes after
// "Unknown"; cities sort by name, so Amsterdam precedes Rotterdam and Alpha precedes Beta.
TEST(ServerListRepair, IndexSortsLabelsAndCitiesByCodeUnits) {
    RepairFixture f;
    ServerSelection selection;
    // An empty selection; only the index is checked here.
    const CountryIndex index = rebuildCountryIndex(f.presets(), {}, selection);
    EXPECT_EQ(index.countries, (QStringList{"Germany", "Netherlands", "Unknown", "iceland"}));
    QStringList nl, unknown;
    for (const auto& p : index.citiesOf("Netherlands")) nl << f.nameOf(p);
    for (const auto& p : index.citiesOf("Unknown")) unknown << f.nameOf(p);
    EXPECT_EQ(nl, (QStringList{"nl_a", "nl_r"}));
    EXPECT_EQ(unknown, (QStringList{"un_a", "un_b"}));
}

// Each row gives a saved selection and what the repair must leave in it; the returned index is not
// looked at.
TEST(ServerListRepair, Table) {
    RepairFixture f;
    struct Case {
        const char* what;
        const char* group;
        const char* country;
        const char* selected;
        bool autoSelect;
        bool withCustom;
        const char* wantGroup;
        const char* wantCountry;
        const char* wantSelected;
    };
    // "A record of an earlier load never counts": old_nl_r has the identifier nl_r but is another
    // pointer, so it is not found in the Netherlands and is replaced by that country's first city
    // by name, nl_a (Amsterdam).
    const Case cases[] = {
        {"automatic, nothing saved: first city of the first label", "preset", "", "none", true, true, "preset", "Germany",
         "de_f"},
        {"a saved country that is gone, automatic", "preset", "France", "none", true, true, "preset", "Germany", "de_f"},
        {"a saved country that is gone, manual", "preset", "France", "none", false, true, "preset", "", "none"},
        {"manual with a country: its first city by name", "preset", "Netherlands", "de_f", false, true, "preset",
         "Netherlands", "nl_a"},
        {"manual without a country: nothing", "preset", "", "de_f", false, true, "preset", "", "none"},
        {"a choice inside the country stays", "preset", "Netherlands", "nl_r", false, true, "preset", "Netherlands", "nl_r"},
        {"a record of an earlier load never counts", "preset", "Netherlands", "old_nl_r", false, true, "preset",
         "Netherlands", "nl_a"},
        {"automatic keeps a choice inside the country", "preset", "Netherlands", "nl_r", true, true, "preset", "Netherlands",
         "nl_r"},
        {"custom group keeps its custom choice", "custom", "Netherlands", "c1", false, true, "custom", "Netherlands", "c1"},
        {"custom group: first custom profile", "custom", "", "nl_a", false, true, "custom", "", "c1"},
        {"custom group without custom profiles turns preset", "custom", "Netherlands", "none", false, false, "preset",
         "Netherlands", "nl_a"},
        {"an unknown group turns preset", "other", "Germany", "none", false, true, "preset", "Germany", "de_f"},
        {"servers without a country are under Unknown", "preset", "Unknown", "none", false, true, "preset", "Unknown",
         "un_a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // "none" stands for no selection, any other name for that fixture's record.
        ServerSelection s{c.group, c.country, QString(c.selected) == "none" ? nullptr : f.byName.at(c.selected),
                          c.autoSelect};
        // Without c1 the custom list is empty, which is what sends a "custom" group back to
        // "preset".
        const QList<ProfilePtr> custom = c.withCustom ? QList<ProfilePtr>{f.byName.at("c1")} : QList<ProfilePtr>{};
        // The repair works on s in place; the index it returns is dropped.
        rebuildCountryIndex(f.presets(), custom, s);
        EXPECT_EQ(s.group, c.wantGroup);
        EXPECT_EQ(s.country, c.wantCountry);
        EXPECT_EQ(f.nameOf(s.selected), c.wantSelected);
        EXPECT_EQ(s.autoSelect, c.autoSelect);  // never touched by a repair
    }
}

// With no presets there is no label to fall back to, so country and choice are emptied even though
// a custom profile exists.
TEST(ServerListRepair, WithoutPresetsTheChoiceIsCleared) {
    RepairFixture f;
    ServerSelection s{"custom", "Germany", f.byName.at("c1"), false};
    const CountryIndex index = rebuildCountryIndex({}, {f.byName.at("c1")}, s);
    EXPECT_TRUE(index.countries.isEmpty());
    EXPECT_EQ(s.country, "");
    EXPECT_EQ(s.selected, nullptr);
    EXPECT_EQ(s.group, "custom");  // group and automatic flag are left alone
}

// An identifier found in both lists resolves to the preset; an empty identifier matches nothing,
// not even a profile whose own id is empty.
TEST(ServerListTexts, FindByIdPrefersPresetsAndIgnoresEmpty) {
    const ProfilePtr p = shared(preset("x", "Germany", "Frankfurt"));
    const ProfilePtr c = shared(user("x", "Mine", ""));
    const ProfilePtr d = shared(user("y", "Other", ""));
    EXPECT_EQ(findProfileById("x", {p}, {c, d}), p);
    EXPECT_EQ(findProfileById("y", {p}, {c, d}), d);
    EXPECT_EQ(findProfileById("", {shared(preset("", "", ""))}, {}), nullptr);
    EXPECT_EQ(findProfileById("z", {p}, {c}), nullptr);
}

// Names are trimmed and matched case-insensitively, and city names map to their country; "nld" and
// "Deutschland" are not recognised, and the last row shows Netherlands rules tried before
// Germany's.
TEST(ServerListTexts, CountryCodesFromNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"Netherlands", "NL"},
        {"  the NETHERLANDS ", "NL"},
        {"Amsterdam-2", "NL"},
        {"nl", "NL"},
        {" NL ", "NL"},
        {"nld", ""},
        {"Germany", "DE"},
        {"frankfurt am main", "DE"},
        {"FRANKFURT", "DE"},
        {"de", "DE"},
        {"Deutschland", ""},
        {"Iceland", ""},
        {"", ""},
        {"Unknown", ""},
        {"Amsterdam via Germany", "NL"},  // the Netherlands rules come first
    };
    // value_or("") makes "no code" compare equal to an empty expectation.
    for (const auto& [name, code] : cases) EXPECT_EQ(countryCodeFromName(name).value_or(""), code) << name;
}

TEST(ServerListTexts, FlagsFromCodes) {
    const std::pair<std::optional<QString>, QString> cases[] = {
        {QStringLiteral("NL"), QString::fromUtf8("\U0001F1F3\U0001F1F1")},
        {QStringLiteral("de"), QString::fromUtf8("\U0001F1E9\U0001F1EA")},
        {QStringLiteral("N1"), "??"},
        {QStringLiteral("N"), "??"},
        {QStringLiteral("NLD"), "??"},
        {QStringLiteral(""), "??"},
        {QString::fromUtf8("\u00C4B"), "??"},
        {std::nullopt, "??"},
    };
    for (const auto& [code, flag] : cases) EXPECT_EQ(flagEmoji(code), flag) << code.value_or("<none>").toStdString();
}

// countryLabel trims and reports blank countries as "Unknown", and any user profile as "Custom"
// whatever its country.
TEST(ServerListTexts, LabelsAndPingFigures) {
    EXPECT_EQ(countryLabel(preset("a", " Germany ", "Frankfurt")), "Germany");
    EXPECT_EQ(countryLabel(preset("a", "  ", "Frankfurt")), "Unknown");
    EXPECT_EQ(countryLabel(user("a", "Mine", "Germany")), "Custom");

    // Automatic mode wins over any profile; a user profile shows its name as given, markup
    // included, and falls back to its city; a preset shows "country / city", the country alone
    // without a city, and its name without either.
    EXPECT_EQ(selectionLabel(true, shared(preset("a", "Germany", "Frankfurt"))), "Automatic optimal");
    EXPECT_EQ(selectionLabel(false, nullptr), "Select server");
    EXPECT_EQ(selectionLabel(false, shared(user("a", "<b>x</b>", "Germany"))), "Custom: <b>x</b>");
    EXPECT_EQ(selectionLabel(false, shared(user("a", "", "Germany", "Oslo"))), "Custom: Oslo");
    EXPECT_EQ(selectionLabel(false, shared(preset("a", " Germany ", "Frankfurt"))), "Germany / Frankfurt");
    EXPECT_EQ(selectionLabel(false, shared(preset("a", "Germany", ""))), "Germany");
    EXPECT_EQ(selectionLabel(false, shared(Profile("a", "Named", "", "", "", 0, {}, "preset"))), "Named");

    // No figure yet reads "...", and -1 marks a failed ping.
    EXPECT_EQ(pingText(std::nullopt), "...");
    EXPECT_EQ(pingText(-1), "timeout");
    EXPECT_EQ(pingText(42), "42 ms");
}

// In an 820 window the limit is 260 up to a field bottom of 583 and 220 at 584; it stays at 160
// for both 700 and 810, and a 600 window with the field at 400 gives 184.
TEST(ServerListTexts, MenuHeightLimitNearTheWindowBottom) {
    // window height, field bottom -> limit
    const std::tuple<int, int, int> cases[] = {
        {820, 300, 260}, {820, 583, 260}, {820, 584, 220}, {820, 700, 160}, {820, 810, 160}, {600, 400, 184},
    };
    for (const auto& [window, bottom, limit] : cases) EXPECT_EQ(menuHeightLimit(window, bottom), limit) << bottom;
}

// 50, 60, 40 give a jitter of 15, matching the mean of the neighbour gaps (10 + 20) / 2. A failure
// adds an attempt but no sample: 1 of 4 attempts is 25%. Eight more samples make eleven, so the
// oldest, 50, is dropped and 60 leads; 1 failure in 12 attempts is 100/12.
TEST(PingStatistics, JitterLossAndTheKeptSamples) {
    PingSamples samples;
    PingCounts attempts, failures;
    const QString id = "p";
    EXPECT_FALSE(jitterMs(samples, id));
    EXPECT_FALSE(lossPct(attempts, failures, id));
    recordPingSample(samples, attempts, id, 50);
    EXPECT_FALSE(jitterMs(samples, id));  // one sample
    recordPingSample(samples, attempts, id, 60);
    recordPingSample(samples, attempts, id, 40);
    EXPECT_DOUBLE_EQ(*jitterMs(samples, id), 15.0);
    recordPingFailure(attempts, failures, id);
    EXPECT_DOUBLE_EQ(*lossPct(attempts, failures, id), 25.0);
    EXPECT_EQ(samples[id], (QList<int>{50, 60, 40}));  // a failure leaves no sample

    for (int ms = 1; ms <= 8; ++ms) recordPingSample(samples, attempts, id, ms * 100);
    EXPECT_EQ(samples[id].size(), kPingSamplesKept);
    EXPECT_EQ(samples[id].first(), 60);  // the eleventh sample dropped the oldest
    EXPECT_EQ(attempts[id], 12);
    EXPECT_DOUBLE_EQ(*lossPct(attempts, failures, id), 100.0 / 12);

    // Ping figures are held between 1 and 9999 ms.
    EXPECT_EQ(clampPingMs(0), 1);
    EXPECT_EQ(clampPingMs(37), 37);
    EXPECT_EQ(clampPingMs(120000), 9999);
}

// Presets rank by health, then by ping, then by list order. "Down before unknown": b is down (rank
// 2) and a has no status (rank 3), so b wins despite 900 ms against 5. A user profile alone yields
// nothing.
TEST(AutomaticChoice, HealthRankThenPingThenListOrder) {
    const ProfilePtr a = shared(preset("a", "Germany", "Frankfurt"));
    const ProfilePtr b = shared(preset("b", "Netherlands", "Amsterdam"));
    const ProfilePtr c = shared(preset("c", "Iceland", "Reykjavik"));
    const ProfilePtr mine = shared(user("m", "Mine", ""));
    // Health is keyed by "Country / City", the same text selectionLabel gives a preset.
    auto health = [](std::initializer_list<std::pair<const char*, const char*>> statuses) {
        json::Json list = json::Json::array();
        for (const auto& [key, status] : statuses) list.push_back({{"server_name", key}, {"status", status}});
        return telemetry::indexByServerName(list);
    };
    struct Case {
        const char* what;
        QList<ProfilePtr> presets;
        ServerHealthMap health;
        PingCounts pings;
        ProfilePtr want;
    };
    const Case cases[] = {
        {"no presets", {}, {}, {}, nullptr},
        {"only a user's own profile", {mine}, {}, {{"m", 5}}, nullptr},
        {"no health: the lowest ping", {a, b, c}, {}, {{"a", 300}, {"b", 20}, {"c", 90}}, b},
        {"degraded at 20 ms after ok at 300 ms",
         {a, b},
         health({{"Germany / Frankfurt", "ok"}, {"Netherlands / Amsterdam", "degraded"}}),
         {{"a", 300}, {"b", 20}},
         a},
        {"down before unknown", {a, b}, health({{"Netherlands / Amsterdam", "down"}}), {{"a", 5}, {"b", 900}}, b},
        {"a failed ping ranks with a missing one: list order", {a, b, c}, {}, {{"a", -1}}, a},
        {"a failed ping ranks after any figure", {a, b}, {}, {{"a", -1}, {"b", 9000}}, b},
        {"an odd status counts as none", {a, b}, health({{"Germany / Frankfurt", "maintenance"}}), {{"a", 1}, {"b", 2}}, a},
    };
    // Each row runs the full choice; a null want means no profile may be picked.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(pickOptimalProfile(k.presets, k.health, k.pings), k.want);
    }
    // A missing status ranks after "down", so any known status beats none.
    EXPECT_EQ(healthRank(QStringLiteral("ok")), 0);
    EXPECT_EQ(healthRank(QStringLiteral("degraded")), 1);
    EXPECT_EQ(healthRank(QStringLiteral("down")), 2);
    EXPECT_EQ(healthRank(std::nullopt), 3);
}

// The fallback names the first ok preset in list order only when the selected preset's status
// calls for it; null means the choice stays. The custom group and an empty choice are never
// replaced, and a numeric status 1 on a still leads to b.
TEST(AutomaticChoice, HealthyFallbackBeforeAConnect) {
    const ProfilePtr a = shared(preset("a", "Germany", "Frankfurt"));
    const ProfilePtr b = shared(preset("b", "Netherlands", "Amsterdam"));
    const ProfilePtr c = shared(preset("c", "Iceland", "Reykjavik"));
    // Takes JSON values instead of texts so a row can give a number as a status.
    auto health = [](std::initializer_list<std::pair<const char*, json::Json>> statuses) {
        json::Json list = json::Json::array();
        for (const auto& [key, status] : statuses) list.push_back({{"server_name", key}, {"status", status}});
        return telemetry::indexByServerName(list);
    };
    const QList<ProfilePtr> presets{a, b, c};
    struct Case {
        const char* what;
        const char* group;
        ProfilePtr selected;
        ServerHealthMap health;
        ProfilePtr want;
    };
    const Case cases[] = {
        {"down, another ok: the first ok one", "preset", a,
         health({{"Germany / Frankfurt", "down"}, {"Netherlands / Amsterdam", "degraded"}, {"Iceland / Reykjavik", "ok"}}),
         c},
        {"down and nothing ok: stays", "preset", a, health({{"Germany / Frankfurt", "down"}}), nullptr},
        {"health unknown: stays", "preset", a, health({{"Iceland / Reykjavik", "ok"}}), nullptr},
        {"ok: stays", "preset", a, health({{"Germany / Frankfurt", "ok"}, {"Iceland / Reykjavik", "ok"}}), nullptr},
        {"custom group: nothing replaced", "custom", a,
         health({{"Germany / Frankfurt", "down"}, {"Iceland / Reykjavik", "ok"}}), nullptr},
        {"nothing selected", "preset", nullptr, health({{"Iceland / Reykjavik", "ok"}}), nullptr},
        {"a status that is not a text is read as its text form", "preset", a,
         health({{"Germany / Frankfurt", 1}, {"Netherlands / Amsterdam", "ok"}}), b},
    };
    // Both rows without a known status for a keep the choice, even where another preset is ok.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        EXPECT_EQ(healthyFallback(k.group, k.selected, presets, k.health), k.want);
    }
}

// Strings come back as they are, numbers in text form such as "12.5", and an empty string stays
// empty; null, a missing member and a record that is not an object all give nothing.
TEST(ServerRecords, MembersAsText) {
    const json::Json record = json::Json::parse(R"({"status":"down","latency_ms":12.5,"empty":"","none":null})");
    EXPECT_EQ(recordText(record, "status"), "down");
    EXPECT_EQ(recordText(record, "latency_ms"), "12.5");
    EXPECT_EQ(recordText(record, "empty"), "");
    EXPECT_FALSE(recordText(record, "none"));
    EXPECT_FALSE(recordText(record, "missing"));
    EXPECT_FALSE(recordText(json::Json::array(), "status"));
}

}  // namespace
}  // namespace zelk::app
