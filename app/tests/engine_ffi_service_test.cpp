// The engine probe against real files: the built zelk_engine.dll, a library that lacks one of
// the nine exports, a file that is no library, no file at all, and a library planted in the
// working folder only (never loaded: the probe opens the program folder's file by its full
// path).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <QDir>
#include <QTemporaryDir>

#include "app/services/engine_ffi_service.h"
#include "app/tests/support/qt_test.h"

namespace zelk::app {
namespace {

namespace stdfs = std::filesystem;

stdfs::path binDir() { return stdfs::path(qEnvironmentVariable("ZELK_BIN_DIR").toStdString()); }

// Captures the debug lines while one probe runs.
QStringList probeLines(const QString& folder, bool& loaded) {
    static QStringList lines;
    lines.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext&, const QString& text) {
            if (type == QtDebugMsg) lines << text;
        });
    EngineFfiService probe(folder);
    loaded = probe.isLoaded();
    qInstallMessageHandler(previous);
    return lines;
}

class CurrentFolder {
public:
    explicit CurrentFolder(const QString& dir) : _old(QDir::currentPath()) { QDir::setCurrent(dir); }
    ~CurrentFolder() { QDir::setCurrent(_old); }

private:
    QString _old;
};

TEST(EngineFfiService, ProbesTheProgramFoldersLibraryOnly) {
    test::qtApp();
    const stdfs::path realEngine = binDir() / kEngineLibraryFile;
    const stdfs::path eightExports = stdfs::path(ZELK_ENGINE_EIGHT_DIR) / kEngineLibraryFile;
    ASSERT_TRUE(stdfs::exists(realEngine)) << realEngine;
    ASSERT_TRUE(stdfs::exists(eightExports)) << eightExports;

    QTemporaryDir root;
    const auto folder = [&](const char* name) {
        const QString dir = QDir(root.path()).filePath(QString::fromLatin1(name));
        QDir().mkpath(dir);
        return dir;
    };
    const auto place = [](const stdfs::path& from, const QString& dir) {
        stdfs::copy_file(from, stdfs::path(dir.toStdString()) / kEngineLibraryFile);
    };
    const QString real = folder("real");
    place(realEngine, real);
    const QString eight = folder("eight");
    place(eightExports, eight);
    const QString text = folder("text");
    std::ofstream(stdfs::path(text.toStdString()) / kEngineLibraryFile) << "MZ this is not a library\n";
    const QString missing = folder("missing");
    const QString planted = folder("planted");
    place(realEngine, planted);

    struct Case {
        const char* name;
        QString folder;
        bool loaded;
        const char* reason;  // part of the one debug line of a failure
    };
    const Case cases[] = {
        {"the built engine", real, true, nullptr},
        {"eight of nine exports", eight, false, "zelk_set_log_level"},
        {"not a library", text, false, "zelk_engine.dll"},
        {"no file", missing, false, "zelk_engine.dll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool loaded = false;
        const QStringList lines = probeLines(c.folder, loaded);
        EXPECT_EQ(loaded, c.loaded);
        if (c.loaded) {
            EXPECT_TRUE(lines.isEmpty()) << lines.join('\n').toStdString();
        } else {
            ASSERT_EQ(lines.size(), 1);
            EXPECT_TRUE(lines[0].startsWith("Engine library failed to load: ")) << lines[0].toStdString();
            EXPECT_TRUE(lines[0].contains(QString::fromLatin1(c.reason))) << lines[0].toStdString();
        }
    }

    // The working folder holds a loadable library, the program folder none: not loaded.
    CurrentFolder cwd(planted);
    bool loaded = true;
    probeLines(missing, loaded);
    EXPECT_FALSE(loaded);
}

}  // namespace
}  // namespace zelk::app
