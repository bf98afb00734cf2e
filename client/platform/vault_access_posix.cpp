#include "client/platform/vault_access.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "client/platform/paths.h"
#include "client/platform/posix_acl.h"
#include "client/platform/vault_access_posix.h"

namespace aq::platform {

namespace {

Error refused(const std::string& path, const ErrorIdentity& why) {
  return Error::wrap(path, Error::fixed(why));
}

}  // namespace

Status verifyVaultStatus(const std::string& path, const struct stat& st, VaultAccess mode, int fd) {
  const uid_t me = ::geteuid();
  if (mode == VaultAccess::Strict) {
    // The current user alone; root stands for itself only when it is the one
    // running, as another account's file is never private to us.
    if (st.st_uid != me) return refused(path, kVaultUntrustedOwner);
    if ((st.st_mode & 0700) == 0) return refused(path, kVaultAccessTooWide);
    if ((st.st_mode & 077) != 0) return refused(path, kVaultAccessTooWide);
    // Named users and groups or a mask let others in beside the mode bits;
    // on a directory the default list hands such entries to what is made in it.
    AQ_ASSIGN(bool trivial, aclIsTrivial(path, kAccessAclName, fd));
    if (!trivial) return refused(path, kVaultAccessTooWide);
    if (S_ISDIR(st.st_mode)) {
      AQ_ASSIGN(bool defaultTrivial, aclIsTrivial(path, kDefaultAclName, fd));
      if (!defaultTrivial) return refused(path, kVaultNotProtected);
    }
    return Status::success();
  }
  // Ancestors: the current user or root may own them. Where an access list
  // exists the group bits of the mode are its mask, so a named user or group
  // with write access shows as group write here too.
  if (st.st_uid != me && st.st_uid != 0) return refused(path, kVaultUntrustedOwner);
  // A sticky directory lets others add entries but not remove or replace
  // those that are not theirs.
  const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
  if (!sticky && (st.st_mode & 022) != 0) return refused(path, kVaultAccessTooWide);
  return Status::success();
}

Status verifyVaultAccess(const std::string& path, VaultAccess mode) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::system(errno, "lstat " + path);
  // A link has no access of its own; what it names is not what the path is.
  if (S_ISLNK(st.st_mode)) return refused(path, kVaultPathNotCanonical);
  return verifyVaultStatus(path, st, mode, -1);
}

Status verifyCanonicalDirectory(const std::string& path) {
  if (!isAbsolutePath(path) || cleanPath(path) != path) return refused(path, kVaultPathNotCanonical);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Error::system(errno, "lstat " + path);
  if (!S_ISDIR(st.st_mode)) return refused(path, kVaultPathNotCanonical);
  std::unique_ptr<char, decltype(&::free)> real(::realpath(path.c_str(), nullptr), &::free);
  if (!real) return Error::system(errno, "realpath " + path);
  // Names here are case-sensitive: the resolved path must be the same bytes.
  if (path != real.get()) return refused(path, kVaultPathNotCanonical);
  return Status::success();
}

}  // namespace aq::platform
