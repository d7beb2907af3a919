#pragma once
// What the widget tests share: the offscreen application with fixed fonts and the app's theme,
// a stepped animation clock, screenshots for review, and lookups by objectName.

#include <chrono>
#include <functional>
#include <ostream>

#include <QList>
#include <QString>
#include <QWidget>

// Readable QStrings in test failures.
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }

namespace zelk::app::test {

// Builds the QApplication the widget tests run in: offscreen, the theme applied, the text and
// colour-emoji fonts loaded from this machine's font packages (a missing one fails the run).
// Called by the widget tests' main before any test.
void startWidgetApplication(int& argc, char** argv);

// Time of every QVariantAnimation and PacedTicker in the program. Animations move only when a test moves this
// clock, so nothing waits on wall time and a screenshot catches an animation exactly where the
// test put it.
class AnimationClock {
public:
    static AnimationClock& instance();

    // Moves animation time forward by d in frames of 16 ms, letting the event loop run between
    // frames.
    void advance(std::chrono::milliseconds d);
    qint64 now() const;
    // Some animation is running: in the product, an animation timer would wake the app.
    bool running() const;
};

// Shows `w` (at its size, or `size` when given), lets pending layout and paint happen, and saves
// its picture as <build>/artifacts/screens/<name>.png. Gives the path.
QString shot(QWidget* w, const QString& name);

// The only descendant of `root` of type T named `name`; fails the test when there is none or
// more than one.
template <class T = QWidget>
T* find(QWidget* root, const QString& name) {
    const QList<T*> all = root->findChildren<T*>(name);
    if (all.size() != 1) {
        ADD_FAILURE() << all.size() << " widgets named " << name.toStdString();
        return nullptr;
    }
    return all.first();
}

// A descendant named `name` that is shown, or null.
QWidget* findVisible(QWidget* root, const QString& name);

// The one shown widget of that name, as T (closed dialogs linger until the event loop deletes
// them); fails the test when there is none.
template <class T>
T* shown(QWidget* root, const char* name) {
    auto* w = qobject_cast<T*>(findVisible(root, QString::fromLatin1(name)));
    EXPECT_TRUE(w) << name;
    return w;
}

// Lets queued events run (no waiting on time).
void settle();

// A left click at `pos` (the widget's centre by default).
void click(QWidget* w, QPoint pos = QPoint(-1, -1));

}  // namespace zelk::app::test
