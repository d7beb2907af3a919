// The custom server list: where it lives, its sealed file and exact JSON, the migration of a
// plain file, and lists that cannot be read whole, which are kept aside rather than lost.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "app/services/custom_profile_store.h"
#include "app/tests/support/fake_clock.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/test_files.h"

namespace zelk::app {
namespace {

using test::run;
using test::slurp;
using test::spill;

// The protector of a user whose key lives in `home` (this machine keeps it under XDG_DATA_HOME).
std::unique_ptr<DataProtector> protectorIn(const QString& home) {
    const QByteArray old = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QFile::encodeName(home));
    auto p = makeUserDataProtector();
    qputenv("XDG_DATA_HOME", old);
    if (!p) throw std::runtime_error(p.error().message());
    return std::move(*p);
}

const char kTwoEntries[] =
    R"([{"id":"1","url":"vless://a","name":"A","country":"DE","core_id":"c1","created_at":"2024-05-01T13:04:05.123"},)"
    R"({"id":"2","url":"","name":"","country":"","core_id":"","created_at":"2024-05-02T00:00:00.000"}])";

class CustomStoreTest : public ::testing::Test {
protected:
    CustomStoreTest() : _protector(protectorIn(QDir(_keys.path()).filePath(QStringLiteral("me")))) {}

    QString program() const { return QDir(_root.path()).filePath(QStringLiteral("Program Files/ZelkVPN")); }
    QString appData() const { return QDir(_root.path()).filePath(QStringLiteral("AppData/Roaming")); }
    QString file() const { return QDir(program()).filePath(QStringLiteral("custom_vless.json")); }

    CustomProfileStore store(std::optional<QString> appDataDir = std::nullopt, QString programDir = {}) {
        return CustomProfileStore({.programDir = programDir.isEmpty() ? program() : programDir,
                                   .appData = appDataDir ? appDataDir : appData(),
                                   .protector = _protector.get(),
                                   .clock = &_clock});
    }
    std::string opened(const QString& path) const {
        const QByteArray blob = slurp(path);
        auto text = _protector->unprotect(std::string_view(blob.constData(), size_t(blob.size())));
        return text ? *text : "<not sealed for this user: " + blob.toStdString() + ">";
    }
    QStringList filesBeside(const QString& path) const { return QDir(QFileInfo(path).path()).entryList(QDir::Files); }

