// The two stores on their real files: the INI preference store and the sealed secure store,
// in a scratch APPDATA with a per-user key of its own.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "app/services/custom_profile_store.h"
#include "app/services/ini_preference_store.h"
#include "app/services/protected_secure_store.h"
#include "app/tests/support/qt_test.h"
#include "app/tests/support/scoped_env.h"
#include "app/tests/support/test_files.h"

namespace zelk::app {
namespace {

using test::ScopedEnv;
using test::slurp;

class Stores : public ::testing::Test {
protected:
    Stores() { test::qtApp(); }

    // A protector whose per-user key lives in the named folder.
    static ProtectedSecureStore::ProtectorFactory protectorIn(const QString& keyHome) {
        return [keyHome] {
            const ScopedEnv xdg("XDG_DATA_HOME", keyHome);
            return makeUserDataProtector();
        };
    }

    // Neither the preference store nor the secure store reads or writes where APPDATA leads.
    void expectStoresRefuse() {
        IniPreferenceStore prefs;
        EXPECT_THROW(prefs.getString("zelk_install_id"), StoreError);
        EXPECT_THROW(prefs.setString("zelk_install_id", "mine"), StoreError);
        ProtectedSecureStore secure(ProtectedSecureStore::defaultPath(), protectorIn(_dir.path() + "/keys"));
        EXPECT_THROW(secure.read("zelk_access"), StoreError);
        EXPECT_THROW(secure.write("zelk_access", "token"), StoreError);
    }

