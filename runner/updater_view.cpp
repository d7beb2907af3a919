#include "runner/updater_view.h"

#include <algorithm>

#include <QDebug>
#include <QHBoxLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace zelk::runner {
namespace {

// What a line may grow to before it is dropped unread: an event is a few hundred bytes.
constexpr qsizetype kMaxLine = 64 * 1024;

QLabel* label(const QString& name, int pixelSize, QFont::Weight weight, const QString& colour) {
    auto* l = new QLabel;
    l->setObjectName(name);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    return l;
}

}  // namespace

UpdaterView::UpdaterView(const QStringList& arguments, UpdaterViewOptions options) : _options(options) {
    setObjectName(QStringLiteral("updaterView"));
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(
        QStringLiteral("#updaterView { background: #0B0D12; }"
                       "QProgressBar { background: rgba(255,255,255,38); border: none; border-radius: 3px; }"
                       "QProgressBar::chunk { background: white; border-radius: 3px; }"
                       "QPushButton#closeButton { color: rgba(255,255,255,179); background: transparent; border: none; "
                       "font-size: 20px; }"
                       "QPushButton#closeButton:hover { color: white; }"));

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 16, 16, 28);
    column->setSpacing(10);

    // The top band (where a press moves the window) holds the title; the close box sits in
    // the columns to its right, which reach the view.
    auto* top = new QHBoxLayout;
    auto* title = label(QStringLiteral("title"), 15, QFont::DemiBold, QStringLiteral("white"));
    title->setText(QStringLiteral("ZelkVPN Update"));
    top->addWidget(title, 1);
    _closeButton = new QPushButton(QStringLiteral("\u00D7"));
    _closeButton->setObjectName(QStringLiteral("closeButton"));
    _closeButton->setFixedSize(40, 40);
    _closeButton->setCursor(Qt::PointingHandCursor);
    connect(_closeButton, &QPushButton::clicked, this, [this] { window()->close(); });
    top->addWidget(_closeButton, 0, Qt::AlignTop);
    column->addLayout(top);
    column->addSpacing(24);

    _status = label(QStringLiteral("status"), 22, QFont::DemiBold, QStringLiteral("white"));
    _detail = label(QStringLiteral("detail"), 14, QFont::Normal, QStringLiteral("rgba(255,255,255,179)"));
    _bar = new QProgressBar;
    _bar->setObjectName(QStringLiteral("progress"));
    _bar->setTextVisible(false);
    _bar->setFixedHeight(6);
    _amount = label(QStringLiteral("amount"), 12, QFont::Normal, QStringLiteral("rgba(255,255,255,138)"));
    _error = label(QStringLiteral("error"), 13, QFont::Normal, QStringLiteral("#CF6679"));
    _error->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(_status);
    column->addWidget(_detail);
    column->addSpacing(8);
    column->addWidget(_bar);
    column->addWidget(_amount);
    column->addWidget(_error);
    column->addStretch();
    _error->hide();

    if (arguments.size() >= 2 && arguments.first() == QLatin1String("--updater")) {
        _start(arguments.at(1), arguments.mid(2));
    } else {
        _status->setText(QStringLiteral("No update to install"));
        _detail->setText(QStringLiteral("This window installs updates that ZelkVPN hands to it."));
        _bar->hide();
    }
}

UpdaterView::~UpdaterView() {
    if (_process == nullptr) return;
    _process->disconnect(this);
    if (_process->state() != QProcess::NotRunning) {
        // Deliberately not deleted: destroying a QProcess ends its program.
        _process->setParent(nullptr);
        _process = nullptr;
        return;
    }
    delete _process;
}

void UpdaterView::_start(const QString& program, const QStringList& arguments) {
    _state = State::running;
    _status->setText(QStringLiteral("Starting update"));
    _detail->setText(QStringLiteral("Preparing the updater"));
    _bar->setRange(0, 0);
    // A QProcess, not the launcher: the updater's events are read line by line as they come (readyRead).
    _process = new QProcess;
    _process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    _process->setInputChannelMode(QProcess::ManagedInputChannel);
    connect(_process, &QProcess::readyReadStandardOutput, this, &UpdaterView::_readEvents);
    connect(_process, &QProcess::finished, this, &UpdaterView::_onExit);
    connect(_process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        qWarning().noquote() << "zelk_vpn: the updater did not start: " + _process->errorString();
        _fail(QStringLiteral("The updater could not be started. Please reinstall ZelkVPN if this keeps happening."));
    });
    _process->start(program, arguments);
    _process->closeWriteChannel();
}

