#include "app/screens/start/error_screen.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/components/icons.h"
#include "app/components/theme.h"

namespace zelk::app {
namespace {

using namespace ui;

QFont courier(int px) {
    QFont f;
    f.setFamilies(theme::monospaceFamilies());
    f.setStyleHint(QFont::Monospace);
    f.setPixelSize(px);
    return f;
}

}  // namespace

QStringList ErrorScreen::requiredFiles() {
    return {QStringLiteral("zelk_engine.dll"), QStringLiteral("wintun.dll"), QStringLiteral("Qt6Core.dll")};
}

ErrorScreen::ErrorScreen(QString programDir, std::function<void(int)> exitApp, QWidget* parent)
    : QWidget(parent), _programDir(std::move(programDir)), _exit(std::move(exitApp)) {
    setObjectName(QStringLiteral("errorScreen"));
    if (!_exit) _exit = [](int code) { QCoreApplication::exit(code); };
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, theme::kAlertBackground);
    setPalette(p);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    outer->addStretch(1);
    auto* column = new QVBoxLayout;
    column->setSpacing(0);
    outer->addLayout(column);
    outer->addStretch(1);

    column->addWidget(new IconView(icons::kError, 64, theme::kFailure), 0, Qt::AlignHCenter);
    column->addSpacing(16);
    QLabel* title = makeLabel(QStringLiteral("Failed to Initialize VPN Engine"),
                              TextStyle{24, QFont::Bold, theme::kTextOnLight});
    title->setObjectName(QStringLiteral("errorTitle"));
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    column->addWidget(title);
    column->addSpacing(16);
    QLabel* ask = makeLabel(QStringLiteral("Please ensure all DLL files are present:"),
                            TextStyle{16, QFont::Normal, theme::kTextOnLight});
    ask->setAlignment(Qt::AlignCenter);
    ask->setWordWrap(true);
    column->addWidget(ask);
    column->addSpacing(16);
    _rows = new QWidget;
    auto* rows = new QVBoxLayout(_rows);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(4);
    column->addWidget(_rows, 0, Qt::AlignHCenter);
    column->addSpacing(24);
    column->addWidget(
        makeLabel(QStringLiteral("Current directory:"), TextStyle{12, QFont::Normal, theme::kTextOnLightQuiet}), 0,
        Qt::AlignHCenter);
    column->addSpacing(4);
    auto* current = new QLabel;
    current->setObjectName(QStringLiteral("currentDirectory"));
    current->setTextFormat(Qt::PlainText);
    // The folder the rows are checked in (the program's), not the process's working folder,
    // which can be anywhere the program was started from.
    current->setText(QDir::toNativeSeparators(QDir(_programDir).absolutePath()));
    current->setFont(courier(10));
    current->setWordWrap(true);
    current->setAlignment(Qt::AlignCenter);
    current->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QPalette cp = current->palette();
    cp.setColor(QPalette::WindowText, theme::kTextOnLight);
    current->setPalette(cp);
    column->addWidget(current);
    column->addSpacing(24);
    QPushButton* exit = makeButton(QStringLiteral("Exit"), ButtonVariant::raised);
    exit->setObjectName(QStringLiteral("exitButton"));
    setButtonColors(exit, theme::kFailureButton, theme::kOnBackground);
    column->addWidget(exit, 0, Qt::AlignHCenter);
    connect(exit, &QPushButton::clicked, this, [this] { _exit(1); });
    _refreshRows();
}

void ErrorScreen::showEvent(QShowEvent*) { _refreshRows(); }

void ErrorScreen::_refreshRows() {
    // Each showing looks again, so a file put back meanwhile shows as present.
    QLayout* rows = _rows->layout();
    while (QLayoutItem* item = rows->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const QString& name : requiredFiles()) {
        const bool present = QFileInfo(QDir(_programDir).filePath(name)).isFile();
        auto* row = new QWidget;
        row->setObjectName(QStringLiteral("fileRow"));
        row->setProperty("present", present);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(8);
        h->addWidget(
            new IconView(present ? icons::kCheckCircle : icons::kCancel, 20, present ? theme::kSuccess : theme::kFailure));
        QLabel* label = makeLabel(name, TextStyle{14, QFont::Normal, present ? theme::kSuccessText : theme::kFailureText});
        label->setFont(courier(14));
        h->addWidget(label);
        h->addStretch(1);
        rows->addWidget(row);
    }
}

}  // namespace zelk::app
