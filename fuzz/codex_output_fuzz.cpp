// What Codex prints and what users send is read without trust: the entry
// check must hold up under any bytes, and the text cut must keep its promises
// (a prefix, at most N bytes of it, never a split character).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base/text.h"
#include "client/bridges/bridge_messages.h"
#include "client/bridges/codex_config.h"
#include "client/bridges/dod_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  aq::bridges::CodexMCPServer server{"/opt/aq", {"mcp", "--profile", "p"}, {{"AGENT_QUORVEL_HOME", "/h"}}};
  (void)aq::bridges::codexRegistrationMatches(text, "orvane_p", server);

  const std::size_t limit = size == 0 ? 0 : data[0] % 64;
  std::string cut = aq::bridges::cutText(text, limit);
  if (text.size() <= limit) {
    if (cut != text) std::abort();
  } else {
    std::string_view marker = aq::bridges::kTruncationMarker;
    if (!std::string_view(cut).ends_with(marker)) std::abort();
    std::string_view kept = std::string_view(cut).substr(0, cut.size() - marker.size());
    if (kept.size() > limit || text.substr(0, kept.size()) != kept) std::abort();
    if (aq::validUTF8(text) && !aq::validUTF8(kept)) std::abort();
  }
  std::string bounded = aq::bridges::codexBoundedReply(text);
  if (bounded != text && !std::string_view(bounded).ends_with(aq::bridges::kReplyLimitNote)) std::abort();

  auto ids = aq::bridges::explicitConversationIDs("", text);
  if (ids.ok()) {
    for (const std::string& id : *ids) {
      if (id.empty() || id.size() > 200 || id.find_first_of(std::string_view("\r\n\\/\0", 5)) != std::string::npos) {
        std::abort();
      }
    }
  }
  return 0;
}
