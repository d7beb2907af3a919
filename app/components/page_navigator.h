#pragma once
// The stack of full pages of the app's window: the home page at the bottom, screens pushed over
// it. A push is awaited until that page is popped and gives the value it was popped with.

#include <QCoro/QCoroTask>
#include <QList>
#include <QStackedWidget>
#include <QVariant>

namespace zelk::app::ui {

class PageNavigator : public QStackedWidget {
    Q_OBJECT
public:
    explicit PageNavigator(QWidget* parent = nullptr);

    // The navigator `w` lies in, or null.
    static PageNavigator* of(QWidget* w);

    void setHome(QWidget* page);
    // Shows `page` over the others and waits until it is popped; its value, or a null variant
    // when the page went away without one (the navigator closing).
    QCoro::Task<QVariant> push(QWidget* page);
    // Pops the top page (never the home page) with `result`; the page is deleted later.
    void pop(const QVariant& result = {});
    // Pops `page` and every page above it.
    void popPage(QWidget* page, const QVariant& result = {});

    int depth() const { return count(); }
    QWidget* top() const { return widget(count() - 1); }

signals:
    void pushed(QWidget* page);
    void popped(QWidget* page, const QVariant& result);
};

}  // namespace zelk::app::ui
