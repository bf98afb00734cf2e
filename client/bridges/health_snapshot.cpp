/*
 * Ties the members of the health record to their JSON keys, in the order they are written.
 */
#include "client/bridges/health_snapshot.h"

namespace aq::bridges {

const json::FieldTable<BridgeHealthSnapshot>& BridgeHealthSnapshot::jsonFields() {
  // Built once, on first use; strict decoding refuses a key that is not listed here.
  static const json::FieldTable<BridgeHealthSnapshot> table{
      json::field("schema", &BridgeHealthSnapshot::Schema),
      json::field("run_id", &BridgeHealthSnapshot::RunID),
      json::field("phase", &BridgeHealthSnapshot::Phase),
      json::field("code", &BridgeHealthSnapshot::Code),
      json::field("updated_at", &BridgeHealthSnapshot::UpdatedAt),
      json::field("received_at", &BridgeHealthSnapshot::ReceivedAt),
      json::field("deadline_at", &BridgeHealthSnapshot::DeadlineAt),
  };
  return table;
}

}  // namespace aq::bridges
