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
        client = new QNetworkAccessManager(app != nullptr && app->thread() == QThread::currentThread() ? app : nullptr);
        if (what == ClientFor::core) client->setProxy(QNetworkProxy::NoProxy);
    }
    return *client;
}

}  // namespace zelk::app
