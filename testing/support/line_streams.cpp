/*
 * Stream buffers that let a test feed input piece by piece and watch output line by line while
 * other code uses the streams. Each guards its text with a mutex, and each addition wakes the
 * waiting side. Waits on output give up after kPatience and return what has arrived, leaving the
 * verdict to the test.
 */
#include "testing/support/line_streams.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace aq::testing {

namespace {
constexpr auto kPatience = std::chrono::seconds(30);
}  // namespace

// "a\nb\n" gives "a" and "b", and empty text gives nothing; an unterminated tail fails the test
// and is left out.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "unterminated output line: " << text.substr(start);
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

void FedInput::push(const std::string& bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_ += bytes;
  cv_.notify_all();
}

void FedInput::close() {
  std::lock_guard<std::mutex> lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

FedInput::int_type FedInput::underflow() {
  std::unique_lock<std::mutex> lock(mu_);
  // There is no time limit here, so a reader waits until push() or close() is called.
  cv_.wait(lock, [&] { return !pending_.empty() || closed_; });
  // Bytes pushed before close() are still delivered; the end is reported only once none are left.
  if (pending_.empty()) return traits_type::eof();
  // The reader walks current_ without the lock, so push() must touch only pending_.
  current_.swap(pending_);
  pending_.clear();
  setg(current_.data(), current_.data(), current_.data() + current_.size());
  return traits_type::to_int_type(current_[0]);
}

std::vector<std::string> WatchedOutput::lines() {
  std::lock_guard<std::mutex> lock(mu_);
  return splitLines(text_);
}

std::vector<std::string> WatchedOutput::waitForLines(std::size_t n) {
  std::unique_lock<std::mutex> lock(mu_);
  // Newlines are counted directly because splitLines would record a failure for a half-written
  // line.
  cv_.wait_for(lock, kPatience, [&] {
    return static_cast<std::size_t>(std::count(text_.begin(), text_.end(), '\n')) >= n;
  });
  return splitLines(text_);
}

std::vector<std::string> WatchedOutput::waitUntil(
    const std::function<bool(const std::vector<std::string>&)>& done) {
  std::unique_lock<std::mutex> lock(mu_);
  // Only whole lines count: a line being written is not one yet.
  auto whole = [&] { return splitLines(text_.substr(0, text_.rfind('\n') + 1)); };
  // done runs with mu_ held, so it must not call this object or write to it. Before the first
  // newline, npos + 1 wraps to 0 and the list is empty.
  cv_.wait_for(lock, kPatience, [&] { return done(whole()); });
  return whole();
}

std::streamsize WatchedOutput::xsputn(const char* s, std::streamsize n) {
  std::lock_guard<std::mutex> lock(mu_);
  text_.append(s, static_cast<std::size_t>(n));
  cv_.notify_all();
  return n;
}

WatchedOutput::int_type WatchedOutput::overflow(int_type c) {
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  // xsputn takes the lock itself, so it must not be held here.
  xsputn(&ch, 1);
  return c;
}

}  // namespace aq::testing
