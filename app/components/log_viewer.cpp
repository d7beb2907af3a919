#include "app/components/log_viewer.h"

#include <cmath>

#include <QAbstractListModel>
#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStackedLayout>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QVBoxLayout>

#include "app/components/choice_chip.h"
#include "app/components/flow_layout.h"
#include "app/components/page_layout.h"
#include "app/components/snackbar_host.h"
#include "app/components/spinner.h"
#include "app/components/theme.h"

namespace zelk::app::ui {

class LogListModel final : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    void setEntries(QList<LogEntry> entries) {
        beginResetModel();
        _entries = std::move(entries);
        endResetModel();
    }
    const QList<LogEntry>& entries() const { return _entries; }
    const LogEntry& at(int row) const { return _entries.at(row); }

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(_entries.size()); }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= _entries.size()) return {};
        if (role == Qt::DisplayRole || role == Qt::AccessibleTextRole) return _entries.at(index.row()).message;
        return {};
    }

private:
    QList<LogEntry> _entries;
};

namespace {

// Rows span the page; their text keeps the page margin (pageMarginFor the row's width).
constexpr int kPadY = 10;
constexpr int kRowHeight = 20;
constexpr int kGap = 6;

QFont timeFont() { return TextStyle{12, QFont::Normal, theme::kOnBackground}.font(); }

QFont badgeFont() { return TextStyle{10, QFont::Bold, theme::kOnBackground}.font(); }

QFont messageFont() {
    QFont f = TextStyle{13, QFont::Normal, theme::kOnBackground}.font();
    QStringList families{QStringLiteral("monospace")};
    families += theme::monospaceFamilies();
    f.setFamilies(families);
    f.setStyleHint(QFont::Monospace);
    return f;
}

// The theme is dark: the light shades of red and orange, a lighter grey for debug.
QColor levelColor(LogLevel level) {
    switch (level) {
    case LogLevel::error: return theme::kLogError;
    case LogLevel::warning: return theme::kLogWarning;
    case LogLevel::info: return theme::kPrimary;
    case LogLevel::debug: return theme::kLogDebug;
    case LogLevel::trace: return theme::kLogTrace;
    }
    return theme::kPrimary;
}

// Lays `text` out in lines of `width`, at word boundaries, breaking inside a word only when it
// does not fit on a line of its own (log lines carry long addresses and paths). Gives the height.
int layOut(QTextLayout& layout, int width) {
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    qreal height = 0;
    while (true) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        line.setLineWidth(std::max(1, width));
        line.setPosition(QPointF(0, height));
        height += line.height();
    }
    layout.endLayout();
    return int(std::ceil(height));
}

int wrappedHeight(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    return layOut(layout, width);
}

class LogDelegate final : public QStyledItemDelegate {
public:
    LogDelegate(LogListModel* model, QListView* view) : QStyledItemDelegate(view), _model(model), _view(view) {}

    QSize sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const override {
        const int width = _view->viewport()->width();
        const int text = wrappedHeight(_model->at(index.row()).message, messageFont(), width - 2 * pageMarginFor(width));
        return {width, kPadY + kRowHeight + kGap + text + kPadY + 1};
    }

    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const LogEntry& e = _model->at(index.row());
        const QRect r = option.rect;
        const int padX = pageMarginFor(r.width());
        p->save();
        p->setRenderHint(QPainter::Antialiasing);
        if (option.state & QStyle::State_MouseOver) p->fillRect(r, theme::kInkRowHover);
        const QString time = formatLogTime(e.timestamp);
        p->setFont(timeFont());
        p->setPen(theme::kTextHint);
        const int timeWidth = QFontMetrics(timeFont()).horizontalAdvance(time);
        p->drawText(QRect(r.left() + padX, r.top() + kPadY, timeWidth, kRowHeight), Qt::AlignLeft | Qt::AlignVCenter, time);

        const QString badge = levelName(e.level).toUpper();
        const QColor color = levelColor(e.level);
        p->setFont(badgeFont());
        const int badgeWidth = QFontMetrics(badgeFont()).horizontalAdvance(badge) + 12;
        const QRectF box(r.left() + padX + timeWidth + 10 + 0.5, r.top() + kPadY + 2.5, badgeWidth, kRowHeight - 5);
        p->setPen(QPen(color, 1));
        p->setBrush(Qt::NoBrush);
        p->drawRoundedRect(box, 4, 4);
        p->drawText(box, Qt::AlignCenter, badge);

