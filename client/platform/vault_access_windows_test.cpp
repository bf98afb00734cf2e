/*
 * Tests how owners and access lists are judged for a vault, and how protected files behave on a
 * real disk. The list tests build access lists in memory and pass them to
 * win::checkVaultAccessList through the fixture's strict and lax helpers, so they create no file
 * and can name accounts that do not exist on the machine. The file tests work on files in a
 * temporary directory instead. SIDs are passed around as borrowed pointers, and the fixture holds
 * their memory until the test ends.
 */
#include "client/platform/vault_access.h"

#include "client/platform/windows_support.h"

#include <gtest/gtest.h>
#include <sddl.h>

#include <cstring>
#include <vector>

#include "client/platform/files.h"
#include "client/platform/protected_file.h"
#include "client/platform/vault_access_windows.h"
#include "client/platform/windows_support.h"
#include "testing/support/scratch.h"

namespace aq::platform {
namespace {

using win::LocalMemory;

// The returned pointer belongs to the LocalMemory added to keep, so the caller must not free it.
// It stays good when the vector grows, because moving a LocalMemory hands over the pointer and
// leaves the block where it is. Text that does not parse records a test failure and yields null.
PSID sidOf(const wchar_t* text, std::vector<LocalMemory>& keep) {
  PSID sid = nullptr;
  EXPECT_TRUE(::ConvertStringSidToSidW(text, &sid));
  keep.emplace_back(sid);
  return sid;
}

constexpr DWORD kAddSubdirectory = 0x4;   // FILE_ADD_SUBDIRECTORY
constexpr DWORD kModify = 0x1301BF;       // Modify, DELETE included
constexpr DWORD kFullAccess = 0x1F01FF;   // FILE_ALL_ACCESS

// An access list built entry by entry, as a security descriptor would hold it.
class AclBuilder {
 public:
  explicit AclBuilder(std::size_t bytes = 4096, DWORD revision = ACL_REVISION) : buf_(bytes) {
    EXPECT_TRUE(::InitializeAcl(acl(), static_cast<DWORD>(buf_.size()), revision));
  }
  // Entries are appended, so the order of the calls is the order in the list.
  AclBuilder& allow(PSID sid, DWORD mask, BYTE flags = 0) {
    EXPECT_TRUE(::AddAccessAllowedAceEx(acl(), ACL_REVISION, flags, mask, sid));
    return *this;
  }
  AclBuilder& deny(PSID sid, DWORD mask) {
    EXPECT_TRUE(::AddAccessDeniedAce(acl(), ACL_REVISION, mask, sid));
    return *this;
  }
  AclBuilder& audit(PSID sid) {
    EXPECT_TRUE(::AddAuditAccessAce(acl(), ACL_REVISION, GENERIC_READ, sid, TRUE, TRUE));
    return *this;
  }
  // Points into buf_, so the list lives only as long as its builder.
  PACL acl() { return reinterpret_cast<PACL>(buf_.data()); }

 private:
  std::vector<unsigned char> buf_;
};

class VaultAccessListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto text = win::currentUserSid();
    ASSERT_TRUE(text.ok());
    userText_ = win::widen(*text);
    user = sidOf(userText_.c_str(), keep_);
  }
  bool strict(PSID owner, PACL dacl, SECURITY_DESCRIPTOR_CONTROL control = SE_DACL_PROTECTED) {
    return win::checkVaultAccessList(owner, dacl, control, user, VaultAccess::Strict, "x").ok();
  }
  // No control bits are set by default, where strict sets SE_DACL_PROTECTED: a lax case is judged
  // on a list that may inherit.
  bool lax(PSID owner, PACL dacl, SECURITY_DESCRIPTOR_CONTROL control = 0) {
    return win::checkVaultAccessList(owner, dacl, control, user, VaultAccess::Lax, "x").ok();
  }

