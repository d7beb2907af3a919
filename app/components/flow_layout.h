#pragma once
// A layout that places its items in rows and starts a new row when the next item does not fit,
// as a wrapping row of buttons or chips does.

#include <QLayout>
#include <QList>

namespace zelk::app::ui {

class FlowLayout : public QLayout {
public:
    // `spacing` between items of a row, `runSpacing` between rows; rows are aligned by `rowAlignment`
    // (left, centre or right).
    FlowLayout(int spacing, int runSpacing, Qt::Alignment rowAlignment = Qt::AlignLeft, QWidget* parent = nullptr);
    ~FlowLayout() override;

    void addItem(QLayoutItem* item) override;
    int count() const override { return int(_items.size()); }
    QLayoutItem* itemAt(int index) const override { return _items.value(index); }
    QLayoutItem* takeAt(int index) override;
    Qt::Orientations expandingDirections() const override { return {}; }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return _arrange(QRect(0, 0, width, 0), false); }
    QSize sizeHint() const override;
    QSize minimumSize() const override;
    void setGeometry(const QRect& rect) override;

private:
    int _arrange(const QRect& rect, bool apply) const;

    QList<QLayoutItem*> _items;
    int _spacing;
    int _runSpacing;
    Qt::Alignment _rowAlignment;
};

}  // namespace zelk::app::ui
