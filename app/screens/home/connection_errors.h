#pragma once
// What the user reads when a connect fails: the VPN service's last error text mapped to a
// message by the first matching fragment (case-sensitive), else the text itself behind
// "Connection Error: ".

#include <QString>

namespace zelk::app {

QString parseErrorMessage(const QString& error);

}  // namespace zelk::app
