/*
 * Reads a ledger file as one JSON value and folds nearly every failure into a single coded
 * reconciliation error.
 */
#include "client/bridges/ledger_files.h"

#include "client/base/crypto.h"
#include "client/bridges/coded_error.h"
#include "client/platform/files.h"

namespace aq {

const ErrorIdentity kErrLedgerReconciliation{
    "Codex execution evidence requires reconciliation; state retained"};

Error ledgerReconciliationError() {
  return bridges::bridgeCodedError(bridges::kCodeDeliveryReconciliationRequired,
                                   Error::fixed(kErrLedgerReconciliation));
}

std::string codexMessageKey(std::string_view text) { return sha256Hex(text); }

Result<json::Value> readLedgerFile(const std::string& path) {
  Error reconcile = ledgerReconciliationError();
  // A failed status check, such as for a missing file, is returned unchanged, so callers can tell
  // absence from damage.
  AQ_ASSIGN(platform::FileType type, platform::linkType(path));
  if (type != platform::FileType::Regular) return reconcile;
  platform::ReadOptions opts;
  opts.maxBytes = kLedgerFileMax;
  // Required again for the read itself, since the path may have changed after the check above.
  opts.regularOnly = true;
  auto text = platform::readFile(path, opts);
  if (!text.ok()) return reconcile;
  auto value = json::parse(*text);
  if (!value.ok()) return reconcile;
  return std::move(value).value();
}

}  // namespace aq
