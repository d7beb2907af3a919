// Autostart through the Run key: the operations' Win32 result codes, the value's exact data,
// and the manager on the stand-in registry of this machine.

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/services/autostart_manager.h"
#include "app/tests/support/qt_test.h"
#include "common/encoding/encoding.h"

namespace zelk::app {
namespace {

using namespace autostart;
using test::run;

// A registry whose answers a test scripts, recording the calls made.
class ScriptedRunKey final : public RunKeyApi {
public:
    bool initializes = true;
    int32_t openResult = kErrorSuccess;
    int32_t callResult = kErrorSuccess;
    std::vector<std::string> calls;

    bool initialize(std::string& error) override {
        calls.push_back("initialize");
        if (!initializes) error = "advapi32.dll is missing";
        return initializes;
    }
    int32_t openRunKey(uint32_t access, KeyHandle& key) override {
        calls.push_back("open " + std::to_string(access));
        key = 42;
        return openResult;
    }
    int32_t setValue(KeyHandle key, const std::u16string&, uint32_t type, const std::vector<uint8_t>& data) override {
        calls.push_back("set " + std::to_string(key) + " type " + std::to_string(type) + " size " +
                        std::to_string(data.size()));
        return callResult;
    }
    int32_t deleteValue(KeyHandle key, const std::u16string&) override {
        calls.push_back("delete " + std::to_string(key));
        return callResult;
    }
    int32_t queryValue(KeyHandle key, const std::u16string&) override {
        calls.push_back("query " + std::to_string(key));
        return callResult;
    }
    int32_t closeKey(KeyHandle key) override {
        calls.push_back("close " + std::to_string(key));
        return kErrorSuccess;
    }
};

// Debug output of the test, collected.
QStringList gDebug;
void collect(QtMsgType, const QMessageLogContext&, const QString& message) { gDebug.append(message); }

TEST(RunKey, ResultCodesOfEachOperation) {
    const std::u16string path = u"C:\\Program Files\\ZelkVPN\\zelk_vpn.exe";
    struct Case {
        const char* op;
        int32_t open;
        int32_t call;
        bool result;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"enable", 0, 0, true, {"open 2", "set 42 type 1 size 80", "close 42"}},
        {"enable", 0, 5, false, {"open 2", "set 42 type 1 size 80", "close 42"}},
        {"enable", 5, 0, false, {"open 2"}},
        {"disable", 0, 0, true, {"open 2", "delete 42", "close 42"}},
        {"disable", 0, 2, true, {"open 2", "delete 42", "close 42"}},
        {"disable", 0, 5, false, {"open 2", "delete 42", "close 42"}},
        {"disable", 2, 0, false, {"open 2"}},
        {"query", 0, 0, true, {"open 1", "query 42", "close 42"}},
        {"query", 0, 2, false, {"open 1", "query 42", "close 42"}},
        {"query", 0, 234, false, {"open 1", "query 42", "close 42"}},
        {"query", 5, 0, false, {"open 1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.open) + "/" + std::to_string(c.call));
        ScriptedRunKey api;
        api.openResult = c.open;
        api.callResult = c.call;
        const std::string op = c.op;
        const bool result = op == "enable"    ? enableAutostart(api, path)
                            : op == "disable" ? disableAutostart(api)
                                              : isAutostartEnabled(api);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(api.calls, c.calls);
    }
}

TEST(RunKey, ValueIsTheQuotedPathAsUtf16WithItsNul) {
    const std::u16string path = u"C:\\Program Files\\Zelk\u00e9\\zelk_vpn.exe";
    EXPECT_EQ(runCommand(path), u"\"" + path + u"\"");
    const std::vector<uint8_t> data = regSzData(runCommand(path));
    ASSERT_EQ(data.size(), (runCommand(path).size() + 1) * 2);
    EXPECT_EQ(data[0], '"');
    EXPECT_EQ(data[1], 0);
    EXPECT_EQ(data[2], 'C');
    EXPECT_EQ(data[data.size() - 4], '"');
    EXPECT_EQ(data[data.size() - 2], 0);
    EXPECT_EQ(data[data.size() - 1], 0);
}

class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        gDebug.clear();
        _oldHandler = qInstallMessageHandler(collect);
    }
    void TearDown() override { qInstallMessageHandler(_oldHandler); }

