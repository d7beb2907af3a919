// The diagnostics screen: the quick check and the export on the simulated Windows host the
// built core works on, the same with a PowerShell that is missing or hangs, and the DNS-leak
// test page handed to the desktop's URL opener.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include "app/components/app_bar.h"
#include "app/screens/diagnostics/diagnostics_controller.h"
#include "app/screens/diagnostics/diagnostics_screen.h"
#include "app/screens/home/status_details.h"
#include "app/tests/support/scoped_env.h"
#include "app/tests/widgets/support/tool_screens_harness.h"

using namespace std::chrono_literals;

namespace zelk::app {
namespace {

using test::click;
using test::find;
using test::run;
using test::ScopedEnv;
using test::settle;
using test::spinUntil;

QString slurp(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Stands in for the desktop's browser: records the pages Qt's URL opener is asked to show.
class BrowserStandIn : public QObject {
    Q_OBJECT
public:
    BrowserStandIn() {
        for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), this, "open");
    }
    ~BrowserStandIn() override {
        for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
    }
    QList<QUrl> opened;

public slots:
    void open(const QUrl& url) { opened.append(url); }

private:
    // Every scheme the tests hand over, so nothing reaches a real browser or file viewer.
    static constexpr const char* kSchemes[] = {"https", "http", "file"};
};

class DiagnosticsScreenTest : public test::ToolScreensTest {
protected:
    DiagnosticsScreen* openDiagnostics() {
        auto* screen = open<DiagnosticsScreen>("diagnosticsButton");
        EXPECT_TRUE(screen);
        return screen;
    }
    const DiagnosticsState& state(DiagnosticsScreen* s) const { return s->controller().state(); }

