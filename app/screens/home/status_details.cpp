#include "app/screens/home/status_details.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/components/flow_layout.h"
#include "app/components/frosted.h"
#include "app/components/icons.h"
#include "app/components/indeterminate_bar.h"
#include "app/components/theme.h"
#include "app/models/connection_status.h"

namespace zelk::app {
namespace {

using namespace ui;

bool isChanging(ConnectionPhase p) {
    return p == ConnectionPhase::connecting || p == ConnectionPhase::reconnecting || p == ConnectionPhase::disconnecting;
}

// A label column 70 pixels wide and the value beside it, both from the top.
QWidget* detailRow(const QString& label, QLabel*& value, const QString& name) {
    auto* row = new QWidget;
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    QLabel* l = makeLabel(label, theme::kBodySmall);
    l->setFixedWidth(70);
    h->addWidget(l, 0, Qt::AlignTop);
    value = makeLabel(QString(), theme::kBodySmall.with(theme::kOnBackground));
    value->setObjectName(name);
    value->setWordWrap(true);
    h->addWidget(value, 1, Qt::AlignTop);
    return row;
}

}  // namespace

StatusDetails::StatusDetails(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("statusDetails"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    _header = new QWidget(this);
    _header->setObjectName(QStringLiteral("detailsHeader"));
    _header->setCursor(Qt::PointingHandCursor);
    auto* h = new QHBoxLayout(_header);
    h->setContentsMargins(0, 2, 0, 2);
    h->setSpacing(2);
    h->addStretch(1);
    h->addWidget(makeLabel(QStringLiteral("Details"), theme::kBodySmall.with(theme::kSecondary)));
    _arrow = new IconView(icons::kExpandMore, 18, theme::kSecondary);
    h->addWidget(_arrow);
    h->addStretch(1);
    column->addWidget(_header);

    _card = new FrostedCard(12, QMargins(16, 8, 16, 8), this);
    _card->setObjectName(QStringLiteral("detailsCard"));
    auto* inner = static_cast<QVBoxLayout*>(_card->layout());
    inner->setSpacing(4);
    _progress = new IndeterminateBar(4, theme::kProgress, theme::kProgressTrack);
    _progress->setObjectName(QStringLiteral("detailsProgress"));
    inner->addWidget(_progress);
    _progressGap = new QWidget;
    _progressGap->setFixedHeight(6);  // with the rows' spacing, 10 pixels
    inner->addWidget(_progressGap);
    _stageRow = detailRow(QStringLiteral("Stage"), _stage, QStringLiteral("detailsStage"));
    inner->addWidget(_stageRow);
    _detailRow = detailRow(QStringLiteral("Detail"), _detail, QStringLiteral("detailsDetail"));
    inner->addWidget(_detailRow);
    _errorRow = detailRow(QStringLiteral("Error"), _error, QStringLiteral("detailsError"));
    inner->addWidget(_errorRow);

    _actions = new QWidget;
    auto* flow = new FlowLayout(8, 8, Qt::AlignLeft, _actions);
    flow->setContentsMargins(0, 8, 0, 0);  // 12 pixels above with the rows' spacing
    _retry = makeButton(QStringLiteral("Retry"), ButtonVariant::outlined);
    _retry->setObjectName(QStringLiteral("retryButton"));
    _diagnose = makeButton(QStringLiteral("Diagnose"), ButtonVariant::outlined);
    _diagnose->setObjectName(QStringLiteral("diagnoseButton"));
    _restore = makeButton(QStringLiteral("Restore connectivity"), ButtonVariant::outlined);
    _restore->setObjectName(QStringLiteral("restoreButton"));
    for (QPushButton* b : {_retry, _diagnose, _restore}) flow->addWidget(b);
    inner->addWidget(_actions);
    column->addWidget(_card);

    connect(_retry, &QPushButton::clicked, this, &StatusDetails::retryRequested);
    connect(_diagnose, &QPushButton::clicked, this, &StatusDetails::diagnoseRequested);
    connect(_restore, &QPushButton::clicked, this, &StatusDetails::restoreRequested);
}

bool StatusDetails::shownFor(const ConnectionStatus& status) {
    return status.detail() || status.error() || isChanging(status.phase());
}

void StatusDetails::render(const ConnectionStatus& status, bool expanded, bool busy, bool canRestore) {
    setVisible(shownFor(status));
    const ConnectionPhase phase = status.phase();
    _arrow->setGlyph(expanded ? icons::kExpandLess : icons::kExpandMore);
    _card->setVisible(expanded);
    _progress->setVisible(isChanging(phase));
    _progressGap->setVisible(isChanging(phase));
    // A settled status (blocked, failed, connected, disconnected) has no stage: the stage "none"
    // reads "Connecting...", which is only true while a connect runs.
    _stageRow->setVisible(status.stage() != ConnectionStage::none || phase == ConnectionPhase::connecting ||
                          phase == ConnectionPhase::reconnecting);
    _stage->setText(status.stageText());
    _detailRow->setVisible(status.detail().has_value());
    _detail->setText(status.detail().value_or(QString()));
    _errorRow->setVisible(status.error().has_value());
    _error->setText(status.error().value_or(QString()));
    const bool offerActions = phase == ConnectionPhase::error || phase == ConnectionPhase::reconnecting ||
                              phase == ConnectionPhase::blocked;
    _actions->setVisible(offerActions);
    _retry->setVisible(phase != ConnectionPhase::blocked);
    _retry->setEnabled(!busy);
    _restore->setEnabled(canRestore);
}

void StatusDetails::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton && _header->geometry().contains(event->position().toPoint()))
        emit toggleRequested();
}

}  // namespace zelk::app
