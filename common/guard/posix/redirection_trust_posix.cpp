#include "common/guard/redirection_trust.h"

namespace zelk::guard {

void enableRedirectionTrust() {}

}  // namespace zelk::guard
