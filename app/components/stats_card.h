#pragma once
// The frosted statistics card: the connection time, the upload and download rates and the byte
// totals. It shows the values it is given and keeps none of its own.

#include <chrono>
#include <cstdint>

#include "app/components/frosted.h"

class QLabel;

namespace zelk::app::ui {

class ElidedLabel;

class StatsCard : public FrostedCard {
    Q_OBJECT
public:
    explicit StatsCard(QWidget* parent = nullptr);

    void setValues(int64_t bytesSent, int64_t bytesReceived, std::chrono::microseconds duration, int64_t uploadRate,
                   int64_t downloadRate);

private:
    QWidget* _row(char16_t arrow, const QString& name, QLabel*& rate, QLabel*& total, const QString& key);

    QLabel* _duration;
    QLabel* _uploadRate;
    QLabel* _bytesSent;
    QLabel* _downloadRate;
    QLabel* _bytesReceived;
};

}  // namespace zelk::app::ui
