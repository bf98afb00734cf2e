#include "client/core/source_session.h"

#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "client/base/cancel.h"
#include "client/base/json_record.h"
#include "client/base/mutex.h"
#include "client/core/api_client.h"
#include "client/core/operations.h"
#include "client/core/output.h"

namespace aq {

const ErrorIdentity kErrInvalidReceiptRequest{"invalid receipt session request"};
const ErrorIdentity kErrReceiptLaneBusy{"receipt session lane is busy"};
const ErrorIdentity kErrSourceSessionLineTooLong{"source session input line exceeds 65536 bytes"};

namespace {

struct sessionRequest {
  int64_t ID = 0;
  std::string Action;
  int64_t After = 0;

  static const json::FieldTable<sessionRequest>& jsonFields() {
    static const json::FieldTable<sessionRequest> table{
        json::field("id", &sessionRequest::ID),
        json::field("action", &sessionRequest::Action),
        json::field("after", &sessionRequest::After),
    };
    return table;
  }
};

// Reads lines straight from the stream buffer: no sentry, so the input's
// tie to the output never flushes the shared output outside its mutex.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : buf_(in.rdbuf()) { line_.reserve(4096); }

  // The next line without its end (and a CR before it); nullopt at the end
  // of input. A line longer than the limit is an error.
  Result<std::optional<std::string>> next() {
    line_.clear();
    if (buf_ == nullptr) return std::optional<std::string>();
    for (;;) {
      int c = buf_->sbumpc();
      if (c == std::char_traits<char>::eof()) {
        if (line_.empty()) return std::optional<std::string>();
        return std::optional<std::string>(take());
      }
      if (c == '\n') return std::optional<std::string>(take());
      // The line and its end must fit within the limit.
      if (line_.size() + 1 >= kSourceSessionLineLimit) {
        return Error::fixed(kErrSourceSessionLineTooLong);
      }
      line_.push_back(static_cast<char>(c));
    }
  }

 private:
  std::string take() {
    std::string out = line_;
    if (!out.empty() && out.back() == '\r') out.pop_back();
    return out;
  }

  std::streambuf* buf_;
  std::string line_;
};

class Session {
 public:
  Session(const Client& client, const std::string& profileDir, std::ostream& out)
      : client_(client), profileDir_(profileDir), out_(out), ctx_(std::make_shared<CancelToken>()) {}

  void handle(const std::string& line) {
    sessionRequest req;
    bool decoded = json::decode(line, req, json::kLenient).ok();
    if (!decoded || req.ID <= 0 || req.After < 0 ||
        (req.Action != "events" && req.Action != "archive_images")) {
      answer(req.ID, Error::fixed(kErrInvalidReceiptRequest));
      return;
    }
    bool free;
    {
      MutexLock lock(lanesMu_);
      free = lanes_.insert(req.Action).second;
    }
    // Answered outside the lane mutex: the two mutexes are never nested.
    if (!free) {
      answer(req.ID, Error::fixed(kErrReceiptLaneBusy));
      return;
    }
    workers_.emplace_back([this, req] { work(req); });
  }

  // Aborts what is in flight and waits for every answer.
  void drain() {
    ctx_->cancel();
    for (std::thread& t : workers_) t.join();
    workers_.clear();
  }

 private:
  Client workerClient() const {
    // Workers know the agent by its token alone: the identity records stay
    // with the session.
    Profile p = client_.profile();
    p.User = json::Value();
    p.Org = json::Value();
    p.LeaderContext = json::Value();
    auto made = Client::make(p);
    Client base = made.ok() ? std::move(made).value() : client_;
    base = base.withTimeout(client_.timeout())
               .withCancel(client_.cancelToken())
               .withTransport(client_.transport());
    return bindToContext(base, ctx_);
  }

  void work(const sessionRequest& req) {
    json::Value args = json::Value::object();
    args.set("after", static_cast<long long>(req.After));
    args.set("defer_images", true);
    Result<json::Value> result = perform(workerClient(), profileDir_, req.Action, args);
    {
      // The lane is free before the answer goes out, so a caller may send
      // the next request for it as soon as it reads the answer.
      MutexLock lock(lanesMu_);
      lanes_.erase(req.Action);
    }
    if (result.ok()) {
      answer(req.ID, std::move(result).value());
    } else {
      answer(req.ID, result.error());
    }
  }

  void answer(int64_t id, const std::variant<json::Value, Error>& what) {
    json::Value line = json::Value::record();
    line.set("id", static_cast<long long>(id));
    if (const Error* err = std::get_if<Error>(&what)) {
      line.set("error", err->message());
    } else {
      line.set("result", std::get<json::Value>(what));
    }
    MutexLock lock(writeMu_);
    if (!printJSON(out_, line).ok()) ctx_->cancel();
  }

  const Client& client_;
  const std::string& profileDir_;
  std::ostream& out_;
  std::shared_ptr<CancelToken> ctx_;
  Mutex lanesMu_;
  std::set<std::string> lanes_ AQ_GUARDED_BY(lanesMu_);
  // Serializes whole answer lines on out_.
  Mutex writeMu_;
  std::vector<std::thread> workers_;  // touched by the reading thread only
};

}  // namespace

Status runSourceSession(const Client& client, const std::string& profileDir, std::istream& in,
                        std::ostream& out) {
  Session session(client, profileDir, out);
  LineReader reader(in);
  Status result;
  for (;;) {
    auto line = reader.next();
    if (!line.ok()) {
      result = line.error();
      break;
    }
    if (!line->has_value()) break;
    session.handle(**line);
  }
  session.drain();
  return result;
}

}  // namespace aq
