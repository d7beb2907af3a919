#pragma once
// A stand-in "powershell" placed first on PATH for the life of the object. It records the
// arguments of every call and prints a canned output with a canned exit code, per call or for
// all calls. Calls run one after another in these tests, so the call numbers are exact.

#include <string>
#include <vector>

#include <QByteArray>
#include <QStringList>
#include <QTemporaryDir>

namespace zelk::app::test {

class StubPowerShell {
public:
    StubPowerShell();
    ~StubPowerShell();
    StubPowerShell(const StubPowerShell&) = delete;
    StubPowerShell& operator=(const StubPowerShell&) = delete;

    // What call number `call` (from 1) prints and exits with.
    void reply(int call, const std::string& output, int exitCode = 0);
    // What every call without a reply of its own prints (nothing and 0 unless set).
    void replyAll(const std::string& output, int exitCode = 0);

    // The arguments of each call so far, in order.
    std::vector<QStringList> calls() const;
    QString directory() const { return _dir.path(); }

private:
    void write(const QString& name, const QByteArray& content) const;

    QTemporaryDir _dir;
    QByteArray _oldPath;
};

// Puts a directory first on PATH until the object goes away.
class PathPrefix {
public:
    explicit PathPrefix(const QString& dir, bool replace = false);
    ~PathPrefix();

private:
    QByteArray _oldPath;
};

// Writes an executable shell script.
void writeScript(const QString& path, const QByteArray& script);

}  // namespace zelk::app::test
