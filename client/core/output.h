// What commands print: whole writes, one-line JSON, and one output shared by
// several threads.
#pragma once

#include <cstddef>
#include <ostream>
#include <streambuf>
#include <string_view>

#include "client/base/error.h"
#include "client/base/json.h"
#include "client/base/mutex.h"

namespace aq {

// Writes the bytes and flushes; "write output failed" when the stream fails.
Status writeAll(std::ostream& out, std::string_view bytes);

// One compact JSON line without HTML escaping.
Status printJSON(std::ostream& out, const json::Value& value);

// One output shared by several threads: every write goes to the wrapped
// stream whole, under one mutex, so lines never interleave or split.
class updateSynchronizedWriter {
 public:
  explicit updateSynchronizedWriter(std::ostream& out) : out_(out) {}
  updateSynchronizedWriter(const updateSynchronizedWriter&) = delete;
  updateSynchronizedWriter& operator=(const updateSynchronizedWriter&) = delete;

  // Passes the bytes on in one write and flushes; the count written or the
  // write error. A failed write does not spoil the next one.
  Result<std::size_t> write(std::string_view bytes) AQ_EXCLUDES(mu_);
  // One compact JSON line without HTML escaping, as printJSON writes it.
  Status printJSON(const json::Value& value) AQ_EXCLUDES(mu_);

  // For a caller that must keep others out across several writes; write()
  // must not be called while holding it.
  void lock() AQ_ACQUIRE(mu_) { mu_.lock(); }
  void unlock() AQ_RELEASE(mu_) { mu_.unlock(); }

  // A stream for one thread whose every write goes through write(), for code
  // that prints to a std::ostream (printJSON writes each line in one call).
  // Each thread makes its own: a std::ostream is not for sharing.
  class Stream : public std::ostream {
   public:
    explicit Stream(updateSynchronizedWriter& w) : std::ostream(nullptr), buf_(w) { rdbuf(&buf_); }

   private:
    class Buffer : public std::streambuf {
     public:
      explicit Buffer(updateSynchronizedWriter& w) : w_(w) {}

     protected:
      std::streamsize xsputn(const char* s, std::streamsize n) override;
      int_type overflow(int_type c) override;

     private:
      updateSynchronizedWriter& w_;
    };
    Buffer buf_;
  };

 private:
  Mutex mu_;
  std::ostream& out_ AQ_GUARDED_BY(mu_);
};

}  // namespace aq
