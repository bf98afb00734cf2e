/*
 * Sends each piece of output as one write followed by a flush, and reports stream failure as a
 * status. The shared writer does this under its mutex, and its Stream adapter routes ordinary
 * ostream output through the same path.
 */
#include "client/core/output.h"

#include <sstream>
#include <string>

namespace aq {

Status writeAll(std::ostream& out, std::string_view bytes) {
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.flush();
  if (!out) return Error::plain("write output failed");
  return Status();
}

Status printJSON(std::ostream& out, const json::Value& value) {
  json::WriteOptions opts;
  opts.escapeHTML = false;
  std::string line = json::write(value, opts);
  line.push_back('\n');
  return writeAll(out, line);
}

Result<std::size_t> updateSynchronizedWriter::write(std::string_view bytes) {
  MutexLock lock(mu_);
  out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out_.flush();
  if (!out_) {
    // Stream error bits are sticky: without the reset, every later write would fail too.
    out_.clear();
    return Error::plain("write output failed");
  }
  return bytes.size();
}

Status updateSynchronizedWriter::printJSON(const json::Value& value) {
  // The line is built before the lock is taken, then handed over in one write.
  std::ostringstream line;
  AQ_TRY(aq::printJSON(line, value));
  AQ_TRY(write(line.str()));
  return Status::success();
}

std::streamsize updateSynchronizedWriter::Stream::Buffer::xsputn(const char* s, std::streamsize n) {
  if (n <= 0) return 0;
  // Returning 0 makes the calling Stream mark itself bad, though the shared stream was reset.
  return w_.write(std::string_view(s, static_cast<std::size_t>(n))).ok() ? n : 0;
}

// The buffer sets no put area, so a single put character lands here and takes the lock by itself.
updateSynchronizedWriter::Stream::Buffer::int_type updateSynchronizedWriter::Stream::Buffer::overflow(
    int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  return w_.write(std::string_view(&ch, 1)).ok() ? c : traits_type::eof();
}

}  // namespace aq
