#pragma once
// The logs screen's Changelog tab: every release of the app's release notes, newest first,
// separated by thin dividers: "Version " and the version, its date, and a bullet line per note.

#include <QScrollArea>

namespace zelk::app {

class ChangelogView : public QScrollArea {
    Q_OBJECT
public:
    explicit ChangelogView(QWidget* parent = nullptr);
};

}  // namespace zelk::app
