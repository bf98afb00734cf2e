#include "client/base/error.h"

#include <cstring>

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

Error Error::coded(std::string healthCode, const Error& cause) {
  Error e;
  e.kind_ = Kind::Coded;
  e.healthCode_ = std::move(healthCode);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::Fixed:
      return message_;
    case Kind::System: {
      std::string text = std::strerror(errno_);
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
