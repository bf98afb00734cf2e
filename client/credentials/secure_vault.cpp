/*
 * Keeps small text secrets on disk, each sealed under a master key that lives in the same
 * directory. Initialisation makes the directory and the key once; storing and opening then only
 * read that key, so it has to come first. Both take the same named lock, load the key only after
 * the directory and key file pass their tests, and bind the slot name into the encryption. A value
 * meets the same content rules before it is sealed and after it is opened. Failures found here
 * collapse into one fixed error, so a caller cannot tell which step refused.
 */
#include "client/credentials/secure_vault.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "client/base/crypto.h"
#include "client/base/encoding.h"
#include "client/base/json.h"
#include "client/base/patterns.h"
#include "client/base/text.h"
#include "client/core/fixed_errors.h"
#include "client/core/storage.h"
#include "client/credentials/access_checks.h"
#include "client/platform/files.h"
#include "client/platform/paths.h"
#include "packages/authorization-protocol/crypto.h"

namespace aq::credentials {
namespace {

// Binds each sealed value to the slot it was stored under, so a slot file
// copied under another name does not open.
constexpr std::string_view kVaultAADPrefix = "orvane-vault-v1:";

Error unavailable() { return Error::fixed(kErrSecureInputUnavailable); }

bool validSlot(const std::string& slot) { return matches(Pattern::kVaultID, slot); }

// Runs on both sides of the cipher: putSecureVault tests what it is about to seal, and
// openSecureVault tests what came out, so a file that authenticates can still be refused for its
// content.
bool validValue(std::string_view value) {
  return !value.empty() && value.size() <= kVaultValueMaxBytes && value.find('\0') == std::string_view::npos &&
         validUTF8(value);
}

// Slot "mail" gives "orvane-vault-v1:mail". Sealing and opening must build the identical string,
// so a change to the prefix leaves the values already stored unable to open.
std::string slotAAD(const std::string& slot) { return std::string(kVaultAADPrefix) + slot; }

// decodeVaultEntry demands exactly this length too, so another size would also turn away slot
// files already written.
constexpr std::size_t kVaultNonceBytes = 12;

// AES-256-GCM keyed directly with the master key.
std::optional<authorization::AesGcm> vaultCipher(const Secret& key) {
  // The span borrows the key's own bytes instead of making another copy, so the key must stay
  // alive during the call.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(key.bytes().data());
  return authorization::AesGcm::make(std::span<const std::uint8_t>(bytes, key.size()));
}

// The whole of reader, at most one byte beyond the largest value, so a
// longer input is seen and refused rather than cut short. The buffer is
// allocated once: a growing string would leave copies of the secret behind.
Result<Secret> readValue(const VaultReader& reader) {
  Secret value;
  std::string& buf = value.mutableBytes();
  buf.resize(kVaultValueMaxBytes + 1);
  std::size_t used = 0;
  // A reader may hand over fewer bytes than asked, so only 0 ends the input. A value of 16384
  // bytes leaves one byte free, and the next call is offered n = 1 and returns 0. A longer input
  // fills all 16385 bytes, ends the loop, and is refused by validValue for its size.
  while (used < buf.size()) {
    auto n = reader(buf.data() + used, buf.size() - used);
    if (!n.ok()) return unavailable();
    if (*n == 0) break;
    // Caps a count larger than the space offered; otherwise the resize below would grow the value
    // with bytes the reader never wrote.
    used += std::min(*n, buf.size() - used);
  }
  buf.resize(used);
  return value;
}

}  // namespace

// The slot goes into the file name as it stands. putSecureVault and openSecureVault run validSlot
// before they come here.
std::string vaultSlotPath(const std::string& vaultDir, const std::string& slot) {
  return platform::joinPath(vaultDir, "slot-" + slot + ".json");
}

Status initSecureVault(const std::string& vaultDir) {
  if (!platform::isAbsolutePath(vaultDir)) return unavailable();
  const std::string dir = platform::cleanPath(vaultDir);
  const std::string parent = platform::parentPath(dir);
  if (parent == dir) return unavailable();
  // The parent is tested before anything is created, so a refused parent is left without a new
  // directory in it.
  AQ_TRY(checkSecureVaultPath(parent));
  AQ_TRY(verifyVaultParentPermissions(parent));
  // Made here or not at all: an existing directory is someone else's vault.
  auto made = platform::createDirectory(dir, 0700);
  // The call can succeed and still yield false when it made no directory, so both answers are
  // needed.
  if (!made.ok() || !*made) return unavailable();
  if (!privatePermissions(dir, true).ok()) return unavailable();
  auto drawn = randomBytes(kVaultMasterKeyBytes);
  if (!drawn.ok()) return unavailable();
  Secret key(std::move(drawn).value());
  const std::string keyPath = platform::joinPath(dir, kVaultMasterFile);
  if (!atomicWrite(keyPath, key.bytes(), 0600).ok()) return unavailable();
  if (!privatePermissions(keyPath, false).ok()) return unavailable();
  return Status::success();
}

Result<Secret> secureVaultKey(const std::string& vaultDir) {
  AQ_TRY(checkSecureVaultDirectory(vaultDir));
  const std::string keyPath = platform::joinPath(platform::cleanPath(vaultDir), kVaultMasterFile);
  auto st = platform::linkStatus(keyPath);
  // The type and size are judged before the file is opened, so a link, a FIFO or a directory in
  // the key's place is turned away without being read.
  if (!st.ok() || st->type != platform::FileType::Regular || st->size != kVaultMasterKeyBytes) {
    return unavailable();
  }
  AQ_TRY(verifyVaultACL(keyPath, true));
  platform::ReadOptions opts;
  opts.maxBytes = kVaultMasterKeyBytes;
  opts.regularOnly = true;
  auto read = platform::readFile(keyPath, opts);
  if (!read.ok()) return unavailable();
  Secret key(std::move(read).value());
  // The file may have changed since its status was taken, so the length is tested again on the
  // bytes actually read.
  if (key.size() != kVaultMasterKeyBytes) return unavailable();
  return key;
}

Status putSecureVault(const std::string& vaultDir, const std::string& slot, const VaultReader& reader) {
  if (!validSlot(slot)) return unavailable();
  // The input is read to its end before the lock is taken, so a slow reader does not hold up other
  // users of the vault.
  AQ_ASSIGN(Secret value, readValue(reader));
  if (!validValue(value.bytes())) return unavailable();
  AQ_TRY(checkSecureVaultDirectory(vaultDir));
  const std::string dir = platform::cleanPath(vaultDir);
  auto lock = lockNamed(dir, kVaultLock, false);
  if (!lock.ok()) return unavailable();
  AQ_ASSIGN(Secret key, secureVaultKey(dir));
  // Drawn anew for each write, even to the same slot: GCM loses its protection if a nonce is used
  // twice under one key.
  auto nonce = randomBytes(kVaultNonceBytes);
  if (!nonce.ok()) return unavailable();
  auto cipher = vaultCipher(key);
  if (!cipher) return unavailable();
  auto sealed = cipher->seal(*nonce, value.bytes(), slotAAD(slot));
  if (!sealed) return unavailable();
  const std::string path = vaultSlotPath(dir, slot);
  auto existing = platform::linkType(path);
  // A regular file may be replaced and a missing one created. Any other type, or any error except
  // "not found", stops the write.
  if (existing.ok() ? *existing != platform::FileType::Regular : !platform::isNotFound(existing.error())) {
    return unavailable();
  }
  json::Value entry = json::Value::record();
  entry.set("version", 1);
  entry.set("slot", slot);
  entry.set("nonce", base64Encode(*nonce));
  entry.set("ciphertext", base64Encode(*sealed));
  if (!saveJSON(path, entry).ok()) return unavailable();
  if (!privatePermissions(path, false).ok()) return unavailable();
  return Status::success();
}

Result<sealedVaultEntry> decodeVaultEntry(std::string_view text, const std::string& slot) {
  auto doc = json::parse(text);
  if (!doc.ok() || !doc->isObject()) return unavailable();
  const json::Value* version = doc->find("version");
  const json::Value* named = doc->find("slot");
  const json::Value* nonceText = doc->find("nonce");
  const json::Value* sealedText = doc->find("ciphertext");
  if (version == nullptr || !version->isNumber() || version->asInt64() != 1) return unavailable();
  // A file copied from another slot is caught here by its own field, before any decryption; the
  // associated data covers the case where that field was edited to match.
  if (named == nullptr || !named->isString() || named->asString() != slot) return unavailable();
  if (nonceText == nullptr || !nonceText->isString() || sealedText == nullptr || !sealedText->isString()) {
    return unavailable();
  }
  auto nonce = base64Decode(nonceText->asString());
  auto sealed = base64Decode(sealedText->asString());
  // The sealed text is the value followed by its tag, so a length equal to the tag means an empty
  // value. With a 16-byte tag, 17 to 16400 bytes are accepted.
  if (!nonce || nonce->size() != kVaultNonceBytes || !sealed || sealed->size() <= authorization::kGcmTagSize ||
      sealed->size() > kVaultValueMaxBytes + authorization::kGcmTagSize) {
    return unavailable();
  }
  return sealedVaultEntry{std::move(*nonce), std::move(*sealed)};
}

Result<Secret> openSecureVault(const std::string& vaultDir, const std::string& slot) {
  if (!validSlot(slot)) return unavailable();
  AQ_TRY(checkSecureVaultDirectory(vaultDir));
  const std::string dir = platform::cleanPath(vaultDir);
  auto lock = lockNamed(dir, kVaultLock, false);
  if (!lock.ok()) return unavailable();
  AQ_ASSIGN(Secret key, secureVaultKey(dir));
  platform::ReadOptions opts;
  // The largest value still fits: 16400 sealed bytes become 21868 base64 characters, which leaves
  // ample room for the other fields.
  opts.maxBytes = kVaultSlotFileMaxBytes;
  opts.regularOnly = true;
  auto text = platform::readFile(vaultSlotPath(dir, slot), opts);
  if (!text.ok()) return unavailable();
  AQ_ASSIGN(sealedVaultEntry entry, decodeVaultEntry(*text, slot));
  auto cipher = vaultCipher(key);
  if (!cipher) return unavailable();
  // Succeeds only if key, nonce, ciphertext and slot name all match what was sealed.
  auto opened = cipher->open(entry.nonce, entry.sealed, slotAAD(slot));
  if (!opened) return unavailable();
  Secret value(std::string(opened->view()));
  if (!validValue(value.bytes())) return unavailable();
  return value;
}

}  // namespace aq::credentials
