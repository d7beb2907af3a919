#include "app/services/run_endpoints.h"

#include "app/services/endpoints.h"

namespace zelk::app {
namespace {

QUrl fromTestEnvironment([[maybe_unused]] const char* name) {
#ifdef ZELK_TEST_BUILD
    if (qEnvironmentVariableIsSet(name)) return QUrl(qEnvironmentVariable(name));
#endif
    return {};
}

}  // namespace

QUrl coreBaseUrl() {
    const QUrl test = fromTestEnvironment("ZELK_TEST_CORE_URL");
    return test.isEmpty() ? QUrl(QString::fromLatin1(endpoints::kCoreBaseUrl)) : test;
}

QString coreProgramOverride() {
#ifdef ZELK_TEST_BUILD
    return qEnvironmentVariable("ZELK_TEST_CORE_PROGRAM");
#else
    return {};
#endif
}

ProbeTarget connectivityProbeTarget() {
    ProbeTarget target{QString::fromLatin1(endpoints::kProbeHost), endpoints::kProbePort};
    const QUrl built(QString::fromLatin1(endpoints::kCoreBaseUrl));
    const QUrl core = coreBaseUrl();
    if (core != built && built.host() == target.host && built.port() == target.port) {
        target.host = core.host();
        target.port = quint16(core.port());
    }
    return target;
}

QUrl cloudBaseUrlOverride() { return fromTestEnvironment("ZELK_TEST_CLOUD_URL"); }

}  // namespace zelk::app
