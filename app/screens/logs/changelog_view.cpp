#include "app/screens/logs/changelog_view.h"

#include <QLabel>
#include <QVBoxLayout>

#include "app/components/page_layout.h"
#include "app/components/theme.h"
#include "app/data/changelog.h"

namespace zelk::app {

ChangelogView::ChangelogView(QWidget* parent) : QScrollArea(parent) {
    setObjectName(QStringLiteral("changelog"));
    setFrameShape(QFrame::NoFrame);
    setWidgetResizable(true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(ui::pageMargins(4, 16));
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
            QLabel* bullet = ui::makeLabel(QStringLiteral("• ") + note, ui::theme::kBodyMedium);
            bullet->setObjectName(QStringLiteral("changelogLine"));
            bullet->setWordWrap(true);
            lines->addWidget(bullet);
        }
        column->addWidget(release);
    }
    column->addStretch(1);
    setWidget(content);
}

}  // namespace zelk::app
