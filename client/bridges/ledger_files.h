// The Codex ledger's shared readers, as the usage accounting and the
// self-test reach them; CodexLedger (bridge_state.h) owns them.
#pragma once

#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/bridges/bridge_state.h"

namespace aq {

// "Codex execution evidence requires reconciliation; state retained"
inline const ErrorIdentity& kErrLedgerReconciliation = bridges::kErrReconciliation;

// The reconciliation error coded "delivery_reconciliation_required".
inline Error ledgerReconciliationError() { return bridges::reconciliationError(); }

// Lowercase hex SHA-256 of the text.
inline std::string codexMessageKey(std::string_view text) { return bridges::codexMessageKey(text); }

// The one JSON value of a regular file of at most 8 MiB. The file-status
// error (a missing file included) comes back unchanged; every other failure
// is the reconciliation error coded "delivery_reconciliation_required".
inline Result<json::Value> readLedgerFile(const std::string& path) {
  json::Value v;
  AQ_TRY(bridges::readLedgerFileValue(path, v));
  return v;
}

}  // namespace aq
