#include "client/platform/vault_access.h"

#include "client/platform/vault_access_windows.h"

#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <string>

#include "client/platform/paths.h"

namespace aq::platform {

namespace {

Error refused(const std::string& path, const ErrorIdentity& why) {
  return Error::wrap(path, Error::fixed(why));
}

// Local System, the built-in Administrators and TrustedInstaller, after the
// current user: the principals that may own an ancestor or be granted on it.
constexpr std::array<const wchar_t*, 3> kSystemPrincipals = {
    L"S-1-5-18",
    L"S-1-5-32-544",
    L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464",
};

constexpr BYTE kInheritOnly = 0x08;  // INHERIT_ONLY_ACE

}  // namespace

namespace win {

Status checkVaultAccessList(PSID owner, PACL dacl, SECURITY_DESCRIPTOR_CONTROL control, PSID user,
                            VaultAccess mode, const std::string& path) {
  const bool strict = mode == VaultAccess::Strict;
  std::array<LocalMemory, kSystemPrincipals.size()> converted;
  std::array<PSID, 1 + kSystemPrincipals.size()> trusted{user};
  for (std::size_t i = 0; i < kSystemPrincipals.size(); ++i) {
    PSID sid = nullptr;
    if (!AQ_WIN_CALL(ConvertStringSidToSidW, kSystemPrincipals[i], &sid)) return lastError("read ACL " + path);
    converted[i] = LocalMemory(sid);
    trusted[i + 1] = sid;
  }
  auto isTrusted = [&](PSID sid) {
    for (PSID t : trusted) {
      if (AQ_WIN_CALL(EqualSid, sid, t)) return true;
    }
    return false;
  };

  // A missing list would let everyone do everything.
  if (owner == nullptr || dacl == nullptr) return refused(path, kVaultAccessTooWide);
  if (!AQ_WIN_CALL(IsValidSid, owner) || !isTrusted(owner)) return refused(path, kVaultUntrustedOwner);
  if (strict && (control & SE_DACL_PROTECTED) == 0) return refused(path, kVaultNotProtected);

  ACL_SIZE_INFORMATION size{};
  if (!AQ_WIN_CALL(GetAclInformation, dacl, &size, sizeof size, AclSizeInformation)) {
    return lastError("read ACL " + path);
  }
  if (size.AceCount > kMaxAccessEntries) return refused(path, kVaultAccessTooWide);

  bool userHoldsEntry = false;
  for (DWORD k = 0; k < size.AceCount; ++k) {
    void* entry = nullptr;
    if (!AQ_WIN_CALL(GetAce, dacl, k, &entry) || entry == nullptr) return refused(path, kVaultAccessTooWide);
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    // Header, mask and at least a SID's fixed part; only plain allow and deny
    // entries mean what this test understands.
    if (header->AceSize < 16) return refused(path, kVaultAccessTooWide);
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_DENIED_ACE_TYPE) {
      return refused(path, kVaultAccessTooWide);
    }
    auto* sid = reinterpret_cast<PSID>(static_cast<unsigned char*>(entry) + 8);
    if (!AQ_WIN_CALL(IsValidSid, sid)) return refused(path, kVaultAccessTooWide);
    const DWORD sidLength = AQ_WIN_CALL(GetLengthSid, sid);
    if (sidLength == 0 || header->AceSize < sidLength + 8) return refused(path, kVaultAccessTooWide);
    // Denying anyone anything takes nothing away from the owner's privacy.
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;
    const bool inheritOnly = (header->AceFlags & kInheritOnly) != 0;
    if (strict) {
      if (!AQ_WIN_CALL(EqualSid, sid, user)) return refused(path, kVaultAccessTooWide);
      if (!inheritOnly) userHoldsEntry = true;
      continue;
    }
    if (inheritOnly || isTrusted(sid)) continue;
    const DWORD mask = static_cast<const ACCESS_ALLOWED_ACE*>(entry)->Mask;
    if ((mask & kAncestorForbiddenRights) != 0) return refused(path, kVaultAccessTooWide);
  }
  if (strict && !userHoldsEntry) return refused(path, kVaultAccessTooWide);
  return Status::success();
}

}  // namespace win

Status verifyVaultAccess(const std::string& path, VaultAccess mode) {
  AQ_ASSIGN(win::FileSecurity sec, win::readFileSecurity(path));
  return win::checkVaultAccessList(sec.owner, sec.dacl, sec.control, sec.user, mode, path);
}

namespace {

// "\\?\C:\x" -> "C:\x", "\\?\UNC\server\share" -> "\\server\share".
std::wstring withoutLongPrefix(std::wstring p) {
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) return L"\\\\" + p.substr(8);
  if (p.rfind(L"\\\\?\\", 0) == 0) return p.substr(4);
  return p;
}

}  // namespace

Status verifyCanonicalDirectory(const std::string& path) {
  if (!isAbsolutePath(path) || cleanPath(path) != path) return refused(path, kVaultPathNotCanonical);
  const std::wstring wide = win::widen(path);
  const DWORD attributes = ::GetFileAttributesW(wide.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return win::lastError("lstat " + path);
  // A junction or link is not the directory itself, whatever it leads to.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return refused(path, kVaultPathNotCanonical);
  }
  AQ_ASSIGN(win::Handle h, win::openExisting(path, FILE_READ_ATTRIBUTES, true));
  // The name the file system itself gives the directory, every link
  // resolved and every component in its stored long spelling.
  std::wstring final(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetFinalPathNameByHandleW(h.get(), final.data(), static_cast<DWORD>(final.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return win::lastError("resolve " + path);
    if (n < final.size()) {
      final.resize(n);
      break;
    }
    final.resize(n + 1);
  }
  final = withoutLongPrefix(final);
  // Names are compared as the file system compares them: without regard to case.
  if (::CompareStringOrdinal(final.data(), static_cast<int>(final.size()), wide.data(),
                             static_cast<int>(wide.size()), TRUE) != CSTR_EQUAL) {
    return refused(path, kVaultPathNotCanonical);
  }
  return Status::success();
}

}  // namespace aq::platform
