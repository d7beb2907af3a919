#pragma once
// The endpoints of this run that the app and the runner share: where the core's local API
// listens, and where the connectivity probe checks that traffic flows. The build fixes them;
// test builds take ZELK_TEST_CORE_URL instead when it is set, so tests run cores on ports of
// their own and the runner and the app it hosts talk to the same one (and ZELK_TEST_CORE_PROGRAM,
// the program that holds that core's listener when it is not zelkvpn-core.exe beside the
// runner: a test's scripted core). Test builds also take ZELK_TEST_CLOUD_URL, a test's own
// cloudsim, for every one of the maker's services.

#include <QString>
#include <QUrl>

namespace zelk::app {

QUrl coreBaseUrl();

// The program the core's listener must run, or empty: zelkvpn-core.exe in the program folder.
QString coreProgramOverride();

struct ProbeTarget {
    QString host;
    quint16 port = 0;
};

// In the Linux build the core's own port stands in as the probe target; there a test's
// core stands in for it as well.
ProbeTarget connectivityProbeTarget();

// "https://<host>:<port>" standing in for all of the maker's services, or empty: the build's.
QUrl cloudBaseUrlOverride();

}  // namespace zelk::app
