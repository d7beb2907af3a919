#include "app/tests/support/stub_powershell.h"

#include <stdexcept>

#include <QDir>
#include <QFile>

namespace zelk::app::test {
namespace {

// Arguments go out NUL-separated so a multi-line script comes back exactly.
const char kStub[] = R"SH(#!/bin/sh
dir=$(dirname "$0")
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo "$n" > "$dir/count"
: > "$dir/call.$n"
for a in "$@"; do printf '%s\0' "$a" >> "$dir/call.$n"; done
r="$dir/reply"
[ -f "$dir/reply.$n.code" ] && r="$dir/reply.$n"
[ -f "$r.out" ] && cat "$r.out"
exit "$(cat "$r.code" 2>/dev/null || echo 0)"
)SH";

}  // namespace

void writeScript(const QString& path, const QByteArray& script) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(script) != script.size()) {
        throw std::runtime_error("cannot write " + path.toStdString());
    }
    f.close();
    f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

PathPrefix::PathPrefix(const QString& dir, bool replace) : _oldPath(qgetenv("PATH")) {
    const QByteArray path = replace ? QFile::encodeName(dir) : QFile::encodeName(dir) + ':' + _oldPath;
    qputenv("PATH", path);
}

PathPrefix::~PathPrefix() { qputenv("PATH", _oldPath); }

StubPowerShell::StubPowerShell() : _oldPath(qgetenv("PATH")) {
    writeScript(QDir(_dir.path()).filePath(QStringLiteral("powershell")), kStub);
    qputenv("PATH", QFile::encodeName(_dir.path()) + ':' + _oldPath);
}

StubPowerShell::~StubPowerShell() { qputenv("PATH", _oldPath); }

void StubPowerShell::write(const QString& name, const QByteArray& content) const {
    QFile f(QDir(_dir.path()).filePath(name));
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write stub reply");
    f.write(content);
}

void StubPowerShell::reply(int call, const std::string& output, int exitCode) {
    write(QStringLiteral("reply.%1.out").arg(call), QByteArray::fromStdString(output));
    write(QStringLiteral("reply.%1.code").arg(call), QByteArray::number(exitCode));
}

void StubPowerShell::replyAll(const std::string& output, int exitCode) {
    write(QStringLiteral("reply.out"), QByteArray::fromStdString(output));
    write(QStringLiteral("reply.code"), QByteArray::number(exitCode));
}

std::vector<QStringList> StubPowerShell::calls() const {
    std::vector<QStringList> out;
    for (int n = 1;; ++n) {
        QFile f(QDir(_dir.path()).filePath(QStringLiteral("call.%1").arg(n)));
        if (!f.open(QIODevice::ReadOnly)) break;
        QByteArray data = f.readAll();
        if (data.endsWith('\0')) data.chop(1);
        QStringList args;
        if (!data.isEmpty() || f.size() > 0) {
            for (const QByteArray& a : data.split('\0')) args.append(QString::fromUtf8(a));
        }
        out.push_back(args);
    }
    return out;
}

}  // namespace zelk::app::test
