#include "app/services/diagnostics_service.h"

#include <optional>
#include <stdexcept>

#include <QDir>

#include "app/models/local_timestamp.h"
#include "app/services/native_path.h"
#include "app/services/process_runner.h"
#include "app/services/stores.h"
#include "common/fs/files.h"

namespace zelk::app {
namespace {

const char* const kFolder = "ZelkVPN";
constexpr int kLogLines = 200;
// The core's log file and the one it replaced when it grew full.
const char* const kCoreLog = "zelkvpn-core.log";
const char* const kCoreOldLog = "zelkvpn-core.old.log";
// Bytes read from the end of each: 200 of the core's lines fit many times over.
constexpr qint64 kCoreLogTailBytes = 256 * 1024;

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

// The last lines of the file (a first line cut by the read is dropped); an error text when the
// file cannot be read. The file is read as a plain file of its folder, through no link.
QStringList tailLines(const std::optional<fs::Folder>& folder, const char* name, QString& error) {
    if (!folder) return {};
    auto info = folder->stat(name);
    auto tail = folder->readTail(name, kCoreLogTailBytes);
    if (!tail) {
        error = QString::fromStdString(tail.error().message());
        return {};
    }
    const bool cut = info && info->size > tail->size();
    QStringList lines = QString::fromUtf8(tail->data(), qsizetype(tail->size())).split(QLatin1Char('\n'));
    if (cut && !lines.isEmpty()) lines.removeFirst();
    if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
    for (QString& line : lines) {
        if (line.endsWith(QLatin1Char('\r'))) line.chop(1);
    }
    return lines;
}

// The core's last lines, from its log file and, when that holds fewer, the one before it.
QStringList coreLogTail(const QString& folderPath, QString& error) {
    std::optional<fs::Folder> folder;
    if (auto opened = openFolderOf(joinNative(folderPath, QString::fromLatin1(kCoreLog)), false)) {
        folder = std::move(*opened);
    } else {
        error = QString::fromStdString(opened.error().message());
    }
    QStringList lines = tailLines(folder, kCoreLog, error);
    if (lines.size() < kLogLines) {
        QString oldError;
        lines = tailLines(folder, kCoreOldLog, oldError) + lines;
    }
    return lines.mid(std::max<qsizetype>(0, lines.size() - kLogLines));
}

}  // namespace

DiagnosticsService::DiagnosticsService(CoreApiService& core, NetworkProtectionService& protection,
                                       DiagnosticsOptions options)
    : _core(core), _protection(protection), _options(std::move(options)) {
    if (!_options.clock) _options.clock = &Clock::system();
    if (_options.coreLogFolder.isEmpty()) _options.coreLogFolder = coreLogFolder();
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

    // The core's own lines, which no route serves: what it did and why a connect failed.
    const QString coreLog = joinNative(_options.coreLogFolder, QString::fromLatin1(kCoreLog));
    lines << QString() << QStringLiteral("Core log file (last 200 lines): ") + coreLog;
    QString error;
    const QStringList tail = coreLogTail(_options.coreLogFolder, error);
    if (tail.isEmpty() && !error.isEmpty()) lines << QStringLiteral("  (not readable: ") + error + QLatin1Char(')');
    lines << tail;
    co_return _writeToFile(lines.join(QLatin1Char('\n')) + QLatin1Char('\n'));
}

QString DiagnosticsService::_writeToFile(const QString& text) const {
    const QString name = QStringLiteral("diagnostics_") + QString::number(_options.clock->now().toMSecsSinceEpoch()) +
                         QStringLiteral(".txt");
    // The user's folder: made, and the report written into it, through no link.
    const QString base = reportBase();
    auto folder = openFolder(joinNative(base, QString::fromLatin1(kFolder)), true);
    if (!folder) throw std::runtime_error(folder.error().message());
    const QByteArray bytes = text.toUtf8();
    if (auto written = folder->writeAtomic(name.toStdString(), {bytes.constData(), size_t(bytes.size())}, 0600); !written) {
        throw std::runtime_error(written.error().message());
    }
    return joinNative(joinNative(base, QString::fromLatin1(kFolder)), name);
}

}  // namespace zelk::app
