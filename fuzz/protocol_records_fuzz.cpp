// The protocol records' lenient readers over any input: no crash, no leak,
// and whatever a reader accepts writes out as JSON that reads back to the
// same record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "packages/authorization-protocol/records.h"

namespace {

template <class T>
void roundTrip(std::string_view text) {
  T r;
  if (!aq::authorization::readRecord(text, r).ok()) return;
  std::string out = aq::authorization::writeRecord(r);
  T back;
  if (!aq::authorization::readRecord(out, back).ok() || !(back == r)) std::abort();
  if (aq::authorization::writeRecord(back) != out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace aq::authorization;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  roundTrip<SecureForm>(text);
  roundTrip<Connection>(text);
  roundTrip<MailTemplate>(text);
  roundTrip<Session>(text);
  roundTrip<Request>(text);
  roundTrip<Execution>(text);
  roundTrip<Envelope>(text);
  roundTrip<Capabilities>(text);
  roundTrip<MailJob>(text);
  roundTrip<MailRule>(text);
  roundTrip<MailRun>(text);
  roundTrip<MailWork>(text);
  MailTemplate t;
  if (readRecord(text, t).ok()) (void)t.Valid();
  return 0;
}
