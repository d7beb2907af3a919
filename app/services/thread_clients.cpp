#include "app/services/thread_clients.h"

#include <QCoreApplication>
#include <QNetworkProxy>
#include <QPointer>
#include <QThread>

namespace zelk::app {

QNetworkAccessManager& clientOfThisThread(ClientFor what) {
    thread_local QPointer<QNetworkAccessManager> core;
    thread_local QPointer<QNetworkAccessManager> outside;
    QPointer<QNetworkAccessManager>& client = what == ClientFor::core ? core : outside;
    if (!client) {
        QCoreApplication* app = QCoreApplication::instance();
        const bool appThread = app != nullptr && app->thread() == QThread::currentThread();
        client = new QNetworkAccessManager(appThread ? app : nullptr);
        if (what == ClientFor::core) client->setProxy(QNetworkProxy::NoProxy);
        if (appThread) {
            // Ended with the event loop, while the platform is whole: ended later, in the
            // application's own destructor, a client whose thread still holds a kept TLS
            // connection hung the exit (seen under wine).
            QObject::connect(app, &QCoreApplication::aboutToQuit,
                             [c = QPointer<QNetworkAccessManager>(client)] { delete c; });
        }
    }
    return *client;
}

}  // namespace zelk::app
