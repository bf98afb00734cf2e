#include "client/base/error.h"

#include <cstring>
#include <string>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

namespace aq {

Error Error::plain(std::string message) {
  Error e;
  e.kind_ = Kind::Plain;
  e.message_ = std::move(message);
  return e;
}

Error Error::wrap(std::string prefix, const Error& cause) {
  Error e;
  e.kind_ = Kind::Plain;
  e.message_ = std::move(prefix);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::fixed(const ErrorIdentity& identity) {
  Error e;
  e.kind_ = Kind::Fixed;
  e.identity_ = &identity;
  e.message_ = identity.text;
  return e;
}

Error Error::fixed(const ErrorIdentity& identity, const Error& cause) {
  Error e = fixed(identity);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

namespace {
// On Windows the platform layer keeps the system's own error codes (those of
// GetLastError), whose text the C library does not know.
std::string systemErrorText(int code) {
#ifdef _WIN32
  char* buf = nullptr;
  DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<char*>(&buf), 0, nullptr);
  std::string text = n > 0 && buf != nullptr ? std::string(buf, n) : "error " + std::to_string(code);
  if (buf != nullptr) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return text;
#else
  return std::strerror(code);
#endif
}
}  // namespace

Error Error::system(int err, std::string context) {
  Error e;
  e.kind_ = Kind::System;
  e.errno_ = err;
  e.message_ = std::move(context);
  return e;
}

Error Error::api(int status, std::string code) {
  Error e;
  e.kind_ = Kind::Api;
  e.status_ = status;
  e.code_ = std::move(code);
  return e;
}

Error Error::coded(std::string_view healthCode, const Error& cause) {
  Error e;
  e.kind_ = Kind::Coded;
  e.healthCode_ = std::string(healthCode);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::Fixed:
      return message_;
    case Kind::System: {
      std::string text = systemErrorText(errno_);
      return message_.empty() ? text : message_ + ": " + text;
    }
    case Kind::Api:
      return "API " + std::to_string(status_) + ": " + code_;
    case Kind::Coded:
      return cause_ ? cause_->message() : std::string();
    case Kind::Plain:
      if (cause_) return message_ + ": " + cause_->message();
      return message_;
  }
  return message_;
}

bool Error::is(const ErrorIdentity& identity) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == &identity) return true;
  }
  return false;
}

const Error* Error::find(Kind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

}  // namespace aq
