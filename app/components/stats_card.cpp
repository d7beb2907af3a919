#include "app/components/stats_card.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "app/components/elided_label.h"
#include "app/components/icons.h"
#include "app/components/stats_format.h"
#include "app/components/theme.h"

namespace zelk::app::ui {
namespace {

const TextStyle kFigure = theme::kBodyLarge.weighted(QFont::DemiBold);

// A hairline in the middle of 32 pixels of height.
class Divider final : public QWidget {
public:
    Divider() { setFixedHeight(32); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.fillRect(QRect(0, height() / 2, width(), 1), theme::kHairlineQuiet);
    }
};

QLabel* figure(const TextStyle& style, const QString& name) {
    QLabel* l = makeLabel(QString(), style);
    l->setObjectName(name);
    // Digits of equal width keep the figures from jittering as they count.
    QFont f = l->font();
    f.setStyleHint(QFont::SansSerif);
    l->setFont(f);
    return l;
}

}  // namespace

StatsCard::StatsCard(QWidget* parent) : FrostedCard(18, QMargins(24, 24, 24, 24), parent) {
    setObjectName(QStringLiteral("statsCard"));
    auto* column = static_cast<QVBoxLayout*>(layout());

    auto* session = new QWidget(this);
    auto* sessionRow = new QHBoxLayout(session);
    sessionRow->setContentsMargins(0, 0, 0, 0);
    auto* sessionLabel = new ElidedLabel(QStringLiteral("Session"), theme::kBodyMedium, session);
    sessionRow->addWidget(sessionLabel, 1);
    _duration = figure(kFigure, QStringLiteral("sessionTime"));
    sessionRow->addWidget(_duration);
    column->addWidget(session);

    column->addWidget(new Divider);
    column->addWidget(
        _row(icons::kArrowUpward, QStringLiteral("Upload"), _uploadRate, _bytesSent, QStringLiteral("upload")));
    column->addSpacing(16);
    column->addWidget(
        _row(icons::kArrowDownward, QStringLiteral("Download"), _downloadRate, _bytesReceived, QStringLiteral("download")));
    setValues(0, 0, {}, 0, 0);
}

QWidget* StatsCard::_row(char16_t arrow, const QString& name, QLabel*& rate, QLabel*& total, const QString& key) {
    auto* row = new QWidget(this);
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);
    h->addWidget(new IconView(arrow, 16, theme::kIconQuiet));
    h->addSpacing(8);
    h->addWidget(makeLabel(name, theme::kBodyMedium));
    h->addSpacing(8);
    rate = figure(theme::kBodySmall, key + QStringLiteral("Rate"));
    h->addWidget(rate);
    h->addStretch(1);
    total = figure(kFigure, key + QStringLiteral("Total"));
    h->addWidget(total);
    return row;
}

void StatsCard::setValues(int64_t bytesSent, int64_t bytesReceived, std::chrono::microseconds duration, int64_t uploadRate,
                          int64_t downloadRate) {
    _duration->setText(formatDuration(duration));
    _uploadRate->setText(formatRate(uploadRate));
    _bytesSent->setText(formatBytes(bytesSent));
    _downloadRate->setText(formatRate(downloadRate));
    _bytesReceived->setText(formatBytes(bytesReceived));
}

}  // namespace zelk::app::ui
