/*
 * Sets up clients and files for transfer tests and reads files back. A client or sparse file that
 * can't be made prints the reason to stderr and aborts the process, so no test runs on half a
 * fixture, while the read helpers report failure through their result.
 */
#include "testing/support/transfer_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "client/platform/files.h"

namespace aq::testing {

Client agentClient(const std::string& serverURL, const std::string& token) {
  Profile p;
  p.ServerURL = serverURL;
  p.Token = token;
  p.DeviceID = kDeviceID;
  p.InstanceID = kInstanceID;
  auto c = Client::make(p);
  if (!c.ok()) {
    std::fprintf(stderr, "bad test server URL %s\n", serverURL.c_str());
    std::abort();
  }
  return *c;
}

// Growing an empty file by its length alone writes nothing: where the file
// system can, the file stays sparse.
void sparseFileOrDie(const std::string& path, uint64_t size) {
  std::error_code ec;
  { std::ofstream(path, std::ios::binary | std::ios::trunc); }
  // resize_file needs an existing file, so the stream above creates it first, and its truncation
  // drops old bytes that would otherwise survive below size.
  std::filesystem::resize_file(path, size, ec);
  if (ec) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), ec.message().c_str());
    std::abort();
  }
}

std::string contentsOf(const std::string& path) {
  auto r = platform::readFile(path);
  return r.ok() ? *r : "<missing>";
}

bool pathExists(const std::string& path) { return platform::linkType(path).ok(); }

std::string pngBytes(uint32_t width, uint32_t height, std::size_t extra) {
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string out("\x89PNG\r\n\x1a\n", 8);
  // IHDR's data is 13 bytes: width, height and these five. The explicit length keeps the zero
  // bytes, where a plain C string would end.
  out += be32(13) + "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5);
  out += be32(0);  // the chunk's CRC: nothing here checks it
  out += std::string(extra, 'p');
  return out;
}

}  // namespace aq::testing
