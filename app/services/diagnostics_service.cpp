#include "app/services/diagnostics_service.h"

#include <stdexcept>

#include <QDir>

#include "app/models/local_timestamp.h"
#include "app/services/native_path.h"
#include "app/services/process_runner.h"
#include "common/fs/files.h"

namespace zelk::app {
namespace {

const char* const kFolder = "ZelkVPN";
constexpr int kLogLines = 200;

QString boolText(bool b) { return b ? QStringLiteral("true") : QStringLiteral("false"); }
QString boolText(std::optional<bool> b) { return b ? boolText(*b) : QStringLiteral("null"); }

// A log record's member as printed: texts as they are, nothing for a missing or null member.
QString member(const json::Json& record, const char* key) {
    if (!record.is_object()) return {};
    const auto it = record.find(key);
    if (it == record.end() || it->is_null()) return {};
    if (it->is_string()) return QString::fromStdString(it->get<std::string>());
    return QString::fromStdString(json::dumpCompact(*it));
}

// The first of the variables that is set and not empty: an empty one would put the report at
// the root of the drive.
QString reportBase() {
    for (const char* name : {"APPDATA", "USERPROFILE"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty()) return value;
    }
    return QDir::currentPath();
}

}  // namespace

DiagnosticsService::DiagnosticsService(CoreApiService& core, NetworkProtectionService& protection,
                                       DiagnosticsOptions options)
    : _core(core), _protection(protection), _options(std::move(options)) {
    if (!_options.clock) _options.clock = &Clock::system();
}

const QStringList& DiagnosticsService::quickCheckCommands() {
    static const QStringList commands{
        QStringLiteral("Get-NetIPInterface | Format-Table -AutoSize"),
        QStringLiteral("Get-DnsClientServerAddress | Format-Table -AutoSize"),
        QStringLiteral("route print"),
        QStringLiteral("netsh advfirewall show allprofiles"),
        QStringLiteral("netsh advfirewall firewall show rule name=\"ZelkVPN - *\""),
    };
    return commands;
}

QCoro::Task<QString> DiagnosticsService::_run(QString command) {
    const ProcessOutput out = co_await runPowerShellScript(_options.powerShell, std::move(command), _options.commandLimit);
    // The exit code is not looked at: a failing command's error text is part of the check.
    const QString output = out.standardOutput.trimmed();
    const QString error = out.standardError.trimmed();
    QString text = error.isEmpty() ? output : (output + QLatin1Char('\n') + error).trimmed();
    if (out.timedOut) {
        if (!text.isEmpty()) text += QLatin1Char('\n');
        text += QStringLiteral("(timed out after %1 s)").arg(double(_options.commandLimit.count()) / 1000.0);
    }
    co_return text;
}

QCoro::Task<QString> DiagnosticsService::runQuickCheck() {
    QStringList texts;
    for (const QString& command : quickCheckCommands()) texts.append(co_await _run(command));
    co_return texts.join(QStringLiteral("\n\n"));
}

QCoro::Task<QString> DiagnosticsService::exportDiagnostics(DiagnosticsContext context) {
    QStringList lines{QStringLiteral("ZelkVPN Diagnostics"),
                      QStringLiteral("Timestamp: ") + LocalTimestamp::fromDateTime(_options.clock->now()).toIso8601(),
                      QStringLiteral("Context:")};
    for (const auto& [key, value] : context) lines.append(QStringLiteral("  ") + key + QStringLiteral(": ") + value);

    const NetworkProtectionStatus protection = co_await _protection.fetchStatus();
    lines << QString() << QStringLiteral("Protection:")
          << QStringLiteral("  kill_switch: ") + boolText(protection.killSwitchEnabled)
          << QStringLiteral("  dns_protection: ") + boolText(protection.dnsProtectionEnabled)
          << QStringLiteral("  dns_servers: ") + protection.tunDnsServers.join(QStringLiteral(", "))
          << QStringLiteral("  ipv6_blocked: ") + boolText(protection.ipv6Blocked)
          << QStringLiteral("  quic_blocked: ") + boolText(protection.quicBlocked);

    const QString quickCheck = co_await runQuickCheck();
    lines << QString() << QStringLiteral("Quick check:") << quickCheck;

    lines << QString() << QStringLiteral("Core logs (last 200):");
    const std::vector<json::Json> logs = co_await _core.fetchLogs(kLogLines);
    for (const json::Json& record : logs) {
        lines.append(QLatin1Char('[') + member(record, "timestamp") + QStringLiteral("][") + member(record, "level") +
                     QStringLiteral("] ") + member(record, "line"));
    }
    co_return _writeToFile(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

QString DiagnosticsService::_writeToFile(const QString& text) const {
    const QString folder = joinNative(reportBase(), QString::fromLatin1(kFolder));
    if (auto made = fs::createDirs(fs::pathFromText(folder.toStdString())); !made) {
        throw std::runtime_error(made.error().message());
    }
    const QString file = joinNative(folder, QStringLiteral("diagnostics_") +
                                                QString::number(_options.clock->now().toMSecsSinceEpoch()) +
                                                QStringLiteral(".txt"));
    const QByteArray bytes = text.toUtf8();
    if (auto written = fs::writeFileAtomic(fs::pathFromText(file.toStdString()), {bytes.constData(), size_t(bytes.size())});
        !written) {
        throw std::runtime_error(written.error().message());
    }
    return file;
}

}  // namespace zelk::app