        p->setPen(theme::kTextHigh);
        QTextLayout text(e.message, messageFont());
        layOut(text, r.width() - 2 * padX);
        text.draw(p, QPointF(r.left() + padX, r.top() + kPadY + kRowHeight + kGap));
        p->fillRect(QRect(r.left(), r.bottom(), r.width(), 1), theme::kHairline);
        p->restore();
    }

private:
    LogListModel* _model;
    QListView* _view;
};

}  // namespace

const QStringList& LogViewer::filterLabels() {
    static const QStringList labels{QStringLiteral("All"), QStringLiteral("Error"), QStringLiteral("Warning"),
                                    QStringLiteral("Info"), QStringLiteral("Debug")};
    return labels;
}

LogViewer::LogViewer(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("logViewer"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("logFilters"));
    auto* flow = new FlowLayout(8, 8, Qt::AlignLeft, header);
    flow->setContentsMargins(pageMargins(4, 4));
    followPageWidth(header, flow);
    QLabel* filter = makeLabel(QStringLiteral("Filter:"), theme::kBodyMedium);
    filter->setFixedHeight(30);
    flow->addWidget(filter);
    for (const QString& label : filterLabels()) {
        auto* chip = new ChoiceChip(label, true);
        chip->setObjectName(QStringLiteral("filter") + label);
        connect(chip, &ChoiceChip::clicked, this, [this, label] { selectFilter(label); });
        _chips.append(chip);
        flow->addWidget(chip);
    }
    column->addWidget(header);

    _body = new QStackedLayout;
    _loading = new QWidget;
    auto* centre = new QVBoxLayout(_loading);
    auto* spinner = new Spinner(36, 3.5, theme::kPrimary);
    spinner->setObjectName(QStringLiteral("logsLoading"));
    centre->addWidget(spinner, 0, Qt::AlignCenter);
    _body->addWidget(_loading);

    _list = new QListView;
    _list->setObjectName(QStringLiteral("logList"));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setUniformItemSizes(false);
    _list->setResizeMode(QListView::Adjust);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _list->setMouseTracking(true);
    _list->viewport()->setCursor(Qt::PointingHandCursor);
    QPalette transparent = _list->palette();
    transparent.setColor(QPalette::Base, Qt::transparent);
    _list->setPalette(transparent);
    _model = new LogListModel(_list);
    _list->setModel(_model);
    _list->setItemDelegate(new LogDelegate(_model, _list));
    connect(_list, &QListView::clicked, this, [this](const QModelIndex& index) {
        if (index.isValid()) _copyLog(_model->at(index.row()));
    });
    _body->addWidget(_list);

    _empty = new QWidget;
    auto* emptyColumn = new QVBoxLayout(_empty);
    QLabel* none = makeLabel(QStringLiteral("No logs available"), theme::kBodyMedium);
    none->setObjectName(QStringLiteral("noLogs"));
    emptyColumn->addWidget(none, 0, Qt::AlignCenter);
    _body->addWidget(_empty);
    column->addLayout(_body, 1);
    _refresh();
}

void LogViewer::setLogs(const QList<LogEntry>& logs, bool isLoading) {
    _logs = logs;
    _isLoading = isLoading;
    _refresh();
}

void LogViewer::selectFilter(const QString& chip) {
    if (chip == _selectedFilter) return;
    _selectedFilter = chip;
    _refresh();
}

QList<LogEntry> LogViewer::shownEntries() const { return _model->entries(); }

void LogViewer::_refresh() {
    for (ChoiceChip* chip : _chips) chip->setSelected(chip->text() == _selectedFilter);
    const QList<LogEntry> shown = filterLogs(_logs, _selectedFilter);
    if (shown.size() != _model->entries().size() ||
        !std::equal(shown.begin(), shown.end(), _model->entries().begin(), [](const LogEntry& a, const LogEntry& b) {
            return a.message == b.message && a.level == b.level && a.timestamp == b.timestamp;
        })) {
        _model->setEntries(shown);
    }
    _body->setCurrentWidget(_isLoading ? _loading : shown.isEmpty() ? _empty : static_cast<QWidget*>(_list));
}

void LogViewer::_copyLog(const LogEntry& entry) {
    QApplication::clipboard()->setText(entry.message);
    SnackbarHost::of(this)->replaceWith({.text = QStringLiteral("Log copied"), .duration = std::chrono::seconds(4)});
}

}  // namespace zelk::app::ui
