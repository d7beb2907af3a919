#include "app/services/background.h"

#include <exception>
#include <utility>

#include <QDebug>

namespace zelk::app {

void startInBackground(QCoro::Task<> task, const QString& what) {
    task.then([] {}, [what](const std::exception& e) { qDebug().noquote() << what + QString::fromUtf8(e.what()); });
}

}  // namespace zelk::app
