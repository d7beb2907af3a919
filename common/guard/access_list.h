#pragma once
// Judging a Windows access list: whether a path's owner and the allowing entries of its DACL leave
// it to trusted holders alone. Kept apart from reading the list (windows/file_access.h) so that
// the judging runs on any host. Types, flags and rights are the values Windows stores in an entry
// ([MS-DTYP] 2.4.4.1 ACE_HEADER, 2.4.3 ACCESS_MASK); the Windows half checks them against
// <windows.h>.

#include <cstdint>
#include <optional>
#include <vector>

namespace zelk::guard {

// ACE_HEADER::AceType of the two allowing entries that keep their holder's SID right after the
// rights (ACCESS_ALLOWED_ACE's layout), and of the four denying ones.
inline constexpr std::uint8_t kAccessAllowedAceType = 0x00;
inline constexpr std::uint8_t kAccessAllowedCallbackAceType = 0x09;
inline constexpr std::uint8_t kAccessDeniedAceType = 0x01;
inline constexpr std::uint8_t kAccessDeniedObjectAceType = 0x06;
inline constexpr std::uint8_t kAccessDeniedCallbackAceType = 0x0A;
inline constexpr std::uint8_t kAccessDeniedCallbackObjectAceType = 0x0C;
// ACE_HEADER::AceFlags: the entry gives nothing on the path itself, only passes its rights on to
// what is created inside it later.
inline constexpr std::uint8_t kInheritOnlyAce = 0x08;

// Whether an entry of this type names its holder right after its rights. Any other allowing entry
// (the object entries put flags and GUIDs first) has a holder that is not read.
bool holderFollowsRights(std::uint8_t type);

// One entry of a DACL as read.
struct AccessEntry {
    std::uint8_t type = kAccessAllowedAceType;
    std::uint8_t flags = 0;
    std::uint32_t rights = 0;
    // Whether its holder is one of the trusted; empty where the holder was not read.
    std::optional<bool> holderTrusted;
};

// A path's owner and DACL as read.
struct AccessList {
    bool ownerTrusted = false;
    // Empty for a NULL DACL, which lets everyone do everything.
    std::optional<std::vector<AccessEntry>> entries;
};

// What is judged: the rights that count, and whether inherit-only entries count. A check of
// existing files may skip them; a folder whose later contents must stay closed may not.
struct AccessRule {
    std::uint32_t rights = 0;
    bool skipInheritOnly = false;
};

enum class AccessVerdict {
    trusted,
    untrustedOwner,
    noList,
    // An allowing entry gives one of the rights to a holder who is not trusted...
    untrustedHolder,
    // ...or to a holder that was not read, who may be anyone.
    unknownHolder,
};

// The owner first, then the list, then the first entry that gives someone else a right that
// counts. Denying entries are not relied on: what an allowing entry gives counts even where a
// denying entry would take it back.
AccessVerdict judgeAccessList(const AccessList& list, const AccessRule& rule);

}  // namespace zelk::guard
