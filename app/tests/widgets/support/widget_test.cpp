#include <gtest/gtest.h>

#include "app/tests/widgets/support/widget_test.h"

#include <cstdlib>

#include <unistd.h>

#include <QAbstractAnimation>
#include <QApplication>
#include <QCursor>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QMouseEvent>
#include <QTest>

#include "app/components/paced_ticker.h"
#include "app/components/theme.h"

namespace zelk::app::test {
namespace {

// Qt asks a driver for the time since it was last started; it starts and stops as animations
// come and go.
class SteppedDriver final : public QAnimationDriver {
public:
    qint64 elapsed() const override { return _now - _startedAt; }
    void step(qint64 ms) {
        _now += ms;
        if (isRunning()) advance();
    }
    qint64 now() const { return _now; }

protected:
    void start() override {
        _startedAt = _now;
        QAnimationDriver::start();
    }

private:
    qint64 _now = 0;
    qint64 _startedAt = 0;
};

SteppedDriver* g_driver = nullptr;
QtMessageHandler g_defaultHandler = nullptr;

// The offscreen platform says on every top-level show that it cannot propagate size hints.
void quietHandler(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.contains(QLatin1String("propagateSizeHints"))) return;
    g_defaultHandler(type, context, message);
}

// Debian's font packages that scripts/setup installs.
const char* const kFonts[] = {
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Regular.ttf",
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Medium.ttf",
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Bold.ttf",
    "/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF/Roboto-Light.ttf",
    "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf",
    "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
};

}  // namespace

void startWidgetApplication(int& argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) {
        const QByteArray runtime = QDir::tempPath().toUtf8() + "/zelk-widget-tests-" + QByteArray::number(getuid());
        QDir().mkpath(QString::fromUtf8(runtime));
        QFile::setPermissions(QString::fromUtf8(runtime),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        qputenv("XDG_RUNTIME_DIR", runtime);
    }
    qputenv("QT_SCALE_FACTOR", "1");
    g_defaultHandler = qInstallMessageHandler(quietHandler);
    static QApplication* app = new QApplication(argc, argv);
    for (const char* path : kFonts) {
        if (QFontDatabase::addApplicationFont(QString::fromLatin1(path)) < 0) {
            fprintf(stderr, "widget tests: font %s is missing (run scripts/setup)\n", path);
            std::exit(2);
        }
    }
    ui::theme::apply(*app);
    // Keep the pointer off every window so no control is drawn hovered.
    QCursor::setPos(-1000, -1000);
    g_driver = new SteppedDriver;
    g_driver->install();
    // Slow animations keep their own clock: the same stepped time.
    ui::PacedTicker::useSteppedTime([] { return g_driver->now(); });
}

AnimationClock& AnimationClock::instance() {
    static AnimationClock clock;
    return clock;
}

void AnimationClock::advance(std::chrono::milliseconds d) {
    settle();
    qint64 left = d.count();
    while (left > 0) {
        const qint64 frame = std::min<qint64>(16, left);
        g_driver->step(frame);
        ui::PacedTicker::stepAll();
        left -= frame;
        settle();
    }
}

qint64 AnimationClock::now() const { return g_driver->now(); }

bool AnimationClock::running() const { return g_driver->isRunning() || ui::PacedTicker::anyRunning(); }

void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

QString shot(QWidget* w, const QString& name) {
    if (!w->isVisible()) w->show();
    settle();
    const QString dir = QStringLiteral(ZELK_SCREENS_DIR);
    QDir().mkpath(dir);
    const QString path = dir + u'/' + name + QStringLiteral(".png");
    EXPECT_TRUE(w->grab().save(path)) << path.toStdString();
    return path;
}

QWidget* findVisible(QWidget* root, const QString& name) {
    for (QWidget* w : root->findChildren<QWidget*>(name))
        if (w->isVisible()) return w;
    return nullptr;
}

void click(QWidget* w, QPoint pos) {
    if (pos == QPoint(-1, -1)) pos = w->rect().center();
    QTest::mouseClick(w, Qt::LeftButton, Qt::NoModifier, pos);
    settle();
}

}  // namespace zelk::app::test
