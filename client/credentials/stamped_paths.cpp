/*
 * Remembers a passed test by the stamps of the paths it read, so that a later question costs a few
 * stamps and not the whole test. The order is prepare, the test itself, then keep, which stamps
 * the paths again and stores them only if nothing moved meanwhile. After that holds compares fresh
 * stamps with the stored ones until forget or another keep replaces them.
 */
#include "client/credentials/stamped_paths.h"

#include <utility>

namespace aq::credentials {

bool sameStamp(const platform::FileStamp& a, const platform::FileStamp& b, stampCompare compare) {
  if (compare == stampCompare::Exact) return a == b;
  // Both times are left out, since adding or removing an entry moves them on a directory.
  return a.type == b.type && a.volume == b.volume && a.index == b.index && a.mode == b.mode && a.owner == b.owner &&
         a.group == b.group;
}

bool settledStamp(const platform::FileStamp& stamp, std::chrono::system_clock::time_point before,
                  std::chrono::nanoseconds margin) {
  // With before at 10 s and a margin of 2 s, both times must lie below 8 s; exactly 8 s is
  // refused.
  const auto limit = std::chrono::duration_cast<std::chrono::nanoseconds>(before.time_since_epoch()) - margin;
  return stamp.changedNs < limit.count() && stamp.modifiedNs < limit.count();
}

Result<std::vector<stampedPath>> stampPaths(std::vector<stampedPath> paths) {
  for (stampedPath& p : paths) {
    AQ_ASSIGN(p.stamp, platform::fileStamp(p.path));
  }
  return paths;
}

bool stillStamped(const std::vector<stampedPath>& paths) {
  for (const stampedPath& p : paths) {
    auto now = platform::fileStamp(p.path);
    if (!now.ok() || !sameStamp(*now, p.stamp, p.compare)) return false;
  }
  return true;
}

bool stampedVerdict::holds() const {
  std::shared_ptr<const std::vector<stampedPath>> paths;
  {
    // The lock covers only the pointer copy. The list is const and shared, so it outlives a
    // concurrent keep or forget while the disk is read.
    MutexLock lock(mu_);
    paths = paths_;
  }
  return paths && stillStamped(*paths);
}

stampedVerdict::draft stampedVerdict::prepare(std::vector<stampedPath> paths) const {
  draft d;
  d.before = std::chrono::system_clock::now();
  auto stamped = stampPaths(std::move(paths));
  if (!stamped.ok()) return d;
  d.paths = std::move(stamped).value();
  d.usable = !d.paths.empty();
  for (const stampedPath& p : d.paths) {
    // Access paths need not be settled, as their times are not compared.
    if (p.compare == stampCompare::Exact && !settledStamp(p.stamp, d.before, margin)) d.usable = false;
  }
  return d;
}

void stampedVerdict::keep(const draft& d) {
  std::shared_ptr<const std::vector<stampedPath>> kept;
  // An unusable draft leaves kept null, which also drops any earlier verdict.
  if (d.usable && stillStamped(d.paths)) kept = std::make_shared<const std::vector<stampedPath>>(d.paths);
  MutexLock lock(mu_);
  paths_ = std::move(kept);
}

void stampedVerdict::forget() {
  MutexLock lock(mu_);
  paths_.reset();
}

}  // namespace aq::credentials
