#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/guard/access_list.h"

namespace zelk::guard {

// Verdicts by name in failure messages.
void PrintTo(AccessVerdict v, std::ostream* os) {
    static const char* const names[] = {"trusted", "untrustedOwner", "noList", "untrustedHolder", "unknownHolder"};
    *os << names[static_cast<int>(v)];
}

namespace {

// Rights as Windows stores them ([MS-DTYP] 2.4.3 ACCESS_MASK; FILE_* from the File Access Rights
// Constants of the Win32 documentation).
constexpr std::uint32_t kReadData = 0x00000001;   // FILE_READ_DATA
constexpr std::uint32_t kWriteData = 0x00000002;  // FILE_WRITE_DATA
constexpr std::uint32_t kDelete = 0x00010000;     // DELETE
constexpr std::uint32_t kGenericWrite = 0x40000000;
constexpr std::uint32_t kCounted = kWriteData | kDelete | kGenericWrite;
// Types of the allowing entries whose holder is not read ([MS-DTYP] 2.4.4.1).
constexpr std::uint8_t kAllowedObject = 0x05;
constexpr std::uint8_t kAllowedCallbackObject = 0x0B;
// AceFlags ([MS-DTYP] 2.4.4.1): passed on to folders and files made inside; inherited from above.
constexpr std::uint8_t kContainerObjectInherit = 0x03;
constexpr std::uint8_t kInherited = 0x10;

AccessEntry allow(std::uint32_t rights, bool trusted, std::uint8_t type = kAccessAllowedAceType, std::uint8_t flags = 0) {
    return {type, flags, rights, trusted};
}
AccessEntry unread(std::uint8_t type, std::uint32_t rights) { return {type, 0, rights, std::nullopt}; }
AccessEntry deny(std::uint8_t type, std::uint32_t rights) { return {type, 0, rights, false}; }

// A trusted owner and these entries: Administrators and SYSTEM with full rights first, as on the
// machine folder, then what the case adds.
AccessList listOf(std::vector<AccessEntry> extra) {
    std::vector<AccessEntry> entries{allow(kCounted | kReadData, true), allow(kCounted | kReadData, true)};
    entries.insert(entries.end(), extra.begin(), extra.end());
    return AccessList{true, std::move(entries)};
}

struct Case {
    std::string name;
    AccessList list;
    AccessVerdict skippingInheritOnly;
    AccessVerdict countingInheritOnly;
};

// The same list judged with inherit-only entries passed over (the program folder's files) and
// counted (the machine folder, whose later contents inherit them).
TEST(AccessList, JudgesOwnerListAndEveryAllowingEntry) {
    const AccessVerdict ok = AccessVerdict::trusted;
    const std::vector<Case> cases = {
        {"only trusted holders", listOf({}), ok, ok},
        {"an empty list: nobody but the owner", AccessList{true, std::vector<AccessEntry>{}}, ok, ok},
        {"an untrusted owner", AccessList{false, std::vector<AccessEntry>{}}, AccessVerdict::untrustedOwner,
         AccessVerdict::untrustedOwner},
        {"an untrusted owner comes before a NULL list", AccessList{false, std::nullopt}, AccessVerdict::untrustedOwner,
         AccessVerdict::untrustedOwner},
        {"a NULL list lets everyone in", AccessList{true, std::nullopt}, AccessVerdict::noList, AccessVerdict::noList},
        {"others may only read", listOf({allow(kReadData, false)}), ok, ok},
        {"others may write", listOf({allow(kWriteData, false)}), AccessVerdict::untrustedHolder,
         AccessVerdict::untrustedHolder},
        {"others may delete, through an inherited entry", listOf({allow(kDelete, false, kAccessAllowedAceType, kInherited)}),
         AccessVerdict::untrustedHolder, AccessVerdict::untrustedHolder},
        {"a callback entry lets others write", listOf({allow(kGenericWrite, false, kAccessAllowedCallbackAceType)}),
         AccessVerdict::untrustedHolder, AccessVerdict::untrustedHolder},
        {"a callback entry of a trusted holder", listOf({allow(kWriteData, true, kAccessAllowedCallbackAceType)}), ok, ok},
        {"an object entry with a right that counts", listOf({unread(kAllowedObject, kWriteData)}),
         AccessVerdict::unknownHolder, AccessVerdict::unknownHolder},
        {"a callback object entry with a right that counts", listOf({unread(kAllowedCallbackObject, kGenericWrite)}),
         AccessVerdict::unknownHolder, AccessVerdict::unknownHolder},
        {"an object entry that only reads", listOf({unread(kAllowedObject, kReadData)}), ok, ok},
        {"denying entries of every kind",
         listOf({deny(kAccessDeniedAceType, kCounted), deny(kAccessDeniedObjectAceType, kCounted),
                 deny(kAccessDeniedCallbackAceType, kCounted), deny(kAccessDeniedCallbackObjectAceType, kCounted)}),
         ok, ok},
        {"a denying entry is not relied on", listOf({deny(kAccessDeniedAceType, kWriteData), allow(kWriteData, false)}),
         AccessVerdict::untrustedHolder, AccessVerdict::untrustedHolder},
        {"an inherit-only entry for others",
         listOf({allow(kWriteData, false, kAccessAllowedAceType, kInheritOnlyAce | kContainerObjectInherit)}), ok,
         AccessVerdict::untrustedHolder},
        {"an inherit-only object entry",
         listOf({AccessEntry{kAllowedObject, kInheritOnlyAce | kContainerObjectInherit, kWriteData, std::nullopt}}), ok,
         AccessVerdict::unknownHolder},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(judgeAccessList(c.list, AccessRule{kCounted, true}), c.skippingInheritOnly) << c.name;
        EXPECT_EQ(judgeAccessList(c.list, AccessRule{kCounted, false}), c.countingInheritOnly) << c.name;
    }
}

// The rights that count are the caller's: the folders above the program folder count only those
// that move what they hold aside, so others adding files there passes.
TEST(AccessList, CountsOnlyTheRightsOfTheRule) {
    const AccessList list = listOf({allow(kWriteData, false), unread(kAllowedObject, kWriteData)});
    EXPECT_EQ(judgeAccessList(list, AccessRule{kDelete, true}), AccessVerdict::trusted);
    EXPECT_EQ(judgeAccessList(list, AccessRule{kDelete | kWriteData, true}), AccessVerdict::untrustedHolder);
}

}  // namespace
}  // namespace zelk::guard
