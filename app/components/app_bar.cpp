#include "app/components/app_bar.h"

#include <QLabel>
#include <QPainter>

#include "app/components/icons.h"
#include "app/components/page_navigator.h"
#include "app/components/theme.h"

namespace zelk::app::ui {

AppBar::AppBar(const QString& title, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("appBar"));
    setFixedHeight(theme::kAppBarHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _title = makeLabel(title, theme::kAppBarTitle, this);
    _title->setObjectName(QStringLiteral("appBarTitle"));
    _title->setAlignment(Qt::AlignCenter);
}

QString AppBar::title() const { return _title->text(); }

QSize AppBar::sizeHint() const { return {360, theme::kAppBarHeight}; }

void AppBar::setLeading(QWidget* leading) {
    delete _leading;
    _leading = leading;
    leading->setParent(this);
    leading->show();
    _place();
}

IconButton* AppBar::addBackButton() {
    auto* back = new IconButton(icons::kArrowBack, QStringLiteral("Back"));
    back->setObjectName(QStringLiteral("backButton"));
    connect(back, &IconButton::clicked, this, [this] {
        QWidget* page = this;
        PageNavigator* nav = PageNavigator::of(this);
        while (page && page->parentWidget() != nav) page = page->parentWidget();
        if (nav && page) nav->popPage(page);
    });
    setLeading(back);
    return back;
}

void AppBar::addAction(QWidget* action) {
    action->setParent(this);
    action->show();
    _actions.append(action);
    _place();
}

void AppBar::resizeEvent(QResizeEvent*) { _place(); }

void AppBar::_place() {
    const int h = height();
    int left = 4;
    if (_leading) {
        _leading->move(left, (h - _leading->height()) / 2);
        left += _leading->width();
    }
    int right = width() - 4;
    for (auto it = _actions.rbegin(); it != _actions.rend(); ++it) {
        right -= (*it)->width();
        (*it)->move(right, (h - (*it)->height()) / 2);
    }
    // Centred in the whole bar when it fits between the two ends, else between them.
    const int want = _title->sizeHint().width();
    const int room = std::max(0, right - left - 16);
    const int w = std::min(want, room);
    int x = (width() - w) / 2;
    x = std::clamp(x, left + 8, std::max(left + 8, right - 8 - w));
    _title->setGeometry(x, 0, w, h);
}

void AppBar::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), theme::kBackground);
}

}  // namespace zelk::app::ui
