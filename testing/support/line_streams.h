// Standard input and output for tests of line-driven run modes that keep
// running while the test talks to them: an input the test feeds (reads block
// until a line is pushed or the input is closed) and an output the test can
// wait on, line by line.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

namespace aq::testing {

// The lines of text without their ends; an unterminated last line fails the
// running test.
std::vector<std::string> splitLines(const std::string& text);

class FedInput : public std::streambuf {
 public:
  void push(const std::string& bytes);
  void close();

 protected:
  int_type underflow() override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string pending_;
  std::string current_;
  bool closed_ = false;
};

class WatchedOutput : public std::streambuf {
 public:
  std::vector<std::string> lines();
  // The lines once there are at least n of them (or whatever came within
  // 30 seconds).
  std::vector<std::string> waitForLines(std::size_t n);
  // The lines once `done` says so of them (or whatever came within 30 seconds).
  std::vector<std::string> waitUntil(const std::function<bool(const std::vector<std::string>&)>& done);

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type c) override;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace aq::testing
