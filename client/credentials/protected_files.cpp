/*
 * Takes a digest of a private file and later deletes that file only if a fresh digest still
 * agrees. Both operations check the spelling of the path and the parent directory, open the file
 * once and run the same examination on that open handle, so their digests can be compared. The
 * caller carries the path, identity and digest from one to the other; nothing is remembered here.
 */
#include "client/credentials/protected_files.h"

#include <vector>

#include "client/base/crypto.h"
#include "client/core/fixed_errors.h"
#include "client/credentials/access_checks.h"
#include "client/platform/paths.h"
#include "packages/authorization-protocol/authorization.h"

namespace aq::credentials {
namespace {

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }


// Fixed-size reads: the content passes through the hash and is never held whole.
constexpr std::size_t kHashChunk = 1 << 16;

Result<std::string> hashContent(platform::ProtectedFile& file) {
  std::vector<char> buf(kHashChunk);
  Sha256Stream hash;
  for (;;) {
    auto n = file.read(buf.data(), buf.size());
    if (!n.ok()) return unavailable();
    // Zero bytes read means the end of the file. A failed read returns above instead, so a digest
    // of half a file never gets out.
    if (*n == 0) break;
    hash.update(std::string_view(buf.data(), *n));
  }
  return hash.finishHex();
}

// What snapshot and delete both look at once the file is open: its type,
// its access list and the digest of all that can change.
struct Examined {
  std::uint64_t size = 0;
  std::string digest;
};

Result<Examined> examine(platform::ProtectedFile& file, bool capSize) {
  auto st = file.status();
  if (!st.ok() || !st->regular) return unavailable();
  // Compared before the hash, so a file of 1073741825 bytes is refused unread, while 1073741824
  // passes. Deletion passes false and relies on the digest, which covers the size too.
  if (capSize && st->size > kProtectedFileMaxBytes) return unavailable();
  if (!file.verifyAccess().ok()) return unavailable();
  AQ_ASSIGN(std::string content, hashContent(file));
  // Nobody may have written between the open and the end of the hash.
  if (!file.stillExclusive().ok()) return unavailable();
  // The size and time were read before the hash; the exclusivity check just above is what lets
  // them stand for the same content.
  return Examined{st->size, protectedFileDigest(file.identity(), st->size, st->modifiedNanos, content)};
}

}  // namespace

const json::FieldTable<protectedFileSnapshot>& protectedFileSnapshot::jsonFields() {
  static const json::FieldTable<protectedFileSnapshot> t{
      json::field("path", &protectedFileSnapshot::path),
      json::field("identity", &protectedFileSnapshot::identity),
      json::field("digest", &protectedFileSnapshot::digest),
  };
  return t;
}

std::string protectedFileDigest(const std::string& identity, std::uint64_t size, std::int64_t modifiedNanos,
                                const std::string& contentHash) {
  const std::string sizeText = std::to_string(size), timeText = std::to_string(modifiedNanos);
  // Fields puts a length before each value, so a size of 20 goes in as "2:20" and neighbouring
  // values cannot run together.
  return authorization::Hash(authorization::Fields({identity, sizeText, timeText, contentHash}));
}

Result<platform::ProtectedFile> openProtectedFile(const std::string& path, bool forDeletion) {
  auto file = platform::ProtectedFile::open(path, forDeletion);
  if (!file.ok()) return unavailable();
  return std::move(file).value();
}

Status removeProtectedHandle(platform::ProtectedFile& file) {
  if (!file.removeThroughHandle().ok()) return unavailable();
  return Status::success();
}

Result<protectedFileSnapshot> snapshotProtectedFile(const std::string& path) {
  // The path must already be in its cleaned form: "/a/./b" is refused, not rewritten, so the
  // snapshot holds the spelling that was checked.
  if (!platform::isAbsolutePath(path) || platform::cleanPath(path) != path) return unavailable();
  AQ_TRY(checkSecureVaultDirectory(platform::parentPath(path)));
  AQ_ASSIGN(platform::ProtectedFile file, openProtectedFile(path, false));
  AQ_ASSIGN(Examined seen, examine(file, true));
  protectedFileSnapshot out{path, file.identity(), seen.digest};
  (void)file.close();
  return out;
}

Status deleteProtectedFile(const std::string& path, const std::string& identity, const std::string& digest) {
  if (!platform::isAbsolutePath(path) || platform::cleanPath(path) != path) return unavailable();
  AQ_TRY(checkSecureVaultDirectory(platform::parentPath(path)));
  AQ_ASSIGN(platform::ProtectedFile file, openProtectedFile(path, true));
  // A replaced file is turned away here, before the cost of hashing it.
  if (file.identity() != identity) return unavailable();
  AQ_ASSIGN(Examined seen, examine(file, false));
  if (seen.digest != digest) return unavailable();
  AQ_TRY(removeProtectedHandle(file));
  return file.close();
}

}  // namespace aq::credentials