void UpdaterView::_readEvents() {
    _pending += _process->readAllStandardOutput();
    qsizetype end;
    while ((end = _pending.indexOf('\n')) >= 0) {
        const QByteArray line = _pending.left(end);
        _pending.remove(0, end + 1);
        if (const auto event = parseUpdaterEvent(line)) _apply(*event);
    }
    if (_pending.size() > kMaxLine) _pending.clear();
}

void UpdaterView::_apply(const UpdaterEvent& event) {
    if (event.type == QLatin1String("status")) {
        _status->setText(event.status);
        _detail->setText(event.detail);
        // The updater's own words for the outcome of a rollback; a new copy starts afresh.
        if (event.status == QLatin1String("Update rolled back")) _rollback = Rollback::restored;
        if (event.status == QLatin1String("Rollback incomplete")) _rollback = Rollback::incomplete;
        if (event.detail == QLatin1String("Applying changes")) _rollback = Rollback::none;
        if (event.status != QLatin1String("Downloading update")) {
            _bar->setRange(0, 0);
            _amount->clear();
        }
    } else if (event.type == QLatin1String("progress")) {
        // The step's "Starting download" is over once bytes come in: the detail says how far.
        if (event.total > 0) {
            const int tenths = int(std::clamp<qint64>(event.downloaded * 1000 / event.total, 0, 1000));
            _bar->setRange(0, 1000);
            _bar->setValue(tenths);
            _detail->setText(QStringLiteral("%1% downloaded").arg(tenths / 10));
        } else {
            _bar->setRange(0, 0);
            _detail->setText(QStringLiteral("Downloading"));
        }
        const QString speed = speedText(event.speed);
        _amount->setText(speed.isEmpty()
                             ? progressText(event.downloaded, event.total)
                             : progressText(event.downloaded, event.total) + QStringLiteral("  \u2022  ") + speed);
    } else if (event.type == QLatin1String("error")) {
        _lastError = event.message;
    } else if (event.type == QLatin1String("done")) {
        _sawDone = true;
    }
}

void UpdaterView::_onExit(int exitCode, QProcess::ExitStatus status) {
    _readEvents();
    if (status == QProcess::NormalExit && exitCode == 0) {
        _state = State::succeeded;
        _status->setText(_rollback == Rollback::restored ? QStringLiteral("Previous version restored")
                                                         : QStringLiteral("Update installed"));
        _detail->setText(_sawDone ? QStringLiteral("ZelkVPN is starting again")
                                  : QStringLiteral("The update continues in another window"));
        // A full bar only for an update that went in; a restored version installed nothing.
        if (_rollback == Rollback::restored) {
            _bar->hide();
        } else {
            _bar->setRange(0, 1);
            _bar->setValue(1);
        }
        _amount->clear();
        emit finished(true);
        QTimer::singleShot(_options.closeDelay, this, [this] { window()->close(); });
        return;
    }
    if (_lastError) {
        qWarning().noquote() << "zelk_vpn: the updater failed: " + *_lastError;
        _fail(updaterFailureText(*_lastError));
    } else if (status == QProcess::CrashExit) {
        qWarning().noquote() << "zelk_vpn: the updater crashed";
        _fail(QStringLiteral("The updater stopped unexpectedly. Try again later."));
    } else {
        qWarning().noquote() << QStringLiteral("zelk_vpn: the updater ended with exit code %1").arg(exitCode);
        _fail(QStringLiteral("The updater stopped before the update was complete. Try again later."));
    }
}

void UpdaterView::_fail(const QString& reason) {
    if (_state == State::failed) return;
    _state = State::failed;
    _status->setText(QStringLiteral("Update failed"));
    switch (_rollback) {
    case Rollback::restored:
        _detail->setText(QStringLiteral("The previous version was restored. You can close this window."));
        break;
    case Rollback::incomplete:
        _detail->setText(
            QStringLiteral("Some files could not be put back yet: ZelkVPN restores them when it "
                           "starts again. You can close this window."));
        break;
    case Rollback::none: _detail->setText(QStringLiteral("The update did not complete. You can close this window.")); break;
    }
    _bar->hide();
    _amount->clear();
    _error->setText(reason);
    _error->show();
    emit finished(false);
}

}  // namespace zelk::runner
