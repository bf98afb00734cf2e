// Keeping the verdict of an expensive test of some paths (their owners,
// modes, access lists, spelling and contents) for as long as each of those
// paths is provably as it was when the test ran, so that a service answering
// many steps a second re-reads nothing that did not change, and still sees a
// change made on disk on its very next step.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "client/base/mutex.h"
#include "client/platform/files.h"

namespace aq::credentials {

// How a path is compared. Exact: every field of its stamp, for paths whose
// contents or access lists the test read. Access: which file, its type,
// owner, group and mode only, for directories whose entries come and go and
// whose owner and mode bits alone the test read.
enum class stampCompare { Exact, Access };

struct stampedPath {
  std::string path;
  stampCompare compare = stampCompare::Exact;
  platform::FileStamp stamp;
};

// Whether two stamps of one path show no change the test could see.
bool sameStamp(const platform::FileStamp& a, const platform::FileStamp& b, stampCompare compare);

// Whether a later change of the path is bound to show in its stamp: its
// times lie before `before` (read ahead of the stamp) by at least `margin`,
// the file system's timestamp granularity. A change made later gets a newer
// change time, which nobody can set back.
bool settledStamp(const platform::FileStamp& stamp, std::chrono::system_clock::time_point before,
                  std::chrono::nanoseconds margin);

// The stamps of paths now; fails when any path cannot be stamped.
Result<std::vector<stampedPath>> stampPaths(std::vector<stampedPath> paths);

// Whether every path still has its stamp.
bool stillStamped(const std::vector<stampedPath>& paths);

// One kept success verdict. Safe to use from several threads.
class stampedVerdict {
 public:
  struct draft {
    std::chrono::system_clock::time_point before;
    std::vector<stampedPath> paths;
    bool usable = false;
  };

  // Whether a verdict is kept and its paths are all as they were.
  bool holds() const AQ_EXCLUDES(mu_);
  // Stamps taken before the test runs.
  draft prepare(std::vector<stampedPath> paths) const;
  // After a passed test: kept when the paths are as they were before it and
  // settled, so that the test saw what the stamps describe.
  void keep(const draft& d) AQ_EXCLUDES(mu_);
  void forget() AQ_EXCLUDES(mu_);

  // The timestamp granularity assumed: a second or two on the coarsest file
  // systems. Set before first use; tests shorten it.
  std::chrono::nanoseconds margin = std::chrono::seconds(2);

 private:
  mutable Mutex mu_;
  // Unset while no verdict is kept.
  std::shared_ptr<const std::vector<stampedPath>> paths_ AQ_GUARDED_BY(mu_);
};

}  // namespace aq::credentials
