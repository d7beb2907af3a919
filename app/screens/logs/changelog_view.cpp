#include "app/screens/logs/changelog_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/components/page_layout.h"
#include "app/components/theme.h"
#include "app/data/changelog.h"

namespace zelk::app {
namespace {

// The width the bullets take before the text of their lines.
constexpr int kBulletColumn = 14;

}  // namespace

ChangelogView::ChangelogView(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("changelog"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(ui::pageMargins(4, 16));
    ui::followPageWidth(viewport(), column);
    column->setSpacing(0);
    bool first = true;
    for (const ChangelogEntry& entry : changelogEntries()) {
        if (!first) {
            auto* divider = new QWidget;
            divider->setFixedHeight(1);
            divider->setAutoFillBackground(true);
            QPalette p = divider->palette();
            p.setColor(QPalette::Window, ui::theme::kHairline);
            divider->setPalette(p);
            column->addWidget(divider);
        }
        first = false;
        auto* release = new QWidget;
        release->setObjectName(QStringLiteral("changelogEntry"));
        auto* lines = new QVBoxLayout(release);
        lines->setContentsMargins(0, 12, 0, 12);
        lines->setSpacing(4);
        QLabel* version = ui::makeLabel(QStringLiteral("Version ") + entry.version,
                                        ui::TextStyle{18, QFont::DemiBold, ui::theme::kOnBackground});
        version->setObjectName(QStringLiteral("changelogVersion"));
        lines->addWidget(version);
        QLabel* date = ui::makeLabel(entry.date, ui::theme::kBodySmall);
        date->setObjectName(QStringLiteral("changelogDate"));
        lines->addWidget(date);
        lines->addSpacing(4);
        for (const QString& note : entry.lines) {
            // The bullet in a column of its own: a line that wraps goes on under its first word,
            // not under the bullet.
            auto* row = new QHBoxLayout;
            row->setSpacing(0);
            QLabel* bullet = ui::makeLabel(QStringLiteral("•"), ui::theme::kBodyMedium);
            bullet->setObjectName(QStringLiteral("changelogBullet"));
            bullet->setFixedWidth(kBulletColumn);
            bullet->setAlignment(Qt::AlignLeft | Qt::AlignTop);
            row->addWidget(bullet, 0, Qt::AlignTop);
            QLabel* text = ui::makeLabel(note, ui::theme::kBodyMedium);
            text->setObjectName(QStringLiteral("changelogLine"));
            text->setWordWrap(true);
            row->addWidget(text, 1);
            lines->addLayout(row);
        }
        column->addWidget(release);
    }
    column->addStretch(1);
    setWidget(content);
}

}  // namespace zelk::app
