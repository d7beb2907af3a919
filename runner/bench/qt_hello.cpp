// The baseline the idle bench sets the runner beside: a Qt Widgets hello world built like the
// runner, one window with one label, doing nothing once shown.

#include <cstdio>

#include <QApplication>
#include <QLabel>
#include <QTimer>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QLabel label(QStringLiteral("Hello world"));
    label.setAlignment(Qt::AlignCenter);
    label.resize(420, 820);
    label.show();
    QTimer::singleShot(0, [] {
        std::printf("hello: shown\n");
        std::fflush(stdout);
    });
    return app.exec();
}
