// Autostart: the logon task's operations and HRESULTs, its definition read by an XML reader,
// the old Run value's operations and data, and the manager on this machine's stand-in Task
// Scheduler and registry.

#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include "app/services/autostart_manager.h"
#include "app/tests/support/qt_test.h"
#include "common/encoding/encoding.h"
#include "common/test_support/root_only.h"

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

// A scheduler whose answers a test scripts, recording the calls made.
class ScriptedScheduler final : public TaskSchedulerApi {
public:
    bool initializes = true;
    int32_t result = kSOk;
    bool enabled = true;
    std::vector<std::string> calls;

    bool initialize(std::string& error) override {
        calls.push_back("initialize");
        if (!initializes) error = "CoCreateInstance(TaskScheduler): 0x80040154 Class not registered";
        return initializes;
    }
    std::u16string userSid() const override { return u"S-1-5-21-7-8-9-1001"; }
    int32_t registerTask(const std::u16string& name, const std::u16string&) override {
        calls.push_back("register " + std::string(name.begin(), name.end()));
        return result;
    }
    int32_t deleteTask(const std::u16string& name) override {
        calls.push_back("delete " + std::string(name.begin(), name.end()));
        return result;
    }
    int32_t queryTask(const std::u16string& name, bool& on) override {
        calls.push_back("query " + std::string(name.begin(), name.end()));
        on = enabled;
        return result;
    }
};

TEST(LogonTask, ResultCodesOfEachOperation) {
    struct Case {
        const char* op;
        int32_t result;
        bool enabled;
        bool answer;
    };
    const Case cases[] = {
        {"enable", kSOk, true, true},
        {"enable", kHrAccessDenied, true, false},  // no administrator rights for the highest run level
        {"disable", kSOk, true, true},
        {"disable", kHrFileNotFound, true, true},
        {"disable", kHrPathNotFound, true, true},
        {"disable", kHrAccessDenied, true, false},
        {"query", kSOk, true, true},
        {"query", kSOk, false, false},  // disabled by the user in the Task Scheduler
        {"query", kHrFileNotFound, true, false},
        {"query", kHrAccessDenied, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.op) + " " + std::to_string(c.result));
        ScriptedScheduler tasks;
        tasks.result = c.result;
        tasks.enabled = c.enabled;
        const std::string op = c.op;
        const bool answer = op == "enable"    ? enableLogonTask(tasks, u"C:\\ZelkVPN\\zelk_vpn.exe")
                            : op == "disable" ? disableLogonTask(tasks)
                                              : isLogonTaskEnabled(tasks);
        EXPECT_EQ(answer, c.answer);
        const std::string verb = op == "enable" ? "register" : op == "disable" ? "delete" : op;
        EXPECT_EQ(tasks.calls, std::vector<std::string>{verb + " ZelkVPN Autostart (S-1-5-21-7-8-9-1001)"});
    }
}

// Every element's text by its path ("Task/Principals/Principal/RunLevel"), as an XML reader
// sees the definition; attributes as "path@name", namespaces as "path#namespace".
std::map<std::string, std::string> readDefinition(const std::u16string& xml) {
    std::map<std::string, std::string> out;
    QXmlStreamReader reader(QString::fromStdU16String(xml));
    QStringList path;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            path << reader.name().toString();
            out[(path.join('/') + "#namespace").toStdString()] = reader.namespaceUri().toString().toStdString();
            for (const auto& a : reader.attributes()) {
                out[(path.join('/') + '@' + a.name().toString()).toStdString()] = a.value().toString().toStdString();
            }
            break;
        case QXmlStreamReader::EndElement: path.removeLast(); break;
        case QXmlStreamReader::Characters:
            if (!reader.isWhitespace()) out[path.join('/').toStdString()] += reader.text().toString().toStdString();
            break;
        default: break;
        }
    }
    EXPECT_FALSE(reader.hasError()) << reader.errorString().toStdString();
    return out;
}