    // PowerShell, route and netsh as the simulated host the core works on answers them.
    ProgramCommand hostPowerShell() const {
        return {QDir(qEnvironmentVariable("ZELK_BIN_DIR")).filePath(QStringLiteral("winsim")),
                {QStringLiteral("--state"), QString::fromStdString((_home.dataDir() / "winsim-host.json").string()),
                 QStringLiteral("--"), QStringLiteral("powershell")}};
    }
};

TEST_F(DiagnosticsScreenTest, QuickCheckAndExportOnTheSimulatedHost) {
    _diagnosticsOptions.powerShell = hostPowerShell();
    ScopedEnv appData("APPDATA", scratchPath("appdata"));
    build();
    // A refused connect leaves statuses for the report's history.
    const auto profile = run(_h->api.importVless(test::kConnectableLink));
    ASSERT_TRUE(profile);
    Profile unknown = *profile;
    unknown.id = QStringLiteral("0123456789abcdef0123456789abcdef");
    _h->controller->setAutoSelect(false);
    _h->controller->setSelectedProfile(unknown);
    run(_h->controller->toggleConnection());
    closeDialogs();
    ASSERT_TRUE(spinUntil([&] { return _h->supervisor->currentStatus().phase() == ConnectionPhase::error; }));

    DiagnosticsScreen* screen = openDiagnostics();
    ASSERT_TRUE(screen);
    EXPECT_EQ(find<ui::AppBar>(screen, "appBar")->title(), "Diagnostics");
    EXPECT_TRUE(test::findVisible(screen, "diagnosticsPlaceholder"));
    EXPECT_EQ(find<QLabel>(screen, "diagnosticsPlaceholder")->text(), "No diagnostics yet.");
    snap("diagnostics_empty");

    auto* runButton = find<QPushButton>(screen, "runQuickCheckButton");
    click(runButton);
    EXPECT_EQ(runButton->text(), "Running...");
    EXPECT_FALSE(runButton->isEnabled());
    EXPECT_TRUE(find<QPushButton>(screen, "exportButton")->isEnabled());  // each button has its own run
    ASSERT_TRUE(spinUntil([&] { return !state(screen).running; }, 60s));
    EXPECT_EQ(runButton->text(), "Run quick check");
    EXPECT_TRUE(runButton->isEnabled());
    const QString output = find<QPlainTextEdit>(screen, "diagnosticsOutput")->toPlainText();
    EXPECT_TRUE(output.contains("InterfaceAlias")) << output.toStdString();
    EXPECT_TRUE(output.contains("IPv4 Route Table")) << output.toStdString();
    EXPECT_TRUE(output.contains("Domain Profile Settings")) << output.toStdString();
    EXPECT_TRUE(test::findVisible(screen, "diagnosticsOutput"));
    snap("diagnostics_output");

    auto* exportButton = find<QPushButton>(screen, "exportButton");
    click(exportButton);
    EXPECT_EQ(exportButton->text(), "Exporting...");
    EXPECT_FALSE(exportButton->isEnabled());
    ASSERT_TRUE(spinUntil([&] { return !state(screen).exporting; }, 60s));
    EXPECT_EQ(exportButton->text(), "Export diagnostics");
    ASSERT_TRUE(message().startsWith("Saved: ")) << message().toStdString();
    const QString file = message().mid(7);
    EXPECT_EQ(QFileInfo(file).path(), scratchPath("appdata/ZelkVPN"));
    EXPECT_TRUE(QFileInfo(file).fileName().startsWith("diagnostics_"));
    const QString report = slurp(file);
    EXPECT_TRUE(report.contains("\n  connection_status: Connection error\n")) << report.toStdString();
    EXPECT_TRUE(report.contains("  status_history: " + DiagnosticsController::statusHistory(_h->supervisor->history()) +
                                "\n\nProtection:\n"))
        << report.toStdString();
    EXPECT_TRUE(report.contains("\nQuick check:\n")) << report.toStdString();
    // The path is longer than the bar is wide: one line, the path cut in its middle, keeps
    // "Saved:" and the file's name in view; the whole message is the tooltip and what a copy
    // takes.
    auto* text = find<QLabel>(snackbar(), "snackbarText");
    EXPECT_LE(text->fontMetrics().horizontalAdvance(text->text()), text->contentsRect().width());
    EXPECT_TRUE(text->text().startsWith("Saved: /")) << text->text().toStdString();
    EXPECT_TRUE(text->text().endsWith(QFileInfo(file).fileName())) << text->text().toStdString();
    EXPECT_TRUE(text->text().contains(QChar(0x2026)));
    EXPECT_EQ(text->toolTip(), message());
    EXPECT_TRUE(text->textInteractionFlags() & Qt::TextSelectableByMouse);
    snap("diagnostics_saved");
    QGuiApplication::clipboard()->clear();
    text->setFocus();
    QTest::keySequence(text, QKeySequence::Copy);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), message());
    // The quick check's box keeps its own text.
    EXPECT_EQ(find<QPlainTextEdit>(screen, "diagnosticsOutput")->toPlainText(), output);

    // The status details' "Diagnose" opens the same screen.
    back();
    _h->controller->toggleDetails();
    test::AnimationClock::instance().advance(300ms);
    click(find<QPushButton>(_h->view, "diagnoseButton"));
    ASSERT_TRUE(spinUntil([&] { return _h->nav->depth() == 2; }));
    auto* again = qobject_cast<DiagnosticsScreen*>(_h->nav->top());
    ASSERT_TRUE(again);
    EXPECT_TRUE(test::findVisible(again, "diagnosticsPlaceholder"));  // each opening starts empty
}

TEST_F(DiagnosticsScreenTest, MissingPowerShellSaysSoAndFreesTheButtons) {
    _diagnosticsOptions.powerShell = {scratchPath("no-such-dir/powershell"), {}};
    ScopedEnv appData("APPDATA", scratchPath("appdata"));
    build();
    DiagnosticsScreen* screen = openDiagnostics();
    click(find<QPushButton>(screen, "runQuickCheckButton"));
    ASSERT_TRUE(spinUntil([&] { return !state(screen).running; }));
    // A sentence for the user; the launcher's error stays in the log.
    EXPECT_EQ(message(), DiagnosticsController::kQuickCheckFailed);
    EXPECT_TRUE(find<QPushButton>(screen, "runQuickCheckButton")->isEnabled());
    EXPECT_TRUE(test::findVisible(screen, "diagnosticsPlaceholder"));
    click(find<QPushButton>(screen, "exportButton"));
    ASSERT_TRUE(spinUntil([&] { return !state(screen).exporting; }));
    EXPECT_EQ(message(), DiagnosticsController::kExportFailed);
    EXPECT_TRUE(find<QPushButton>(screen, "exportButton")->isEnabled());
    EXPECT_FALSE(QDir(scratchPath("appdata/ZelkVPN")).exists());
    snap("diagnostics_no_powershell");
}

