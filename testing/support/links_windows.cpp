/*
 * Makes a directory link as a junction and a file link as a symbolic link. A junction starts as an
 * empty directory, which is opened without following reparse points and then given a mount-point
 * buffer laid out by hand. A file link is looked up on disk after the call, because a success
 * return alone is not taken as proof. Failures come back as text, and an empty string means the
 * link was made.
 */
#include "testing/support/links.h"

#include <cstring>
#include <vector>

#include "client/platform/paths.h"
#include "client/platform/windows_support.h"

#include <winioctl.h>

namespace aq::testing {
namespace {

using platform::win::widen;

std::string failure(const std::string& what, const std::string& link) {
  return "cannot make the " + what + " " + link + ": " + platform::win::lastError("").message();
}

// A missing path yields INVALID_FILE_ATTRIBUTES, which has all its bits set, so it must be ruled
// out before the reparse bit is tested.
bool isLink(const std::wstring& path) {
  DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// The mount-point reparse data of a junction: a substitute name the system
// follows ("\??\C:\dir") and a print name it shows.
std::vector<char> mountPoint(const std::wstring& target) {
  const std::wstring substitute = L"\\??\\" + target;
  const auto substituteBytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
  const auto printBytes = static_cast<WORD>(target.size() * sizeof(wchar_t));
  // Tag, data length and reserved; four offsets and lengths; both names with their terminators.
  constexpr std::size_t kHeader = 8;
  constexpr std::size_t kNames = 8;
  // For C:\dir the substitute name takes 20 bytes and the print name 12, so pathBytes is 36, the
  // buffer 52, the length field 44 and the print name's offset 22.
  const std::size_t pathBytes = substituteBytes + sizeof(wchar_t) + printBytes + sizeof(wchar_t);
  // The zero fill supplies the reserved field and both terminators, which are not written below.
  std::vector<char> data(kHeader + kNames + pathBytes, '\0');
  auto put16 = [&](std::size_t at, WORD v) { std::memcpy(data.data() + at, &v, sizeof v); };
  const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
  std::memcpy(data.data(), &tag, sizeof tag);
  // The length leaves out the 8 header bytes. The two name offsets count from the start of the
  // names, not of the buffer.
  put16(4, static_cast<WORD>(kNames + pathBytes));
  put16(8, 0);
  put16(10, substituteBytes);
  put16(12, static_cast<WORD>(substituteBytes + sizeof(wchar_t)));
  put16(14, printBytes);
  std::memcpy(data.data() + kHeader + kNames, substitute.data(), substituteBytes);
  std::memcpy(data.data() + kHeader + kNames + substituteBytes + sizeof(wchar_t), target.data(), printBytes);
  return data;
}

std::string makeJunction(const std::string& target, const std::string& link) {
  const std::wstring wideLink = widen(link);
  if (!::CreateDirectoryW(wideLink.c_str(), nullptr)) return failure("junction", link);
  platform::win::Handle dir(::CreateFileW(wideLink.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  std::string why;
  if (!dir) {
    why = failure("junction", link);
  } else {
    std::vector<char> data = mountPoint(widen(target));
    DWORD returned = 0;
    if (!::DeviceIoControl(dir.get(), FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()),
                           nullptr, 0, &returned, nullptr)) {
      why = ::GetLastError() == ERROR_NOT_SUPPORTED && platform::win::runningUnderWine()
                ? "Wine cannot make junctions (FSCTL_SET_REPARSE_POINT is not supported)"
                : failure("junction", link);
    }
  }
  // The directory was opened with no sharing, so it cannot be removed while the handle is open.
  // The failure text is already built, so this cleanup cannot disturb the error it reports.
  dir.reset();
  if (!why.empty()) ::RemoveDirectoryW(wideLink.c_str());
  return why;
}

}  // namespace

std::string makeLink(const std::string& target, const std::string& link, LinkKind kind) {
  // Both kinds of link take the target as written; a junction needs it whole.
  std::string absolute = target;
  if (!platform::isAbsolutePath(target)) absolute = platform::joinPath(platform::parentPath(link), target);
  if (kind == LinkKind::Directory) return makeJunction(platform::cleanPath(absolute), link);

  std::string written = target;
  for (char& c : written) {
    if (c == '/') c = '\\';
  }
  const std::wstring wideLink = widen(link);
  // Unprivileged where developer mode allows it, else with the privilege the
  // process may hold.
  if (!::CreateSymbolicLinkW(wideLink.c_str(), widen(written).c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
      !::CreateSymbolicLinkW(wideLink.c_str(), widen(written).c_str(), 0)) {
    return failure("symbolic link", link);
  }
  if (!isLink(wideLink)) {
    return platform::win::runningUnderWine() ? "Wine's CreateSymbolicLinkW reports success and makes no link"
                                             : "CreateSymbolicLinkW reported success but made no link at " + link;
  }
  return {};
}

}  // namespace aq::testing
