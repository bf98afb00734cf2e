// Whatever the service sends as an event, the inbox's readers of it must
// hold up: decoding it as a stored event, finding its image references,
// annotating it (no original is archived here, so no mark may be added),
// and reading it as a message window's
// arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "client/base/json.h"
#include "client/base/json_record.h"
#include "client/core/image_archive.h"
#include "client/core/inbox.h"
#include "client/core/message_window.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = aq::json::parse(text);
  if (!v.ok()) return 0;

  aq::Event stored;
  (void)aq::json::fromJSON(*v, stored, aq::json::kLenient);

  aq::Event e;
  e.ID = 1;
  e.Type = "message.created";
  e.Data = *v;
  for (const auto& ref : aq::inboxImageRefs(e)) {
    if (ref.fileID.empty() || ref.key.size() != 64) std::abort();
  }
  aq::Event annotated = aq::withInboxImage("/nonexistent/profile", e);
  std::string out = aq::json::write(annotated.Data);
  const std::string in = aq::json::write(e.Data);
  for (const char* mark : {"\"local_original\"", "\"original_unavailable\""}) {
    if (out.find(mark) != std::string::npos && in.find(mark) == std::string::npos) std::abort();
  }
  if (aq::inboxImageRefs(e).empty() && !(annotated.Data == e.Data)) std::abort();
  auto again = aq::json::parse(out);
  if (!again.ok()) std::abort();

  auto window = aq::parseMessageWindow(*v);
  if (window.ok()) {
    if (window->limit < 1 || window->limit > 200) std::abort();
    if (window->hasBefore && !window->backwards) std::abort();
    if (window->query().find("limit=") == std::string::npos) std::abort();
  }
  return 0;
}