TEST_F(DiagnosticsScreenTest, HangingPowerShellIsEndedAndLeavingDropsTheResult) {
    test::StubPowerShell stub;
    // "route print" never ends; the others answer at once.
    test::writeScript(QDir(stub.directory()).filePath(QStringLiteral("powershell")),
                      "#!/bin/sh\n"
                      "case \"$5\" in\n"
                      "  'route print') exec sleep 600 ;;\n"
                      "  *) echo \"ran: $5\" ;;\n"
                      "esac\n");
    _diagnosticsOptions.powerShell = {QDir(stub.directory()).filePath(QStringLiteral("powershell")), {}};
    _diagnosticsOptions.commandLimit = 1s;
    ScopedEnv appData("APPDATA", scratchPath("appdata"));
    build();
    DiagnosticsScreen* screen = openDiagnostics();
    click(find<QPushButton>(screen, "runQuickCheckButton"));
    // Both at once, each button busy with its own run.
    click(find<QPushButton>(screen, "exportButton"));
    EXPECT_EQ(find<QPushButton>(screen, "runQuickCheckButton")->text(), "Running...");
    EXPECT_EQ(find<QPushButton>(screen, "exportButton")->text(), "Exporting...");
    snap("diagnostics_running_and_exporting");
    ASSERT_TRUE(spinUntil([&] { return !state(screen).running && !state(screen).exporting; }, 60s));
    const QString output = find<QPlainTextEdit>(screen, "diagnosticsOutput")->toPlainText();
    EXPECT_TRUE(output.contains("ran: Get-NetIPInterface | Format-Table -AutoSize\n\n")) << output.toStdString();
    EXPECT_TRUE(output.contains("(timed out after 1 s)")) << output.toStdString();
    EXPECT_TRUE(output.endsWith("ran: netsh advfirewall firewall show rule name=\"ZelkVPN - *\"")) << output.toStdString();

    // Leaving while a check runs: the check ends on its own and changes nothing.
    click(find<QPushButton>(screen, "runQuickCheckButton"));
    const QPointer<DiagnosticsScreen> gone(screen);
    back();
    ASSERT_TRUE(spinUntil([&] { return gone.isNull(); }));
    test::spinFor(1500ms);
    EXPECT_EQ(_h->nav->depth(), 1);
}

TEST_F(DiagnosticsScreenTest, DnsLeakTestOpensTheHttpsPageEachTime) {
    BrowserStandIn browser;
    const QUrl page(QStringLiteral("https://localhost:9/dns-leak-test"));
    _h->context.endpoints.dnsLeakTest = page;
    build();
    DiagnosticsScreen* screen = openDiagnostics();
    auto* button = find<QPushButton>(screen, "dnsLeakTestButton");
    click(button);
    click(button);
    EXPECT_EQ(browser.opened, (QList<QUrl>{page, page}));
    EXPECT_TRUE(button->isEnabled());

    // Only an https page is opened.
    _h->context.endpoints.dnsLeakTest = QUrl(QStringLiteral("http://localhost:9/dns-leak-test"));
    click(button);
    _h->context.endpoints.dnsLeakTest = QUrl(QStringLiteral("file:///etc/passwd"));
    click(button);
    EXPECT_EQ(browser.opened.size(), 2);

    // Without a setting: the build's page, on this machine a loopback address.
    _h->context.endpoints.dnsLeakTest = QUrl();
    click(button);
    ASSERT_EQ(browser.opened.size(), 3);
    EXPECT_EQ(browser.opened.last().scheme(), "https");
    EXPECT_EQ(browser.opened.last().host(), "localhost");
}

}  // namespace
}  // namespace zelk::app

#include "diagnostics_screen_test.moc"