  // Must stay declared above the SIDs. Members are initialized in declaration order, and the
  // initializers below already append to this vector.
  std::vector<LocalMemory> keep_;
  std::wstring userText_;
  // Set in SetUp because it depends on a lookup that can fail, and ASSERT_TRUE can only be used in
  // a function returning void.
  PSID user = nullptr;
  PSID other = sidOf(L"S-1-5-21-1000-2000-3000-1001", keep_);
  PSID admins = sidOf(L"S-1-5-32-544", keep_);
  PSID system = sidOf(L"S-1-5-18", keep_);
  PSID installer = sidOf(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", keep_);
  PSID everyone = sidOf(L"S-1-1-0", keep_);
  PSID authenticated = sidOf(L"S-1-5-11", keep_);
};

TEST_F(VaultAccessListTest, StrictWantsAProtectedListForTheUserAlone) {
  AclBuilder own;
  own.allow(user, kFullAccess);
  EXPECT_TRUE(strict(user, own.acl()));
  EXPECT_FALSE(strict(user, own.acl(), 0)) << "inherits from its parent";
  EXPECT_FALSE(strict(user, nullptr)) << "no list grants everyone everything";

  AclBuilder withAdmins;
  withAdmins.allow(user, kFullAccess).allow(admins, kFullAccess);
  EXPECT_FALSE(strict(user, withAdmins.acl()));

  AclBuilder withDeny;
  // Windows would meet the deny entry first and refuse even the user. The check must still accept
  // the list, as a deny entry gives nobody access.
  withDeny.deny(everyone, kFullAccess).allow(user, kFullAccess);
  EXPECT_TRUE(strict(user, withDeny.acl()));

  AclBuilder inheritOnly;
  // INHERIT_ONLY_ACE makes an entry count for children only, not for the object that carries it.
  inheritOnly.allow(user, kFullAccess, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE);
  EXPECT_FALSE(strict(user, inheritOnly.acl())) << "no effective entry for the user";

  // An empty list is the opposite of the null one above: it grants nothing to anyone.
  AclBuilder empty;
  EXPECT_FALSE(strict(user, empty.acl()));
}

TEST_F(VaultAccessListTest, OwnersMustBeTrustedInBothModes) {
  AclBuilder own;
  own.allow(user, kFullAccess);
  // The same list passes with the user as owner in the test above, so here only the owner can
  // cause the failure.
  EXPECT_FALSE(strict(other, own.acl()));
  EXPECT_FALSE(lax(other, own.acl()));
  for (PSID trusted : {admins, system, installer}) EXPECT_TRUE(lax(trusted, own.acl()));
  EXPECT_FALSE(lax(nullptr, own.acl()));
}

TEST_F(VaultAccessListTest, LaxAncestorsMayShareCreatingButNeverDeleting) {
  AclBuilder create;
  create.allow(admins, kFullAccess).allow(authenticated, kAddSubdirectory | FILE_GENERIC_READ);
  EXPECT_TRUE(lax(admins, create.acl()));

  AclBuilder modify;
  // kModify contains 0x00010000, one of the rights tried singly below.
  modify.allow(authenticated, kModify);
  EXPECT_FALSE(lax(admins, modify.acl()));

  AclBuilder modifyInheritOnly;
  modifyInheritOnly.allow(authenticated, kModify, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE);
  EXPECT_TRUE(lax(admins, modifyInheritOnly.acl()));

  // Each right gets a list of its own, since in a combined mask one that the check overlooked
  // would be hidden by the others.
  for (DWORD right : {0x40000000ul, 0x10000000ul, 0x00080000ul, 0x00040000ul, 0x00010000ul, 0x00000040ul}) {
    AclBuilder one;
    one.allow(everyone, right);
    EXPECT_FALSE(lax(system, one.acl())) << std::hex << right;
  }
  AclBuilder trustedFull;
  trustedFull.allow(system, kFullAccess).allow(installer, kFullAccess).allow(user, kFullAccess);
  EXPECT_TRUE(lax(user, trustedFull.acl()));
}

TEST_F(VaultAccessListTest, UnknownEntryKindsAndHugeListsFail) {
  AclBuilder withAudit;
  // The user's entry alone passes strict in the first test, so the audit entry is what has to make
  // this list fail.
  withAudit.allow(user, kFullAccess).audit(everyone);
  EXPECT_FALSE(strict(user, withAudit.acl()));
  EXPECT_FALSE(lax(user, withAudit.acl()));

  // Object entries are valid only in a list of revision ACL_REVISION_DS.
  AclBuilder withObject(4096, ACL_REVISION_DS);
  EXPECT_TRUE(::AddAccessAllowedAceEx(withObject.acl(), ACL_REVISION_DS, 0, kFullAccess, user));
  // An object entry laid out by hand (header, mask, flags without GUIDs,
  // SID), as AddAccessAllowedObjectAce would, which not every system offers.
  std::vector<unsigned char> entry(12 + ::GetLengthSid(everyone));
  auto* header = reinterpret_cast<ACE_HEADER*>(entry.data());
  header->AceType = ACCESS_ALLOWED_OBJECT_ACE_TYPE;
  header->AceFlags = 0;
  // Header, mask and flags take 4 bytes each, which puts the SID at offset 12. S-1-1-0 has one
  // subauthority and takes 8 + 4 = 12 bytes, so the whole entry is 24 bytes long. The flags keep
  // the zero the vector gave them, meaning that no GUID precedes the SID.
  header->AceSize = static_cast<WORD>(entry.size());
  DWORD mask = kFullAccess;
  std::memcpy(entry.data() + 4, &mask, 4);
  ASSERT_TRUE(::CopySid(::GetLengthSid(everyone), entry.data() + 12, everyone));
  // MAXDWORD as the index appends the entry at the end.
  ASSERT_TRUE(::AddAce(withObject.acl(), ACL_REVISION_DS, MAXDWORD, entry.data(), static_cast<DWORD>(entry.size())));
  EXPECT_FALSE(strict(user, withObject.acl()));
  EXPECT_FALSE(lax(user, withObject.acl()));

  // A list cannot hold 4097 real entries within its 64 KiB, but its header
  // may claim them; the count is judged before any entry is read.
  AclBuilder claimed;
  claimed.allow(user, kFullAccess);
  claimed.acl()->AceCount = 4097;
  EXPECT_FALSE(strict(user, claimed.acl()));
  EXPECT_FALSE(lax(user, claimed.acl()));
}

TEST(VaultAccessFilesTest, APrivateFilePassesStrictAndAPathIsComparedAsStored) {
  if (win::runningUnderWine()) GTEST_SKIP() << "Wine keeps no access lists on files";
  aq::testing::TempDir tmp;
  const std::string file = tmp.sub("private");
  aq::testing::writeFileOrDie(file, "x");
  ASSERT_TRUE(setPrivateAccess(file).ok());
  EXPECT_TRUE(verifyVaultAccess(file, VaultAccess::Strict).ok());
  EXPECT_TRUE(verifyCanonicalDirectory(tmp.path()).ok());
}

TEST(ProtectedFileWindowsTest, ReadSharingShutsWritersOutAndDeletionGoesThroughTheHandle) {
  aq::testing::TempDir tmp;
  const std::string file = tmp.sub("doc");
  aq::testing::writeFileOrDie(file, "content");
  auto opened = ProtectedFile::open(file, true);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->identity().size(), 26u);
  HANDLE writer = ::CreateFileW(win::widen(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE);
  // Should the open succeed after all, a handle left behind could get in the way of the deletion
  // below.
  if (writer != INVALID_HANDLE_VALUE) ::CloseHandle(writer);
  ASSERT_TRUE(opened->removeThroughHandle().ok());
  ASSERT_TRUE(opened->close().ok());
  // Looked up only after close, because a file marked for deletion can keep its name until its
  // last handle is gone.
  EXPECT_FALSE(linkType(file).ok());
}

}  // namespace
}  // namespace aq::platform
