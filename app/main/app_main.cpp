#include "app/main/app_main.h"

#include <utility>

#include <QCoreApplication>
#include <QDebug>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/services/background.h"
#include "app/services/engine_ffi_service.h"
#include "app/services/tray_manager.h"

namespace zelk::app {
namespace {

QLabel* label(const QString& text, int pixelSize, QFont::Weight weight, const QString& colour) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignCenter);
    l->setWordWrap(true);
    QFont f = l->font();
    f.setPixelSize(pixelSize);
    f.setWeight(weight);
    l->setFont(f);
    l->setStyleSheet(QStringLiteral("color: %1;").arg(colour));
    return l;
}

// Stands where the start gate and the main screen will be.
QWidget* makeAppPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("appPlaceholder"));
    page->setStyleSheet(QStringLiteral("#appPlaceholder { background: #050608; }"));
    page->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(page);
    QLabel* logo = label(QStringLiteral("ZELK"), 32, QFont::Light, QStringLiteral("white"));
    QFont f = logo->font();
    f.setLetterSpacing(QFont::AbsoluteSpacing, 8);
    logo->setFont(f);
    column->addStretch();
    column->addWidget(logo);
    column->addStretch();
    return page;
}

// Shown instead of the app when the engine library is unusable.
QWidget* makeErrorPage() {
    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("errorApp"));
    page->setStyleSheet(QStringLiteral("#errorApp { background: #FFEBEE; }"));
    page->setAttribute(Qt::WA_StyledBackground);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->addStretch();
    column->addWidget(label(QStringLiteral("Failed to Initialize VPN Engine"), 24, QFont::Bold, QStringLiteral("black")));
    column->addWidget(label(QStringLiteral("Please ensure all DLL files are present:"), 16, QFont::Normal,
                            QStringLiteral("black")));
    column->addWidget(label(QString::fromLatin1(kEngineLibraryFile), 14, QFont::Normal, QStringLiteral("#B71C1C")));
    auto* exit = new QPushButton(QStringLiteral("Exit"));
    exit->setObjectName(QStringLiteral("errorExitButton"));
    exit->setStyleSheet(
        QStringLiteral("QPushButton { background: #D32F2F; color: white; border: none; border-radius: 6px; "
                       "padding: 10px 32px; font-size: 14px; }"));
    exit->setCursor(Qt::PointingHandCursor);
    // Through the runner's loop, so the runner's end of run still ends the core it started.
    QObject::connect(exit, &QPushButton::clicked, [] { QCoreApplication::exit(1); });
    column->addWidget(exit, 0, Qt::AlignHCenter);
    column->addStretch();
    return page;
}

class AppRoot : public QWidget {
public:
    explicit AppRoot(std::shared_ptr<MethodChannel> trayChannel) : _tray(std::move(trayChannel)) {
        setObjectName(QStringLiteral("appRoot"));
        _layout = new QVBoxLayout(this);
        _layout->setContentsMargins(0, 0, 0, 0);
    }

    void setPage(QWidget* page) { _layout->addWidget(page); }

    QCoro::Task<> startApp() {
        QPointer<AppRoot> self(this);
        qDebug() << "Initializing tray...";
        co_await _tray.initialize();
        if (!self) co_return;
        qDebug() << "Tray initialized";
        // Until the main screen fills the tray's callbacks, "Quit" in the tray menu quits.
        _tray.onQuit = [this] { startInBackground(_tray.quitApp(), QStringLiteral("Quit failed: ")); };
        setPage(makeAppPage());
    }

private:
    TrayManager _tray;
    QVBoxLayout* _layout = nullptr;
};

}  // namespace

std::unique_ptr<QWidget> appMain(std::shared_ptr<MethodChannel> trayChannel) {
    qDebug() << "=== ZelkVPN Starting ===";
    qDebug() << "Initializing engine library...";
    return appMain(std::move(trayChannel), EngineFfiService::instance());
}

std::unique_ptr<QWidget> appMain(std::shared_ptr<MethodChannel> trayChannel, const EngineFfiService& engine) {
    auto root = std::make_unique<AppRoot>(std::move(trayChannel));
    if (engine.isLoaded()) {
        qDebug() << "Engine library loaded";
        startInBackground(root->startApp(), QStringLiteral("App start failed: "));
    } else {
        qDebug() << "Engine library unavailable: showing the error screen, the app keeps running";
        root->setPage(makeErrorPage());
    }
    return root;
}

}  // namespace zelk::app
