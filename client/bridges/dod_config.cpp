/*
 * Builds the explicit conversation list in one pass: split at commas, trim, check, then append
 * what is new.
 */
#include "client/bridges/dod_config.h"

#include <algorithm>

#include "client/base/text.h"

namespace aq::bridges {

const ErrorIdentity kErrInvalidConversationID{"invalid conversation ID"};

namespace {

constexpr std::size_t kConversationIDLimit = 200;

bool validConversationID(std::string_view id) {
  // The explicit length 5 keeps the NUL in the set; without it the literal would end there.
  return id.size() <= kConversationIDLimit &&
         id.find_first_of(std::string_view("\r\n\\/\0", 5)) == std::string_view::npos;
}

}  // namespace

Result<std::vector<std::string>> explicitConversationIDs(std::string_view first,
                                                         std::string_view commaSeparated) {
  // first is taken whole, so a comma in it does not split it.
  std::vector<std::string_view> pieces = {first};
  for (std::size_t i = 0;;) {
    std::size_t comma = commaSeparated.find(',', i);
    pieces.push_back(commaSeparated.substr(i, comma == std::string_view::npos ? comma : comma - i));
    if (comma == std::string_view::npos) break;
    i = comma + 1;
  }
  std::vector<std::string> out;
  for (std::string_view piece : pieces) {
    std::string_view id = trimSpace(piece);
    if (id.empty()) continue;
    // Checked after trimming: a line feed at either end passes, one inside fails the list.
    if (!validConversationID(id)) return Error::fixed(kErrInvalidConversationID);
    if (std::find(out.begin(), out.end(), id) == out.end()) out.emplace_back(id);
  }
  return out;
}

}  // namespace aq::bridges