    QString ini() const { return QDir(_dir.path()).filePath(QStringLiteral("run-key.ini")); }
    std::unique_ptr<RunKeyApi> registry() const { return makeIniRunKeyApi(ini().toStdString()); }
    AutostartManager manager() const { return AutostartManager(registry(), QStringLiteral("/opt/Zelk VPN/zelk_vpn.exe")); }
    QString iniText() const {
        QFile f(ini());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    void denyWrite() const {
        QFile f(ini());
        ASSERT_TRUE(f.open(QIODevice::Append));
        f.write("[Access]\nDeny=write\n");
    }

    QTemporaryDir _dir;
    QtMessageHandler _oldHandler = nullptr;
};

TEST_F(AutostartTest, EnableQueryDisableQueryDisableAgain) {
    AutostartManager m = manager();
    EXPECT_FALSE(run(m.isEnabled()));
    EXPECT_TRUE(run(m.enable()));
    const std::string data = encoding::hexEncode(regSzData(u"\"/opt/Zelk VPN/zelk_vpn.exe\""));
    EXPECT_TRUE(iniText().contains(QStringLiteral("\nZelkVPN=1:") + QString::fromStdString(data) + QLatin1Char('\n')))
        << iniText().toStdString();
    EXPECT_TRUE(run(m.isEnabled()));
    // Another process (the next start) sees the same value.
    AutostartManager other = manager();
    EXPECT_TRUE(run(other.isEnabled()));
    EXPECT_TRUE(run(m.disable()));
    EXPECT_FALSE(run(m.isEnabled()));
    EXPECT_TRUE(run(m.disable()));
    EXPECT_TRUE(gDebug.isEmpty()) << gDebug.join('\n').toStdString();
}

TEST_F(AutostartTest, AnyValueOfTheNameCountsAndEnableOverwritesIt) {
    auto api = registry();
    std::string error;
    ASSERT_TRUE(api->initialize(error));
    KeyHandle key = 0;
    ASSERT_EQ(api->openRunKey(kKeySetValue, key), kErrorSuccess);
    ASSERT_EQ(api->setValue(key, kValueName, 4, {1, 0, 0, 0}), kErrorSuccess);
    ASSERT_EQ(api->setValue(key, u"Other", kRegSz, regSzData(u"other.exe")), kErrorSuccess);
    api->closeKey(key);

    AutostartManager m = manager();
    EXPECT_TRUE(run(m.isEnabled()));
    EXPECT_TRUE(run(m.enable()));
    EXPECT_TRUE(iniText().contains(QStringLiteral("ZelkVPN=1:22002f00")));
    EXPECT_TRUE(iniText().contains(QStringLiteral("Other=1:")));
    EXPECT_TRUE(run(m.disable()));
    EXPECT_TRUE(iniText().contains(QStringLiteral("Other=1:")));
}

TEST_F(AutostartTest, WithoutTheRightToChangeTheKeyNothingChangesAndNothingIsLogged) {
    AutostartManager m = manager();
    ASSERT_TRUE(run(m.enable()));
    denyWrite();
    EXPECT_FALSE(run(m.enable()));
    EXPECT_FALSE(run(m.disable()));
    EXPECT_TRUE(run(m.isEnabled()));
    EXPECT_TRUE(gDebug.isEmpty()) << gDebug.join('\n').toStdString();
}

TEST_F(AutostartTest, BindingOnceAndAFailedBinding) {
    auto scripted = std::make_unique<ScriptedRunKey>();
    ScriptedRunKey* api = scripted.get();
    AutostartManager m(std::move(scripted), QStringLiteral("/x"));
    EXPECT_TRUE(m.initialize());
    EXPECT_TRUE(m.initialize());
    EXPECT_TRUE(run(m.isEnabled()));
    EXPECT_EQ(std::count(api->calls.begin(), api->calls.end(), "initialize"), 1);

    auto failing = std::make_unique<ScriptedRunKey>();
    failing->initializes = false;
    ScriptedRunKey* f = failing.get();
    AutostartManager broken(std::move(failing), QStringLiteral("/x"));
    EXPECT_FALSE(run(broken.enable()));
    EXPECT_FALSE(run(broken.disable()));
    EXPECT_EQ(gDebug.size(), 2);
    EXPECT_EQ(gDebug.value(0), QStringLiteral("Failed to initialize autostart manager: advapi32.dll is missing"));
    EXPECT_EQ(f->calls, (std::vector<std::string>{"initialize", "initialize"}));

    // The stand-in binds once, as the Windows half does.
    auto ini = registry();
    std::string error;
    EXPECT_TRUE(ini->initialize(error));
    EXPECT_FALSE(ini->initialize(error));
}

}  // namespace
}  // namespace zelk::app
