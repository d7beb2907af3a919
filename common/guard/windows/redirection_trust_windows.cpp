// SetProcessMitigationPolicy(ProcessRedirectionTrustPolicy, {EnforceRedirectionTrust = 1}).
// Windows before 10 2004 does not know the policy and answers ERROR_INVALID_PARAMETER.

#include <windows.h>

#include <string>
#include <system_error>

#include "common/guard/redirection_trust.h"
#include "common/log/log.h"

namespace zelk::guard {

void enableRedirectionTrust() {
    PROCESS_MITIGATION_REDIRECTION_TRUST_POLICY policy{};
    policy.EnforceRedirectionTrust = 1;
    if (SetProcessMitigationPolicy(ProcessRedirectionTrustPolicy, &policy, sizeof policy)) return;
    const DWORD err = GetLastError();
    if (err == ERROR_INVALID_PARAMETER) return;
    log::line("start: redirection trust not enforced: " + std::system_category().message(static_cast<int>(err)));
}

}  // namespace zelk::guard
