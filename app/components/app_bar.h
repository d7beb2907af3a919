#pragma once
// The bar at the top of a page: the page's background colour without elevation, a leading
// button, a centred title (20 pixels, semi-bold) and actions at the end.

#include <QList>
#include <QWidget>

class QLabel;

namespace zelk::app::ui {

class IconButton;

class AppBar : public QWidget {
    Q_OBJECT
public:
    explicit AppBar(const QString& title = {}, QWidget* parent = nullptr);

    void setLeading(QWidget* leading);
    // A back arrow that pops the page this bar belongs to from its navigator.
    IconButton* addBackButton();
    void addAction(QWidget* action);

    QString title() const;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent*) override;
    void paintEvent(QPaintEvent*) override;

private:
    void _place();

    QLabel* _title;
    QWidget* _leading = nullptr;
    QList<QWidget*> _actions;
};

}  // namespace zelk::app::ui
