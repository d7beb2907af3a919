#pragma once
// The log viewer: filter chips ("All", "Error", "Warning", "Info", "Debug") over a list of log
// entries, each its time, its level badge and its message; a progress ring while loading and
// "No logs available" when the filter leaves nothing. Tapping an entry copies its message.

#include <QList>
#include <QWidget>

#include "app/models/log_entry.h"

class QListView;
class QStackedLayout;

namespace zelk::app::ui {

class ChoiceChip;
class LogListModel;

class LogViewer : public QWidget {
    Q_OBJECT
public:
    explicit LogViewer(QWidget* parent = nullptr);

    void setLogs(const QList<LogEntry>& logs, bool isLoading);

    // The filter chip's label; "All" when the viewer is made.
    QString selectedFilter() const { return _selectedFilter; }
    void selectFilter(const QString& chip);
    // The entries the list shows, in order.
    QList<LogEntry> shownEntries() const;
    QListView* list() const { return _list; }

    static const QStringList& filterLabels();

private:
    void _refresh();
    void _copyLog(const LogEntry& entry);

    QList<LogEntry> _logs;
    bool _isLoading = false;
    QString _selectedFilter = QStringLiteral("All");
    QList<ChoiceChip*> _chips;
    QStackedLayout* _body;
    QWidget* _loading;
    QListView* _list;
    LogListModel* _model;
    QWidget* _empty;
};

}  // namespace zelk::app::ui
