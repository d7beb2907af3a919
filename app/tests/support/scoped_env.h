#pragma once
// An environment variable set (or, with nullopt, unset) for as long as the object lives; the
// value it had before, or its absence, comes back when the object goes away.

#include <optional>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QtGlobal>

namespace zelk::app::test {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::optional<QString>& value)
        : _name(name), _had(qEnvironmentVariableIsSet(name)), _old(qgetenv(name)) {
        if (value) {
            qputenv(name, QFile::encodeName(*value));
        } else {
            qunsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (_had) {
            qputenv(_name, _old);
        } else {
            qunsetenv(_name);
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* _name;
    bool _had;
    QByteArray _old;
};

}  // namespace zelk::app::test