    QTemporaryDir _root;
    QTemporaryDir _keys;
    test::FakeClock _clock;
    std::unique_ptr<DataProtector> _protector;
};

TEST_F(CustomStoreTest, FreshInstallCreatesASealedEmptyListBesideTheProgram) {
    QDir().mkpath(program());
    auto s = store();
    EXPECT_TRUE(run(s.load()).isEmpty());
    EXPECT_EQ(s.resolveFile(), file());
    EXPECT_EQ(opened(file()), "[]");
    EXPECT_NE(slurp(file()), "[]");
}

TEST_F(CustomStoreTest, FolderUnderAppDataWhenTheProgramFolderCannotTakeTheFile) {
    // A program "folder" below a file can hold nothing.
    spill(QDir(_root.path()).filePath(QStringLiteral("blocked")), "x");
    const QString blocked = QDir(_root.path()).filePath(QStringLiteral("blocked/ZelkVPN"));
    auto s = store(std::nullopt, blocked);
    EXPECT_TRUE(run(s.load()).isEmpty());
    const QString second = appData() + QStringLiteral("/ZelkVPN/custom_vless.json");
    EXPECT_EQ(s.resolveFile(), second);
    EXPECT_EQ(opened(second), "[]");

    // With APPDATA empty (or unset) there is no second choice: the first stays in use, and a
    // save there fails loudly.
    auto none = store(QString(), blocked);
    EXPECT_EQ(none.resolveFile(), blocked + QStringLiteral("/custom_vless.json"));
    EXPECT_TRUE(run(none.load()).isEmpty());
    EXPECT_THROW(run(none.save({})), std::runtime_error);
}

// A link in place of the list beside the program, to a file of someone else's: the list is kept
// under APPDATA instead, and the file the link points at is neither read nor written.
TEST_F(CustomStoreTest, ALinkInPlaceOfTheListIsNeverFollowed) {
    QDir().mkpath(program());
    const QString outside = QDir(_root.path()).filePath(QStringLiteral("outside.json"));
    spill(outside, QByteArray(kTwoEntries));
    ASSERT_TRUE(QFile::link(outside, file()));
    auto s = store();
    EXPECT_TRUE(run(s.load()).isEmpty());
    EXPECT_EQ(s.resolveFile(), appData() + QStringLiteral("/ZelkVPN/custom_vless.json"));
    run(s.save({s.create(QStringLiteral("vless://x"), QStringLiteral("X"), {}, {})}));
    EXPECT_EQ(slurp(outside), QByteArray(kTwoEntries));
    EXPECT_TRUE(QFileInfo(file()).isSymLink());
}

TEST_F(CustomStoreTest, SavedFileIsTheExactCompactJsonSealed) {
    QDir().mkpath(program());
    auto s = store();
    const QDateTime at(QDate(2024, 5, 1), QTime(13, 4, 5, 123), Qt::LocalTime);
    const CustomProfileEntry entry{QStringLiteral("1714561445123_0042"),
                                   QStringLiteral("vless://u@h:443?type=tcp&security=reality#x"),
                                   QString::fromUtf8("B\u00fcro <1> \"quoted\""),
                                   QStringLiteral("DE"),
                                   QStringLiteral("0123456789abcdef0123456789abcdef"),
                                   LocalTimestamp::fromDateTime(at)};
    run(s.save({entry}));
    EXPECT_EQ(
        opened(file()),
        "[{\"id\":\"1714561445123_0042\",\"url\":\"vless://u@h:443?type=tcp&security=reality#x\","
        "\"name\":\"B\xc3\xbcro <1> \\\"quoted\\\"\",\"country\":\"DE\",\"core_id\":\"0123456789abcdef0123456789abcdef\","
        "\"created_at\":\"2024-05-01T13:04:05.123\"}]");
    // Written beside and renamed: nothing else is left in the folder.
    EXPECT_EQ(filesBeside(file()), QStringList{QStringLiteral("custom_vless.json")});
    EXPECT_EQ(run(s.load()), QList<CustomProfileEntry>{entry});

    // Microseconds are written only when there are some.
    const CustomProfileEntry fine = entry.copyWith(entry.coreId, entry.country, entry.name);
    CustomProfileEntry micro = fine;
    micro.createdAt.microsSinceEpoch += 456;
    run(s.save({micro}));
    EXPECT_NE(opened(file()).find("\"created_at\":\"2024-05-01T13:04:05.123456\""), std::string::npos);
    EXPECT_EQ(run(s.load()), QList<CustomProfileEntry>{micro});
}

TEST_F(CustomStoreTest, PlainFileIsSealedInPlaceOnFirstLoad) {
    spill(file(), kTwoEntries);
    auto s = store();
    const QList<CustomProfileEntry> first = run(s.load());
    ASSERT_EQ(first.size(), 2);
    EXPECT_EQ(first[0].id, QStringLiteral("1"));
    EXPECT_EQ(first[0].coreId, QStringLiteral("c1"));
    EXPECT_EQ(first[0].createdAt.toIso8601(), QStringLiteral("2024-05-01T13:04:05.123"));
    EXPECT_EQ(first[1].url, QString());
    EXPECT_NE(slurp(file()), QByteArray(kTwoEntries));
    EXPECT_EQ(opened(file()), json::parse(kTwoEntries)->dump());
    EXPECT_EQ(run(store().load()), first);
}

TEST_F(CustomStoreTest, ItemsThatAreNotObjectsAreSkippedAndBadDatesAreNow) {
    spill(file(), R"([42,{"id":"x","created_at":"not a date"},null,{"id":"y","created_at":5}])");
    const QList<CustomProfileEntry> entries = run(store().load());
    ASSERT_EQ(entries.size(), 2);
    EXPECT_EQ(entries[0].id, QStringLiteral("x"));
    EXPECT_EQ(entries[0].createdAt, LocalTimestamp::fromDateTime(_clock.now()));
    EXPECT_EQ(entries[1].createdAt, LocalTimestamp::fromDateTime(_clock.now()));
}

TEST_F(CustomStoreTest, ListsThatCannotBeReadWholeAreMovedAsideBeforeTheNextSave) {
    QTemporaryDir otherKeys;
    const auto other = protectorIn(otherKeys.path());
    const std::string foreign = *other->protect(kTwoEntries);
    struct Case {
        const char* name;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"a member of another type", R"([{"id":"1","name":"A"},{"id":2}])"},
        {"not a list", R"({"id":"1"})"},
        {"damaged", "\x01\x02 not json"},
        {"sealed for another user", QByteArray::fromStdString(foreign)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(program()).removeRecursively();
        spill(file(), c.bytes);
        auto s = store();
        EXPECT_TRUE(run(s.load()).isEmpty());
        EXPECT_EQ(slurp(file()), c.bytes);  // loading changes nothing

        // Another list moved aside in the same millisecond keeps its name too.
        const QString aside = file() + QStringLiteral(".unreadable-%1").arg(_clock.now().toMSecsSinceEpoch());
        spill(aside, "earlier");
        const CustomProfileEntry fresh = s.create(QStringLiteral("vless://new"), QStringLiteral("New"), {}, {});
        run(s.save({fresh}));
        EXPECT_EQ(slurp(aside), "earlier");
        EXPECT_EQ(slurp(aside + QStringLiteral("-2")), c.bytes);
        EXPECT_EQ(run(s.load()), QList<CustomProfileEntry>{fresh});
    }

    // A list that reads whole is simply replaced.
    spill(file(), kTwoEntries);
    auto s = store();
    run(s.save({}));
    EXPECT_EQ(opened(file()), "[]");
    EXPECT_EQ(filesBeside(file()).size(), 3);  // the file and the two kept aside above
}

TEST_F(CustomStoreTest, CreateCopyWithAndNewId) {
    auto s = store();
    const CustomProfileEntry e = s.create(QStringLiteral("  vless://u@h:1?type=tcp \n"), QStringLiteral("\tHome "),
                                          QString(), QString());
    EXPECT_EQ(e.url, QStringLiteral("vless://u@h:1?type=tcp"));
    EXPECT_EQ(e.name, QStringLiteral("Home"));
    EXPECT_EQ(e.country, QString());
    EXPECT_EQ(e.coreId, QString());
    EXPECT_EQ(e.createdAt, LocalTimestamp::fromDateTime(_clock.now()));
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^%1_\\d{4}$").arg(_clock.now().toMSecsSinceEpoch())).match(e.id).hasMatch())
        << e.id.toStdString();

    const CustomProfileEntry edited = e.copyWith(QStringLiteral("core"), QStringLiteral("NL"), QStringLiteral("Work"));
    EXPECT_EQ(edited.url, e.url);
    EXPECT_EQ(edited.id, e.id);
    EXPECT_EQ(edited.createdAt, e.createdAt);
    EXPECT_EQ(edited.coreId, QStringLiteral("core"));
    EXPECT_EQ(e.copyWith({}, {}, {}, QString()).url, QString());
}

TEST(CustomStoreJoin, PlatformSeparatorOnce) {
    EXPECT_EQ(CustomProfileStore::join(QStringLiteral("/opt/zelk"), QStringLiteral("f")), QStringLiteral("/opt/zelk/f"));
    EXPECT_EQ(CustomProfileStore::join(QStringLiteral("/opt/zelk/"), QStringLiteral("f")), QStringLiteral("/opt/zelk/f"));
}

TEST(LocalTimestamp, ReadsIsoFormsAndWritesLocalTime) {
    const QDateTime local(QDate(2024, 5, 1), QTime(13, 4, 5, 123), Qt::LocalTime);
    const qint64 us = local.toMSecsSinceEpoch() * 1000;
    struct Case {
        const char* text;
        std::optional<qint64> micros;
    };
    const Case cases[] = {
        {"2024-05-01T13:04:05.123", us},
        {"2024-05-01T13:04:05.123456", us + 456},
        {"2024-05-01T13:04:05.1234569", us + 456},
        {"2024-05-01 13:04:05.123", us},
        {"20240501T130405.123", us},
        {"2024-05-01T11:04:05.123Z", QDateTime(QDate(2024, 5, 1), QTime(11, 4, 5, 123), Qt::UTC).toMSecsSinceEpoch() * 1000},
        {"2024-05-01T13:04:05.123+02:00",
         QDateTime(QDate(2024, 5, 1), QTime(11, 4, 5, 123), Qt::UTC).toMSecsSinceEpoch() * 1000},
        {"2024-05-01", QDateTime(QDate(2024, 5, 1), QTime(0, 0), Qt::LocalTime).toMSecsSinceEpoch() * 1000},
        {"2024-13-01T00:00:00", std::nullopt},
        {"2024-05-01T25:00:00", std::nullopt},
        {"yesterday", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto parsed = LocalTimestamp::parseIso8601(QString::fromLatin1(c.text));
        EXPECT_EQ(parsed ? std::optional<qint64>(parsed->microsSinceEpoch) : std::nullopt, c.micros) << c.text;
    }
    EXPECT_EQ(LocalTimestamp{us}.toIso8601(), QStringLiteral("2024-05-01T13:04:05.123"));
    EXPECT_EQ(LocalTimestamp{us + 7}.toIso8601(), QStringLiteral("2024-05-01T13:04:05.123007"));
}

}  // namespace
}  // namespace zelk::app
