#include "common/guard/access_list.h"

namespace zelk::guard {
namespace {

bool denies(std::uint8_t type) {
    return type == kAccessDeniedAceType || type == kAccessDeniedObjectAceType || type == kAccessDeniedCallbackAceType ||
           type == kAccessDeniedCallbackObjectAceType;
}

}  // namespace

bool holderFollowsRights(std::uint8_t type) {
    return type == kAccessAllowedAceType || type == kAccessAllowedCallbackAceType;
}

AccessVerdict judgeAccessList(const AccessList& list, const AccessRule& rule) {
    if (!list.ownerTrusted) return AccessVerdict::untrustedOwner;
    if (!list.entries) return AccessVerdict::noList;
    for (const AccessEntry& entry : *list.entries) {
        if (rule.skipInheritOnly && (entry.flags & kInheritOnlyAce) != 0) continue;
        if (denies(entry.type) || (entry.rights & rule.rights) == 0) continue;
        if (!entry.holderTrusted) return AccessVerdict::unknownHolder;
        if (!*entry.holderTrusted) return AccessVerdict::untrustedHolder;
    }
    return AccessVerdict::trusted;
}

}  // namespace zelk::guard
