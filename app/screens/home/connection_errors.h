#pragma once
// What the user reads when a connect fails: the VPN service's last error text mapped to a
// message by the first matching fragment (case-sensitive), else the text itself behind
// "Connection Error: "; and the core's reason, for the status details.

#include <QString>

namespace zelk::app {

QString parseErrorMessage(const QString& error);

// Why the core refused a connect, from its answer's text, as the user can act on it: a proxy or
// bridge program missing from the program folder's bin folder is named ("xray.exe is missing
// from the bin folder; see README.txt"); any other reason is the core's own text.
QString connectFailureCause(const QString& coreError);

}  // namespace zelk::app
