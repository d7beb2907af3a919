#pragma once
// The application-wide message bar: one bar across the bottom of the app's root, above the pages
// and below dialogs and menus. Messages queue; each shows until its time is up, its action is
// used or a screen hides it. Its text can be selected; a message with a word longer than a line
// (a file's path) is cut in the middle on one line, whole in its tooltip and in a copy.

#include <chrono>
#include <functional>
#include <optional>

#include <QColor>
#include <QList>
#include <QTimer>
#include <QWidget>

class QLabel;
class QPushButton;

namespace zelk::app::ui {

struct SnackbarMessage {
    QString text;
    // The theme's default when absent.
    std::optional<QColor> background;
    // A text button at the end of the bar; using it hides the message.
    QString actionLabel;
    std::function<void()> onAction;
    // How long the message shows; zero keeps it until it is hidden.
    std::optional<std::chrono::milliseconds> duration;
};

class SnackbarHost : public QWidget {
    Q_OBJECT
public:
    // The toolkit's usual display time.
    static constexpr std::chrono::milliseconds kDefaultDuration{4000};

    // The bar of the app's root that `context` belongs to; made at first use.
    static SnackbarHost* of(QWidget* context);

    void showMessage(SnackbarMessage message);
    // A failure: the message on red.
    void showFailure(const QString& text);
    // Hides the message on screen; the next queued one follows.
    void hideCurrent();
    // Drops the queued messages (not the one on screen).
    void clearQueue();
    // What the screens do before a message of their own: hide the current one, drop the queue, show.
    void replaceWith(SnackbarMessage message);
    // While held (a cover over the app's pages: the start gate, a mandatory update) no message
    // shows; they queue, the one on screen included, and follow once the hold ends.
    void setHeld(bool held);
    bool isHeld() const { return _held; }

    bool isShowing() const { return _current.has_value(); }
    QString currentText() const;
    int queued() const { return int(_queue.size()); }

    // Display time of messages that name none; tests shorten it.
    static void setDefaultDuration(std::chrono::milliseconds d);

signals:
    void messageShown(const QString& text);
    void messageHidden(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void paintEvent(QPaintEvent*) override;

private:
    explicit SnackbarHost(QWidget* root);
    void _showNext();
    void _place();

    QWidget* _root;
    QLabel* _text;
    QPushButton* _action;
    QTimer _timer;
    std::optional<SnackbarMessage> _current;
    QList<SnackbarMessage> _queue;
    bool _held = false;
};

}  // namespace zelk::app::ui