TEST(LogonTask, DefinitionStartsTheProgramElevatedAtTheUsersLogon) {
    // A path with a blank and the characters XML reserves.
    const std::u16string path = u"C:\\Program Files\\Zelk & <Co>\\zelk_vpn.exe";
    std::map<std::string, std::string> d = readDefinition(logonTaskXml(path, u"S-1-5-21-7-8-9-1001"));
    // Every element is in the scheduler's namespace.
    for (auto it = d.begin(); it != d.end();) {
        if (it->first.find("#namespace") == std::string::npos) {
            ++it;
            continue;
        }
        EXPECT_EQ(it->second, "http://schemas.microsoft.com/windows/2004/02/mit/task") << it->first;
        it = d.erase(it);
    }
    const std::map<std::string, std::string> expected{
        {"Task@version", "1.2"},
        {"Task/RegistrationInfo/Author", "ZelkVPN"},
        {"Task/RegistrationInfo/Description", "Starts ZelkVPN when you sign in to Windows."},
        {"Task/Triggers/LogonTrigger/Enabled", "true"},
        {"Task/Triggers/LogonTrigger/UserId", "S-1-5-21-7-8-9-1001"},
        {"Task/Principals/Principal@id", "Author"},
        {"Task/Principals/Principal/UserId", "S-1-5-21-7-8-9-1001"},
        {"Task/Principals/Principal/LogonType", "InteractiveToken"},
        {"Task/Principals/Principal/RunLevel", "HighestAvailable"},
        {"Task/Settings/MultipleInstancesPolicy", "IgnoreNew"},
        {"Task/Settings/DisallowStartIfOnBatteries", "false"},
        {"Task/Settings/StopIfGoingOnBatteries", "false"},
        {"Task/Settings/ExecutionTimeLimit", "PT0S"},
        {"Task/Settings/Priority", "5"},
        {"Task/Settings/Enabled", "true"},
        {"Task/Actions@Context", "Author"},
        {"Task/Actions/Exec/Command", "\"C:\\Program Files\\Zelk & <Co>\\zelk_vpn.exe\""},
        {"Task/Actions/Exec/WorkingDirectory", "C:\\Program Files\\Zelk & <Co>"},
    };
    EXPECT_EQ(d, expected);
}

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
        const bool result = op == "enable"    ? writeRunValue(api, path)
                            : op == "disable" ? removeRunValue(api)
                                              : hasRunValue(api);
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

// The manager on a program folder that only root (the stand-in's administrators) can change.
class AutostartTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZELK_SKIP_UNLESS_ROOT("the stand-in trusts only program folders root owns");
        gDebug.clear();
        _oldHandler = qInstallMessageHandler(collect);
    }
    void TearDown() override {
        if (_oldHandler != nullptr) qInstallMessageHandler(_oldHandler);
    }

    QString ini() const { return QDir(_dir.path()).filePath(QStringLiteral("run-key.ini")); }
    QString tasks() const { return QDir(_dir.path()).filePath(QStringLiteral("tasks")); }
    std::unique_ptr<RunKeyApi> registry() const { return makeIniRunKeyApi(ini().toStdString()); }
    AutostartManager manager() const {
        return AutostartManager(makeFolderTaskScheduler(tasks().toStdString()), registry(),
                                QStringLiteral("/opt/Zelk VPN/zelk_vpn.exe"), _program.path());
    }
    // The one task file of the stand-in scheduler, or an empty text.
    QString taskText() const {
        const QStringList files = QDir(tasks()).entryList({QStringLiteral("*.xml")}, QDir::Files);
        if (files.size() != 1) return {};
        QFile f(QDir(tasks()).filePath(files.first()));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
    // A Run value as earlier versions wrote it.
    void writeOldRunValue() const {
        auto api = registry();
        std::string error;
        ASSERT_TRUE(api->initialize(error));
        ASSERT_TRUE(writeRunValue(*api, u"/opt/Zelk VPN/zelk_vpn.exe"));
    }
    bool oldRunValue() const {
        auto api = registry();
        std::string error;
        return api->initialize(error) && hasRunValue(*api);
    }

    QTemporaryDir _dir;
    QTemporaryDir _program;
    QtMessageHandler _oldHandler = nullptr;
};

TEST_F(AutostartTest, EnableQueryDisableQueryDisableAgainAndTheOldRunValueGoes) {
    AutostartManager m = manager();
    writeOldRunValue();
    EXPECT_FALSE(run(m.isEnabled())) << "an old Run value starts nothing: the switch shows off";
    EXPECT_TRUE(run(m.enable()));
    EXPECT_FALSE(oldRunValue());
    EXPECT_TRUE(taskText().contains(QStringLiteral("<Command>&quot;/opt/Zelk VPN/zelk_vpn.exe&quot;</Command>")))
        << taskText().toStdString();
    EXPECT_TRUE(run(m.isEnabled()));
    // Another process (the next start) sees the same task.
    AutostartManager other = manager();
    EXPECT_TRUE(run(other.isEnabled()));
    writeOldRunValue();
    EXPECT_TRUE(run(m.disable()));
    EXPECT_FALSE(oldRunValue());
    EXPECT_EQ(taskText(), QString());
    EXPECT_FALSE(run(m.isEnabled()));
    EXPECT_TRUE(run(m.disable()));
    EXPECT_TRUE(gDebug.isEmpty()) << gDebug.join('\n').toStdString();
}

TEST_F(AutostartTest, ATaskTheUserDisabledShowsOffAndEnableReplacesIt) {
    AutostartManager m = manager();
    ASSERT_TRUE(run(m.enable()));
    const QString file = QDir(tasks()).filePath(QDir(tasks()).entryList({QStringLiteral("*.xml")}).value(0));
    QString text = taskText();
    text.replace(QStringLiteral("<Enabled>true</Enabled>\n  </Settings>"),
                 QStringLiteral("<Enabled>false</Enabled>\n  </Settings>"));
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text.toUtf8());
    }
    EXPECT_FALSE(run(m.isEnabled()));
    EXPECT_TRUE(run(m.enable()));
    EXPECT_TRUE(run(m.isEnabled()));
}

