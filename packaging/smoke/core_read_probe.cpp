// Reads from the core's API the way the app reads its statistics, over the Windows socket calls:
// a read now and three reads ahead (the second and third take the answers left waiting in the
// socket). One line per read. (Not here: a port nobody listens on. Wine never reports a failed
// connection to a socket watched through the event loop, Qt's own sockets included; Windows
// reports it as the socket's connect event.)
//   core_read_probe.exe http://127.0.0.1:17333

#include <chrono>
#include <cstdio>
#include <string>

#include <QCoreApplication>
#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>
#include <QTimer>
#include <QUrl>

#include "app/services/core_read_link.h"

using namespace std::chrono_literals;
using zelk::app::CoreApiError;
using zelk::app::CoreReadLink;
using zelk::app::ReadAhead;

namespace {

QCoro::Task<std::string> read(CoreReadLink& link, ReadAhead ahead) {
    try {
        const zelk::app::CoreAnswer a = co_await link.get(QStringLiteral("/api/status"), 30s, ahead);
        co_return std::to_string(a.status) + " " + a.body.toStdString();
    } catch (const CoreApiError& e) {
        co_return std::string(zelk::app::failureName(e.failure())) + ": " + e.what();
    }
}

QCoro::Task<int> probe(QUrl base) {
    CoreReadLink link(base);
    const std::string now = co_await read(link, ReadAhead::no);
    std::printf("now %s\n", now.c_str());
    const std::string first = co_await read(link, ReadAhead::yes);
    std::printf("ahead %s\n", first.c_str());
    const int woken = link.wakeUps();
    for (int i = 0; i < 2; ++i) {
        co_await QCoro::sleepFor(500ms);  // the answer sent ahead comes in meanwhile, unwatched
        const std::string taken = co_await read(link, ReadAhead::yes);
        std::printf("ahead %s\n", taken.c_str());
    }
    std::printf("wake-ups for the answers sent ahead: %d\n", link.wakeUps() - woken);
    std::printf("connections: %d\n", link.connectionsOpened());

    std::fflush(stdout);
    co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: core_read_probe <http://address:port>\n");
        return 2;
    }
    int result = 1;
    QTimer::singleShot(0, [&] {
        [](QUrl base, int& out) -> QCoro::Task<> {
            out = co_await probe(std::move(base));
            QCoreApplication::quit();
        }(QUrl(QString::fromLocal8Bit(argv[1])), result);
    });
    app.exec();
    return result;
}
