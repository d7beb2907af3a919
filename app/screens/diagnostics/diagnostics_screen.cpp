/*
 * Builds the diagnostics page, owns a DiagnosticsController, and redraws the buttons and the
 * output from its state on every changed signal. The buttons start the controller's coroutines in
 * the background or open the leak-test page, and the controller's messages go to the message bar.
 * The output card is a fixed-height stacked widget that switches between a placeholder label and a
 * read-only text view.
 */
#include "app/screens/diagnostics/diagnostics_screen.h"

#include <utility>

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "app/components/flow_layout.h"
#include "app/components/frosted.h"
#include "app/components/page_layout.h"
#include "app/components/snackbar_host.h"
#include "app/components/theme.h"
#include "app/screens/diagnostics/diagnostics_controller.h"
#include "app/services/background.h"

namespace zelk::app {
namespace {

using namespace ui;

constexpr int kOutputHeight = 320;

// Consolas is tried first, then the theme's monospace families. The Monospace style hint is the
// last fallback if none of them is installed.
QFont outputFont() {
    QFont f = TextStyle{12, QFont::Normal, theme::kOnBackground}.font();
    QStringList families{QStringLiteral("Consolas")};
    families += theme::monospaceFamilies();
    f.setFamilies(families);
    f.setStyleHint(QFont::Monospace);
    return f;
}

}  // namespace

DiagnosticsScreen::DiagnosticsScreen(std::shared_ptr<DiagnosticsService> service, const ConnectivitySupervisor& supervisor,
                                     const QUrl& dnsLeakTest, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("diagnosticsScreen"));
    _controller = new DiagnosticsController(std::move(service), supervisor, dnsLeakTest, this);

    QVBoxLayout* list = makeScrollingPage(makePageFrame(this, QStringLiteral("Diagnostics")), 16, 8, 16).column;

    auto* checks = new FrostedCard(16, QMargins(16, 16, 16, 16));
    checks->setObjectName(QStringLiteral("quickCheckCard"));
    auto* checksColumn = static_cast<QVBoxLayout*>(checks->layout());
    checksColumn->setSpacing(8);
    checksColumn->addWidget(makeLabel(QStringLiteral("Quick check"), theme::kTitleMedium.weighted(QFont::DemiBold)));
    QLabel* about = makeLabel(QStringLiteral("Collects routes, DNS, and firewall rule summary."), theme::kBodyMedium);
    about->setWordWrap(true);
    checksColumn->addWidget(about);
    checksColumn->addSpacing(4);
    auto* buttons = new QWidget;
    auto* flow = new FlowLayout(8, 8, Qt::AlignLeft, buttons);
    flow->setContentsMargins(0, 0, 0, 0);
    _run = makeButton(QStringLiteral("Run quick check"), ButtonVariant::raised);
    _run->setObjectName(QStringLiteral("runQuickCheckButton"));
    _export = makeButton(QStringLiteral("Export diagnostics"), ButtonVariant::outlined);
    _export->setObjectName(QStringLiteral("exportButton"));
    _leakTest = makeButton(QStringLiteral("Open DNS leak test"), ButtonVariant::outlined);
    _leakTest->setObjectName(QStringLiteral("dnsLeakTestButton"));
    for (QPushButton* b : {_run, _export, _leakTest}) flow->addWidget(b);
    checksColumn->addWidget(buttons);
    list->addWidget(checks);

    auto* results = new FrostedCard(16, QMargins(16, 12, 16, 12));
    results->setObjectName(QStringLiteral("outputCard"));
    _box = new QStackedWidget;
    // The fixed height keeps the card from growing with long output; the text view scrolls inside
    // it instead.
    _box->setFixedHeight(kOutputHeight);
    // In the box's own font, as the output that replaces it.
    _placeholder = makeLabel(QStringLiteral("No diagnostics yet."), theme::kBodyMedium);
    _placeholder->setFont(outputFont());
    _placeholder->setObjectName(QStringLiteral("diagnosticsPlaceholder"));
    _placeholder->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    _box->addWidget(_placeholder);
    _output = new QPlainTextEdit;
    _output->setObjectName(QStringLiteral("diagnosticsOutput"));
    _output->setReadOnly(true);
    _output->setFrameShape(QFrame::NoFrame);
    _output->setFont(outputFont());
    // Command output is made of tables: lines keep their columns and the box scrolls sideways.
    _output->setLineWrapMode(QPlainTextEdit::NoWrap);
    _output->document()->setDocumentMargin(0);
    // A transparent Base colour and no viewport background fill let the frosted card show behind
    // the text.
    QPalette p = _output->palette();
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Text, theme::kTextHigh);
    _output->setPalette(p);
    _output->viewport()->setAutoFillBackground(false);
    _box->addWidget(_output);
    results->layout()->addWidget(_box);
    list->addWidget(results);
    list->addStretch(1);

    DiagnosticsController* c = _controller;
    // Connecting with c as the context object removes these connections when the controller is
    // destroyed.
    connect(_run, &QPushButton::clicked, c,
            [c] { startInBackground(c->runQuickCheck(), QStringLiteral("Quick check failed: ")); });
    connect(_export, &QPushButton::clicked, c,
            [c] { startInBackground(c->exportDiagnostics(), QStringLiteral("Export failed: ")); });
    connect(_leakTest, &QPushButton::clicked, c, &DiagnosticsController::openDnsLeakTest);
    connect(c, &DiagnosticsController::changed, this, &DiagnosticsScreen::_render);
    connect(c, &DiagnosticsController::messageRaised, this, &DiagnosticsScreen::_showMessage);
    // The first draw shows the placeholder, since the output starts empty.
    _render();
}

void DiagnosticsScreen::_render() {
    const DiagnosticsState& s = _controller->state();
    _run->setText(s.running ? QStringLiteral("Running...") : QStringLiteral("Run quick check"));
    _run->setEnabled(!s.running);
    _export->setText(s.exporting ? QStringLiteral("Exporting...") : QStringLiteral("Export diagnostics"));
    _export->setEnabled(!s.exporting);
    // Empty output shows the placeholder. Because a failed check keeps the previous output, the
    // text view stays visible after one check has produced text.
    if (s.output.isEmpty()) {
        _box->setCurrentWidget(_placeholder);
    } else {
        // Compares the text before setting it, so each render for a busy flag does not reset the
        // text, along with its scroll position.
        if (_output->toPlainText() != s.output) _output->setPlainText(s.output);
        _box->setCurrentWidget(_output);
    }
}

void DiagnosticsScreen::_showMessage(const QString& text, MessageKind kind) {
    // Shown in the message bar that SnackbarHost::of finds for this widget.
    SnackbarHost::of(this)->replaceWith({.text = text, .background = theme::messageBackground(kind)});
}

}  // namespace zelk::app
