#pragma once
// Windows's redirection trust for the elevated programs (the core, the desktop program and its
// update window, the updater). With it enforced (SetProcessMitigationPolicy with
// ProcessRedirectionTrustPolicy, EnforceRedirectionTrust; Windows 10 2004 and later) the process
// follows no junction that a user without administrator rights created, so a junction planted in
// a folder the user writes cannot send what the elevated program opens there somewhere else.
// Called first thing in each of their mains.

namespace zelk::guard {

// Turns the mitigation on for this process. A Windows too old to know it is passed quietly;
// any other failure is logged. Nothing on Linux, which has no such mitigation.
void enableRedirectionTrust();

}  // namespace zelk::guard
