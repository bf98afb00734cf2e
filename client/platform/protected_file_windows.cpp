#include "client/platform/protected_file.h"

#include <cstdio>

#include "client/platform/paths.h"
#include "client/platform/windows_support.h"

namespace aq::platform {

namespace {

Error refused(const std::string& path, const ErrorIdentity& why) {
  return Error::wrap(path, Error::fixed(why));
}

constexpr DWORD kReadAccess = 0x80000000;            // GENERIC_READ
constexpr DWORD kReadDeleteAccess = 0x80010000;      // GENERIC_READ | DELETE
constexpr DWORD kShareReadOnly = 1;                  // FILE_SHARE_READ
constexpr DWORD kOpenReparsePoint = 0x00200000;      // FILE_FLAG_OPEN_REPARSE_POINT
constexpr DWORD kDirectoryAttribute = 0x10;
constexpr DWORD kReparseAttribute = 0x400;

}  // namespace

struct ProtectedFile::State {
  std::string path;
  win::Handle h;
  std::string identity;
};

ProtectedFile::ProtectedFile() = default;
ProtectedFile::ProtectedFile(ProtectedFile&&) noexcept = default;
ProtectedFile& ProtectedFile::operator=(ProtectedFile&&) noexcept = default;
ProtectedFile::~ProtectedFile() = default;

Result<ProtectedFile> ProtectedFile::open(const std::string& path, bool forDeletion) {
  if (!isAbsolutePath(path) || cleanPath(path) != path) return refused(path, kProtectedLinked);
  // Every element up to the volume's root, the root included: none may be a
  // symbolic link, junction or mount point.
  for (std::string element = path;;) {
    const DWORD attributes = ::GetFileAttributesW(win::widen(element).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return win::lastError("lstat " + element);
    if ((attributes & kReparseAttribute) != 0) return refused(path, kProtectedLinked);
    std::string parent = parentPath(element);
    if (parent == element) break;
    element = std::move(parent);
  }
  // Read sharing alone: while this handle is open nobody can open the file
  // for writing or deleting, and the open fails if somebody already has.
  HANDLE raw = ::CreateFileW(win::widen(path).c_str(), forDeletion ? kReadDeleteAccess : kReadAccess,
                             kShareReadOnly, nullptr, OPEN_EXISTING, kOpenReparsePoint, nullptr);
  if (raw == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_SHARING_VIOLATION) return refused(path, kProtectedBusy);
    return win::systemError(err, "open " + path);
  }
  auto s = std::make_unique<State>();
  s->path = path;
  s->h = win::Handle(raw);
  AQ_ASSIGN(BY_HANDLE_FILE_INFORMATION info, win::handleInformation(s->h.get(), path));
  if (info.nNumberOfLinks != 1) return refused(path, kProtectedLinked);
  if ((info.dwFileAttributes & kReparseAttribute) != 0) return refused(path, kProtectedLinked);
  if ((info.dwFileAttributes & kDirectoryAttribute) != 0) return refused(path, kProtectedNotRegular);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08lx:%08lx:%08lx", static_cast<unsigned long>(info.dwVolumeSerialNumber),
                static_cast<unsigned long>(info.nFileIndexHigh), static_cast<unsigned long>(info.nFileIndexLow));
  s->identity = buf;
  ProtectedFile out;
  out.s_ = std::move(s);
  return out;
}

const std::string& ProtectedFile::identity() const { return s_->identity; }

Result<ProtectedFileStatus> ProtectedFile::status() const {
  AQ_ASSIGN(BY_HANDLE_FILE_INFORMATION info, win::handleInformation(s_->h.get(), s_->path));
  ProtectedFileStatus out;
  out.regular = win::isRegularHandle(s_->h.get(), info);
  out.size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  out.modifiedNanos = win::unixNanos(info.ftLastWriteTime);
  return out;
}

Status ProtectedFile::verifyAccess() const { return verifyVaultAccess(s_->path, VaultAccess::Strict); }

Result<std::size_t> ProtectedFile::read(char* buf, std::size_t cap) {
  DWORD n = 0;
  const DWORD chunk = static_cast<DWORD>(cap > (1u << 30) ? (1u << 30) : cap);
  if (!::ReadFile(s_->h.get(), buf, chunk, &n, nullptr)) return win::lastError("read " + s_->path);
  return static_cast<std::size_t>(n);
}

// The share mode holds writers off for as long as the handle is open.
Status ProtectedFile::stillExclusive() const { return Status::success(); }

Status ProtectedFile::removeThroughHandle() {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  // The disposition record is a single byte as the system reads it.
  if (!AQ_WIN_CALL(SetFileInformationByHandle, s_->h.get(), FileDispositionInfo, &disposition, 1)) {
    return win::lastError("remove " + s_->path);
  }
  return Status::success();
}

Status ProtectedFile::close() {
  HANDLE raw = s_->h.release();
  if (raw == nullptr) return win::systemError(ERROR_INVALID_HANDLE, "close " + s_->path);
  // The deletion takes effect here, as the last handle goes.
  if (!::CloseHandle(raw)) return win::lastError("close " + s_->path);
  return Status::success();
}

}  // namespace aq::platform