TEST_F(AutostartTest, WithoutTheRightToRegisterTheTaskNothingChangesAndNothingIsLogged) {
    AutostartManager m = manager();
    ASSERT_TRUE(run(m.enable()));
    {
        QFile deny(QDir(tasks()).filePath(QStringLiteral("access.deny")));
        ASSERT_TRUE(deny.open(QIODevice::WriteOnly));
    }
    EXPECT_FALSE(run(m.enable()));
    EXPECT_FALSE(run(m.disable()));
    EXPECT_TRUE(run(m.isEnabled()));
    EXPECT_TRUE(gDebug.isEmpty()) << gDebug.join('\n').toStdString();
}

// The task starts the program elevated at every logon: it is never registered for a program folder
// that a user-level process can change (here: handed to nobody, or a file in it open to others),
// and it is once the folder is closed again. Turning it off stays possible.
TEST_F(AutostartTest, NoTaskForAProgramFolderOthersCanChange) {
    const QString program = _program.path();
    ASSERT_TRUE(QDir(program).mkpath(QStringLiteral("bin")));
    const QString tool = QDir(program).filePath(QStringLiteral("bin/xray.exe"));
    {
        QFile f(tool);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    struct Case {
        const char* name;
        std::function<void()> open;
        std::function<void()> close;
        QString says;
    };
    const Case cases[] = {
        {"handed to another user", [&] { EXPECT_EQ(::chown(QFile::encodeName(program).constData(), 65534, 65534), 0); },
         [&] { EXPECT_EQ(::chown(QFile::encodeName(program).constData(), 0, 0), 0); }, "is owned by uid 65534"},
        {"a tool others may write", [&] { EXPECT_EQ(::chmod(QFile::encodeName(tool).constData(), 0666), 0); },
         [&] { EXPECT_EQ(::chmod(QFile::encodeName(tool).constData(), 0644), 0); }, "xray.exe can be written by others"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AutostartManager m = manager();
        gDebug.clear();
        c.open();
        EXPECT_FALSE(run(m.enable()));
        EXPECT_TRUE(m.refusedForFolder());
        EXPECT_EQ(taskText(), QString());
        ASSERT_EQ(gDebug.size(), 1);
        EXPECT_TRUE(gDebug.value(0).startsWith(QStringLiteral("Autostart refused: "))) << gDebug.value(0).toStdString();
        EXPECT_TRUE(gDebug.value(0).contains(c.says)) << gDebug.value(0).toStdString();
        c.close();
        EXPECT_TRUE(run(m.enable()));
        EXPECT_FALSE(m.refusedForFolder());
        EXPECT_TRUE(run(m.isEnabled()));
        c.open();
        EXPECT_TRUE(run(m.disable()));
        EXPECT_FALSE(run(m.isEnabled()));
        c.close();
    }
}

TEST_F(AutostartTest, BindingOnceAndAFailedBinding) {
    auto scripted = std::make_unique<ScriptedScheduler>();
    ScriptedScheduler* api = scripted.get();
    AutostartManager m(std::move(scripted), registry(), QStringLiteral("/x"));
    EXPECT_TRUE(m.initialize());
    EXPECT_TRUE(m.initialize());
    EXPECT_TRUE(run(m.isEnabled()));
    EXPECT_EQ(std::count(api->calls.begin(), api->calls.end(), "initialize"), 1);

    auto failing = std::make_unique<ScriptedScheduler>();
    failing->initializes = false;
    ScriptedScheduler* f = failing.get();
    AutostartManager broken(std::move(failing), registry(), QStringLiteral("/x"));
    EXPECT_FALSE(run(broken.enable()));
    EXPECT_FALSE(run(broken.disable()));
    EXPECT_FALSE(run(broken.isEnabled()));
    ASSERT_EQ(gDebug.size(), 3);
    EXPECT_EQ(gDebug.value(0), QStringLiteral("Failed to initialize autostart manager: CoCreateInstance(TaskScheduler): "
                                              "0x80040154 Class not registered"));
    EXPECT_EQ(f->calls, (std::vector<std::string>{"initialize", "initialize", "initialize"}));

    // The stand-ins bind once, as the Windows halves do.
    auto ini = registry();
    std::string error;
    EXPECT_TRUE(ini->initialize(error));
    EXPECT_FALSE(ini->initialize(error));
    auto folder = makeFolderTaskScheduler(tasks().toStdString());
    EXPECT_TRUE(folder->initialize(error));
    EXPECT_FALSE(folder->initialize(error));
}

}  // namespace
}  // namespace zelk::app
