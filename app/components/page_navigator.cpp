#include "app/components/page_navigator.h"

#include <QCoro/QCoroSignal>
#include <QPointer>

namespace zelk::app::ui {
namespace {

// Tells the one push that made a page how it ended.
class PageRoute : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    bool done = false;
    QVariant result;
    void finish(const QVariant& value) {
        if (done) return;
        done = true;
        result = value;
        emit finished(value);
    }
    ~PageRoute() override { finish({}); }
signals:
    void finished(const QVariant& result);
};

PageRoute* routeOf(QWidget* page) { return page->findChild<PageRoute*>(QString(), Qt::FindDirectChildrenOnly); }

}  // namespace

PageNavigator::PageNavigator(QWidget* parent) : QStackedWidget(parent) { setObjectName(QStringLiteral("navigator")); }

PageNavigator* PageNavigator::of(QWidget* w) {
    for (QWidget* p = w; p; p = p->parentWidget())
        if (auto* nav = qobject_cast<PageNavigator*>(p)) return nav;
    return nullptr;
}

void PageNavigator::setHome(QWidget* page) {
    insertWidget(0, page);
    if (count() == 1) setCurrentWidget(page);
}

QCoro::Task<QVariant> PageNavigator::push(QWidget* page) {
    auto* route = new PageRoute(page);
    addWidget(page);
    setCurrentWidget(page);
    emit pushed(page);
    auto value = co_await qCoro(route, &PageRoute::finished, std::chrono::milliseconds{-1});
    co_return value.value_or(QVariant());
}

void PageNavigator::pop(const QVariant& result) {
    if (count() <= 1) return;
    popPage(top(), result);
}

void PageNavigator::popPage(QWidget* page, const QVariant& result) {
    const int index = indexOf(page);
    if (index <= 0) return;
    while (count() > index) {
        QWidget* leaving = top();
        const QVariant value = leaving == page ? result : QVariant();
        removeWidget(leaving);
        leaving->hide();
        emit popped(leaving, value);
        if (PageRoute* route = routeOf(leaving)) route->finish(value);
        leaving->deleteLater();
    }
    setCurrentIndex(count() - 1);
}

}  // namespace zelk::app::ui

#include "page_navigator.moc"
