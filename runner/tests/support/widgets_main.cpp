// main() of the runner's widget tests: one QApplication on the offscreen platform for the whole
// program, made before the first test so coroutines and widgets have it from the start, and the
// per-user folders of the app they host in a scratch folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QStyleFactory>

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // The app hosted in these tests keeps its per-user files in a folder of this run.
    QTemporaryDir user;
    qputenv("APPDATA", QDir(user.path()).filePath(QStringLiteral("appdata")).toUtf8());
    qputenv("XDG_DATA_HOME", QDir(user.path()).filePath(QStringLiteral("keys")).toUtf8());
    ::testing::InitGoogleTest(&argc, argv);
    int qtArgc = 1;
    QApplication app(qtArgc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    return RUN_ALL_TESTS();
}