    QTemporaryDir _dir;
    const ScopedEnv _appData{"APPDATA", _dir.path() + "/appdata"};
    const ScopedEnv _keys{"XDG_DATA_HOME", _dir.path() + "/keys"};
};

// What the stores write only this user may read, in a folder only this user may open: a new
// file, one replaced by a later write, and one an earlier version left readable to all.
TEST_F(Stores, FilesAreOwnerOnly) {
    const auto mode = [](const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0u;
    };
    IniPreferenceStore prefs;
    prefs.setString("zelk_install_id", "one");
    prefs.setBool("server_auto", true);
    ProtectedSecureStore secure(ProtectedSecureStore::defaultPath(), protectorIn(_dir.path() + "/keys"));
    secure.write("zelk_access", "token");
    const QString folder = _dir.path() + "/appdata/ZelkVPN";
    EXPECT_EQ(mode(folder), 0700u);
    EXPECT_EQ(mode(prefs.path()), 0600u);
    EXPECT_EQ(mode(secure.path()), 0600u);

    ASSERT_EQ(::chmod(QFile::encodeName(prefs.path()).constData(), 0644), 0);
    prefs.setString("zelk_install_id", "two");
    EXPECT_EQ(mode(prefs.path()), 0600u);
    EXPECT_EQ(IniPreferenceStore().getString("zelk_install_id"), QStringLiteral("two"));
}

TEST_F(Stores, PreferencesLiveInAnIniFileUnderAppData) {
    IniPreferenceStore store;
    EXPECT_EQ(store.path(), _dir.path() + "/appdata/ZelkVPN/preferences.ini");
    EXPECT_EQ(store.getString("zelk_install_id"), std::nullopt);

    store.setString("zelk_install_id", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0");
    store.setString("with, comma", "a, b");
    store.setBool("server_auto", false);
    store.setStringList("zelk_dismissed_notifications", {"n1", "n2"});
    store.setStringList("one", {"only"});

    // Another instance (another service) sees the same values.
    IniPreferenceStore other;
    EXPECT_EQ(other.getString("zelk_install_id"), QStringLiteral("0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"));
    EXPECT_EQ(other.getString("with, comma"), QStringLiteral("a, b"));
    EXPECT_EQ(other.getBool("server_auto"), false);
    EXPECT_EQ(other.getStringList("zelk_dismissed_notifications"), (QStringList{"n1", "n2"}));
    EXPECT_EQ(other.getStringList("one"), QStringList{"only"});
    EXPECT_EQ(other.getString("zelk_dismissed_notifications"), std::nullopt);
    EXPECT_EQ(other.getBool("zelk_install_id"), std::nullopt);

    other.remove("zelk_install_id");
    other.remove("never-set");
    EXPECT_EQ(store.getString("zelk_install_id"), std::nullopt);
    EXPECT_TRUE(slurp(store.path()).contains("[General]"));
}

TEST_F(Stores, APreferenceWriteThatCannotBeMadeFails) {
    QFile blocker(_dir.path() + "/blocker");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    IniPreferenceStore store(_dir.path() + "/blocker/preferences.ini");
    EXPECT_THROW(store.setString("k", "v"), StoreError);
}

// A link in place of a store's file, or of the stores' folder, to files of someone else's:
// nothing is read from or written to what it points at; the store cannot be opened and says so.
TEST_F(Stores, ALinkInPlaceOfAStoreIsNeitherReadNorWritten) {
    const QString folder = _dir.path() + "/appdata/ZelkVPN";
    const QString outside = _dir.path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_TRUE(QDir().mkpath(outside));
    test::spill(outside + "/preferences.ini", "[General]\nzelk_install_id=theirs\n");
    test::spill(outside + "/secure_store.dat", "sealed elsewhere");
    const auto state = [&] {
        QByteArray all;
        for (const QString& name : QDir(outside).entryList(QDir::Files | QDir::Hidden)) {
            all += name.toUtf8() + ":" + slurp(outside + "/" + name) + ":" +
                   QByteArray::number(QFileInfo(outside + "/" + name).lastModified().toMSecsSinceEpoch()) + "\n";
        }
        return all;
    };
    for (const bool folderLinked : {false, true}) {
        SCOPED_TRACE(folderLinked ? "the folder a link" : "the files links");
        if (folderLinked) {
            ASSERT_TRUE(QDir(folder).removeRecursively());
            ASSERT_TRUE(QFile::link(outside, folder));
        } else {
            ASSERT_TRUE(QFile::link(outside + "/preferences.ini", folder + "/preferences.ini"));
            ASSERT_TRUE(QFile::link(outside + "/secure_store.dat", folder + "/secure_store.dat"));
        }
        const QByteArray before = state();
        expectStoresRefuse();
        EXPECT_EQ(state(), before);
    }
}

// APPDATA, which the user sets, leading to a folder that is not theirs: a link to someone else's
// folder, or (as root) a folder another user owns. The stores take nothing from there and write
// nothing there, the custom server list makes no file there, and each says why it cannot open.
TEST_F(Stores, AnAppDataFolderNotTheUsersOwnIsNeitherReadNorWritten) {
    const QString outside = _dir.path() + "/outside";
    ASSERT_TRUE(QDir().mkpath(outside + "/ZelkVPN"));
    test::spill(outside + "/ZelkVPN/preferences.ini", "[General]\nzelk_install_id=theirs\n");
    test::spill(outside + "/ZelkVPN/secure_store.dat", "sealed elsewhere");
    const auto state = [&] {
        QByteArray all;
        for (const QString& name : QDir(outside + "/ZelkVPN").entryList(QDir::Files | QDir::Hidden)) {
            const QString path = outside + "/ZelkVPN/" + name;
            all += name.toUtf8() + ":" + slurp(path) + ":" +
                   QByteArray::number(QFileInfo(path).lastModified().toMSecsSinceEpoch()) + "\n";
        }
        return all;
    };
    for (const bool linked : {true, false}) {
        SCOPED_TRACE(linked ? "APPDATA a link" : "APPDATA another user's folder");
        QString appData = outside;
        if (linked) {
            appData = _dir.path() + "/appdata-link";
            ASSERT_TRUE(QFile::link(outside, appData));
        } else {
            if (::geteuid() != 0) continue;  // handing the folder to another user needs root
            ASSERT_EQ(::chown(QFile::encodeName(outside + "/ZelkVPN").constData(), 65534, 65534), 0);
        }
        const ScopedEnv env("APPDATA", appData);
        const QByteArray before = state();
        expectStoresRefuse();
        // A program folder the list cannot be made in, so the one under APPDATA is tried.
        test::spill(_dir.path() + "/not-a-folder", "");
        CustomProfileStoreOptions options;
        options.programDir = _dir.path() + "/not-a-folder/inner";
        options.appData = appData;
        CustomProfileStore custom(options);
        EXPECT_FALSE(custom.resolveFile().startsWith(appData)) << custom.resolveFile().toStdString();
        EXPECT_EQ(state(), before);
        EXPECT_FALSE(QFileInfo::exists(outside + "/ZelkVPN/custom_vless.json"));
    }
}

TEST_F(Stores, SecretsAreSealedAndSurviveAnotherInstance) {
    ProtectedSecureStore store;
    EXPECT_EQ(store.path(), _dir.path() + "/appdata/ZelkVPN/secure_store.dat");
    EXPECT_EQ(store.read("zelk_access"), std::nullopt);
    store.write("zelk_access", "access-token-\u00e9");
    store.write("zelk_refresh", "");
    store.write("zelk_device_secret", "the-secret");

    const QByteArray onDisk = slurp(store.path());
    EXPECT_FALSE(onDisk.isEmpty());
    EXPECT_FALSE(onDisk.contains("the-secret"));
    EXPECT_FALSE(onDisk.contains("zelk_access"));
    // Replaced by rename: no temporary file is left beside it.
    EXPECT_EQ(QDir(_dir.path() + "/appdata/ZelkVPN").entryList(QDir::Files), QStringList{"secure_store.dat"});

    ProtectedSecureStore other;
    EXPECT_EQ(other.read("zelk_access"), QStringLiteral("access-token-\u00e9"));
    EXPECT_EQ(other.read("zelk_refresh"), QString(""));
    other.remove("zelk_access");
    other.remove("never-set");
    EXPECT_EQ(store.read("zelk_access"), std::nullopt);
    EXPECT_EQ(store.read("zelk_device_secret"), QStringLiteral("the-secret"));
}

TEST_F(Stores, AStoreThatCannotBeOpenedIsMovedAsideAndStartsEmpty) {
    const QString path = _dir.path() + "/store.dat";
    {
        ProtectedSecureStore mine(path, protectorIn(_dir.path() + "/keys-a"));
        mine.write("zelk_access", "a");
    }
    struct Case {
        const char* name;
        std::function<void()> damage;
    } cases[] = {
        {"sealed for another user", [] {}},
        {"damaged",
         [&] {
             QFile f(path);
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("not sealed at all");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        QFile::remove(path + ".unreadable");
        ProtectedSecureStore other(path, protectorIn(_dir.path() + "/keys-b"));
        EXPECT_EQ(other.read("zelk_access"), std::nullopt);
        EXPECT_TRUE(QFile::exists(path + ".unreadable"));
        EXPECT_FALSE(QFile::exists(path));
        other.write("zelk_access", "b");
        EXPECT_EQ(other.read("zelk_access"), QStringLiteral("b"));
    }
}

TEST_F(Stores, WithoutAProtectorNothingCanBeSealed) {
    const QString path = _dir.path() + "/store.dat";
    ProtectedSecureStore store(path, [] { return Result<std::unique_ptr<DataProtector>>(Error("no protector")); });
    EXPECT_EQ(store.read("k"), std::nullopt);  // no file yet: nothing to open
    EXPECT_THROW(store.write("k", "v"), StoreError);
    EXPECT_FALSE(QFile::exists(path));

    {
        ProtectedSecureStore working(path);
        working.write("k", "v");
    }
    EXPECT_THROW(store.read("k"), StoreError);
    EXPECT_TRUE(QFile::exists(path)) << "a store that cannot be opened for want of a protector is kept";
}

}  // namespace
}  // namespace zelk::app
