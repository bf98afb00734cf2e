// Canonical over one JSON file: throughput over repeated runs, and the peak
// of heap bytes live during one call (counted by the allocator hooks below,
// the input itself not included) beside the process's peak resident size.
// Usage: aq_canonical_bench FILE [runs]; prints one JSON line.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>

#include "packages/authorization-protocol/authorization.h"

namespace {

std::size_t live = 0;
std::size_t peak = 0;

// Each block carries its size in front, so frees can be counted.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* allocate(std::size_t n) {
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  if (p == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(p) = n;
  live += n;
  if (live > peak) peak = live;
  return p + kHeader;
}

void release(void* q) {
  if (q == nullptr) return;
  auto* p = static_cast<unsigned char*>(q) - kHeader;
  live -= *reinterpret_cast<std::size_t*>(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: aq_canonical_bench FILE [runs]\n");
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 50;
  std::ifstream in(argv[1], std::ios::binary);
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (body.empty()) {
    std::fprintf(stderr, "aq_canonical_bench: empty or unreadable input\n");
    return 2;
  }

  std::size_t before = live;
  peak = live;
  std::size_t outSize = 0;
  {
    auto out = aq::authorization::Canonical(body);
    if (!out.ok()) {
      std::fprintf(stderr, "aq_canonical_bench: %s\n", out.error().message().c_str());
      return 1;
    }
    outSize = out->size();
  }
  std::size_t heapPeak = peak - before;

  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) {
    auto out = aq::authorization::Canonical(body);
    if (!out.ok() || out->size() != outSize) return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf(
      "{\"input_bytes\":%zu,\"output_bytes\":%zu,\"runs\":%d,\"mib_per_s\":%.1f,"
      "\"heap_peak_bytes\":%zu,\"heap_peak_ratio\":%.2f,\"max_rss_kib\":%ld}\n",
      body.size(), outSize, runs, runs * static_cast<double>(body.size()) / (1 << 20) / seconds, heapPeak,
      static_cast<double>(heapPeak) / static_cast<double>(body.size()), ru.ru_maxrss);
  return 0;
}
