// Runtime metadata: which host program, version and model an agent runs on,
// reported to the service as short names only.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "client/base/cancel.h"
#include "client/base/error.h"
#include "client/base/json.h"
#include "client/core/api_client.h"

namespace aq {

extern const ErrorIdentity kErrRuntimeMetadataName;     // "...never a URL, credential or local path"
extern const ErrorIdentity kErrRuntimeMetadataControl;  // "runtime metadata contains a control character"
extern const ErrorIdentity kErrRuntimeReportArguments;  // "runtime_report accepts only ..."
extern const ErrorIdentity kErrModelSource;             // "model_source must be configured, observed or unknown"
extern const ErrorIdentity kErrUnknownModelSource;      // "an unknown model requires model_source unknown"
extern const ErrorIdentity kErrRuntimeMetadataReceipt;  // "invalid runtime metadata receipt"

inline constexpr std::size_t kRuntimeNameMax = 80;
inline constexpr std::size_t kRuntimeModelMax = 200;
inline constexpr std::size_t kRuntimeVersionOutputMax = 256;

struct RuntimeMetadata {
  std::string hostName;
  std::string hostVersion;
  std::string model;
  std::string modelSource;
};

struct RuntimeMetadataReceipt {
  bool ok = false;
  std::string reportedAt;  // the service's text
  json::Value toJSON() const;
};

// The trimmed value, or one of the two refusals.
Result<std::string> runtimeMetadataValue(std::string_view value, std::size_t maxBytes);

// The operation's argument map checked and trimmed.
Result<RuntimeMetadata> runtimeMetadataArguments(const json::Value& args);

// POST /v1/agent-runtime-metadata; the values are sent as given.
Result<RuntimeMetadataReceipt> reportRuntimeMetadata(const Client& client, const RuntimeMetadata& m);

// The operation `runtime_report`: checks, then reports.
Result<json::Value> runtimeReportOperation(const Client& client, const json::Value& args);

// `<executable> --version` within 2 s and 256 bytes of output: the version
// after "codex-cli ", or empty whenever anything about it is off.
std::string codexRuntimeVersion(const std::shared_ptr<CancelToken>& cancel,
                                const std::string& executable);

// The Codex bridge's own report on a background thread that is joined by
// join() (or the destructor); its outcome is never seen by the bridge.
class CodexRuntimeReport {
 public:
  CodexRuntimeReport(const std::shared_ptr<CancelToken>& cancel, const Client& client,
                     std::string executable, std::string model);
  ~CodexRuntimeReport();
  CodexRuntimeReport(const CodexRuntimeReport&) = delete;
  CodexRuntimeReport& operator=(const CodexRuntimeReport&) = delete;
  void join();

  // What the report sends for this version and configured model.
  static RuntimeMetadata metadataFor(const std::string& version, const std::string& model);

 private:
  std::unique_ptr<std::thread> thread_;
};

}  // namespace aq
