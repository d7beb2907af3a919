#pragma once
// The frosted dialog: title, content and a row of actions in the frosted frame, shown in the
// window's overlay above a dimming barrier and awaited through its route's `closed` signal
// (nothing runs a nested event loop).

#include <QCoro/QCoroTask>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QVariant>
#include <QWidget>

class QLabel;
class QVariantAnimation;
class QPushButton;
class QHBoxLayout;
class QVBoxLayout;

namespace zelk::app::ui {

class OverlayEntry;

// 24 pixels from the window's edges, corners of radius 18, 18 pixels of inner space; the title
// in white, 16 pixels, semi-bold; 12 pixels below it the content in white at 70 %; when there are
// actions, 16 pixels below the content a row of them aligned to the end. A dialog with a maximum
// width stays within it; one that expands horizontally takes the width the window leaves. In a
// window narrower than the full 420 pixels the distance to the edges and the inner space shrink
// with it, so the content keeps its room.
class FrostedDialog : public QWidget {
    Q_OBJECT
public:
    static constexpr int kInset = 24;
    static constexpr int kPadding = 18;
    static constexpr int kPaddingNarrowest = 14;
    static constexpr int kMinWidth = 280;
    // The distance from the window's edges and the inner space in a window `windowWidth` wide.
    static int insetFor(int windowWidth);
    static int paddingFor(int windowWidth);
    // How soon after the window beneath repaints the blurred backdrop follows it.
    static constexpr int kBackdropRefreshMs = 200;

    FrostedDialog(const QString& title, QWidget* content, QWidget* parent = nullptr);
    // A dialog whose content is a message, set as plain text and wrapped.
    static FrostedDialog* withMessage(const QString& title, const QString& message);

    // A text button that closes the dialog with `result`.
    QPushButton* addAction(const QString& text, QVariant result = {});
    // A button of the caller's, placed in the action row; it decides itself what it does.
    void addActionButton(QPushButton* button);
    // A control at the end of the title row (a close button).
    void setTitleAction(QWidget* action);
    bool hasActions() const;

    QString title() const;
    QWidget* content() const { return _content; }
    // The inner space on every side.
    void setPadding(int padding);

    // Takes a new picture of what lies behind the dialog (dimmed by the barrier) and blurs it.
    // The picture follows the window beneath while the dialog is open.
    void refreshBackdrop();
    const QImage& backdrop() const { return _backdrop; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

signals:
    void finished(const QVariant& result);

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void _backdropMayHaveChanged();

    QLabel* _title;
    QHBoxLayout* _titleRow;
    QWidget* _content;
    QWidget* _actions;
    QHBoxLayout* _actionRow;
    QImage _backdrop;
    QVariantAnimation* _backdropPause;
};

// One open dialog. It closes once; `closed` carries the result (a null variant when the dialog
// went away without one: a barrier tap, or the window closing).
class DialogRoute : public QObject {
    Q_OBJECT
public:
    // Shows `dialog` above everything in the overlay of `context`'s window. A tap outside it
    // closes it when `barrierDismissible`.
    static DialogRoute* open(QWidget* context, FrostedDialog* dialog, bool barrierDismissible);
    // The open dialog on top of the overlay of `context`'s window, or null when the top entry is
    // no dialog (a menu) or nothing is open.
    static DialogRoute* topmost(QWidget* context);
    ~DialogRoute() override;

    FrostedDialog* dialog() const { return _dialog; }
    bool isOpen() const { return !_closed; }
    void close(const QVariant& result = {});
    // The result once the dialog has closed (at once when it already has).
    QCoro::Task<QVariant> result();

signals:
    void closed(const QVariant& result);

private:
    DialogRoute(QObject* parent) : QObject(parent) {}

    QPointer<FrostedDialog> _dialog;
    QPointer<OverlayEntry> _entry;
    bool _closed = false;
    QVariant _result;
};

}  // namespace zelk::app::ui
