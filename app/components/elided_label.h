#pragma once
// A one-line label that cuts its plain text with an ellipsis when it does not fit. Disabled, it
// shows in the theme's disabled text colour.

#include <QWidget>

#include "app/components/theme.h"

namespace zelk::app::ui {

class ElidedLabel : public QWidget {
    Q_OBJECT
public:
    ElidedLabel(const QString& text, const TextStyle& style, QWidget* parent = nullptr);

    QString text() const { return _text; }
    void setText(const QString& text);
    void setColor(const QColor& color);
    void setAlignment(Qt::Alignment a);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _text;
    QColor _color;
    Qt::Alignment _alignment = Qt::AlignLeft | Qt::AlignVCenter;
};

}  // namespace zelk::app::ui
