// The Codex ledger's shared readers: the message key and the capped,
// regular-file-only reader of ledger files.
#pragma once

#include <string>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"

namespace aq {

// "Codex execution evidence requires reconciliation; state retained"
extern const ErrorIdentity kErrLedgerReconciliation;
inline constexpr std::size_t kLedgerFileMax = 8u << 20;
inline constexpr const char* kLedgerDirName = "codex-ledger";

// The reconciliation error coded "delivery_reconciliation_required".
Error ledgerReconciliationError();

// Lowercase hex SHA-256 of the text.
std::string codexMessageKey(std::string_view text);

// The one JSON value of a regular file of at most 8 MiB. The file-status
// error (a missing file included) comes back unchanged; every other failure
// is the reconciliation error coded "delivery_reconciliation_required".
Result<json::Value> readLedgerFile(const std::string& path);

}  // namespace aq
