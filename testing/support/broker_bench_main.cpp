// The moving parts of bench/secure_broker.sh:
//   aq-broker-bench floor              a minimal Beast server answering a fixed 200
//   aq-broker-bench service ID CONV    a stand-in service answering the status query
//                                       of request ID in conversation CONV
//   aq-broker-bench load PORT TOKEN CONV ID CALLERS SECONDS LORIS
//                                       the load: CALLERS kept-alive callers
//                                       alternating GET /v1/targets and POST
//                                       /v1/status, LORIS callers sending one byte
//                                       a second; prints one JSON line
// The servers print their port on the first line and serve until killed.
#include <utility>

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using SteadyClock = std::chrono::steady_clock;

namespace {

// A thread per connection, synchronous reads and writes: the least a Beast
// server can do per request.
int serveFixed(const std::string& contentType, const std::string& body) {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  std::printf("%u\n", acceptor.local_endpoint().port());
  std::fflush(stdout);
  for (;;) {
    tcp::socket socket(ioc);
    acceptor.accept(socket);
    std::thread([s = std::move(socket), contentType, body]() mutable {
      beast::flat_buffer buffer;
      beast::error_code ec;
      for (;;) {
        bhttp::request<bhttp::string_body> req;
        bhttp::read(s, buffer, req, ec);
        if (ec) return;
        bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
        res.set(bhttp::field::content_type, contentType);
        res.body() = body;
        res.keep_alive(req.keep_alive());
        res.prepare_payload();
        bhttp::write(s, res, ec);
        if (ec || !req.keep_alive()) return;
      }
    }).detach();
  }
}

struct Totals {
  std::mutex mu;
  std::vector<double> latenciesMs;
  long failures = 0;
  std::vector<double> lorisCutSeconds;
  long lorisNotCut = 0;
};

std::string envOr(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : fallback;
}

void caller(uint16_t port, const std::string& token, const std::string& conv, const std::string& id,
            SteadyClock::time_point end, int index, Totals& totals) {
  std::vector<double> mine;
  long failed = 0;
  net::io_context ioc;
  auto connect = [&](tcp::socket& s) {
    beast::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    return !ec;
  };
  tcp::socket socket(ioc);
  bool open = connect(socket);
  beast::flat_buffer buffer;
  // The secure broker's two calls unless the environment names others.
  const std::string getTarget = envOr("AQ_BENCH_GET", "/v1/targets?conversation_id=" + conv);
  const std::string postTarget = envOr("AQ_BENCH_POST", "/v1/status");
  const std::string statusBody =
      envOr("AQ_BENCH_POST_BODY", "{\"request_id\":\"" + id + "\",\"conversation_id\":\"" + conv + "\"}");
  for (long n = index; SteadyClock::now() < end; ++n) {
    if (!open) {
      socket = tcp::socket(ioc);
      open = connect(socket);
      if (!open) {
        ++failed;
        continue;
      }
    }
    bhttp::request<bhttp::string_body> req;
    if (n % 2 == 0) {
      req = {bhttp::verb::get, getTarget, 11};
    } else {
      req = {bhttp::verb::post, postTarget, 11};
      req.set(bhttp::field::content_type, "application/json");
      req.body() = statusBody;
    }
    req.set(bhttp::field::host, "127.0.0.1");
    req.set(bhttp::field::authorization, "Bearer " + token);
    req.prepare_payload();
    const auto t0 = SteadyClock::now();
    beast::error_code ec;
    bhttp::write(socket, req, ec);
    bhttp::response<bhttp::string_body> res;
    if (!ec) bhttp::read(socket, buffer, res, ec);
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    if (ec || res.result_int() != 200) {
      ++failed;
      open = false;
      buffer.clear();
      continue;
    }
    mine.push_back(ms);
    if (!res.keep_alive()) open = false;
  }
  std::lock_guard<std::mutex> lock(totals.mu);
  totals.latenciesMs.insert(totals.latenciesMs.end(), mine.begin(), mine.end());
  totals.failures += failed;
}

// One byte a second of a header that never ends, until the server cuts it.
void loris(uint16_t port, SteadyClock::time_point end, Totals& totals) {
  while (SteadyClock::now() + std::chrono::seconds(7) < end) {
    net::io_context ioc;
    tcp::socket s(ioc);
    beast::error_code ec;
    s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return;
    const auto t0 = SteadyClock::now();
    const std::string slow = "GET /v1/targets HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(100, 's');
    bool cut = false;
    for (char c : slow) {
      net::write(s, net::buffer(&c, 1), ec);
      if (ec) {
        cut = true;
        break;
      }
      // A cut shows as the end of the stream within the second's wait.
      s.non_blocking(true);
      for (int i = 0; i < 10 && !cut; ++i) {
        char b;
        s.read_some(net::buffer(&b, 1), ec);
        if (ec && ec != net::error::would_block) cut = true;
        else std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      s.non_blocking(false);
      if (cut || SteadyClock::now() - t0 > std::chrono::seconds(20)) break;
    }
    std::lock_guard<std::mutex> lock(totals.mu);
    if (cut) {
      totals.lorisCutSeconds.push_back(std::chrono::duration<double>(SteadyClock::now() - t0).count());
    } else {
      ++totals.lorisNotCut;
    }
  }
}

double percentile(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::size_t k = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
  return v[k];
}

int load(char** argv) {
  const uint16_t port = static_cast<uint16_t>(std::stoi(argv[2]));
  const std::string token = argv[3], conv = argv[4], id = argv[5];
  const int callers = std::stoi(argv[6]);
  const int seconds = std::stoi(argv[7]);
  const int lorises = std::stoi(argv[8]);
  const auto end = SteadyClock::now() + std::chrono::seconds(seconds);
  Totals totals;
  std::vector<std::thread> threads;
  for (int i = 0; i < lorises; ++i) threads.emplace_back([&] { loris(port, end, totals); });
  for (int i = 0; i < callers; ++i) threads.emplace_back([&, i] { caller(port, token, conv, id, end, i, totals); });
  for (auto& t : threads) t.join();
  std::vector<double>& lat = totals.latenciesMs;
  const double rps = static_cast<double>(lat.size()) / seconds;
  double p50 = percentile(lat, 0.50), p99 = percentile(lat, 0.99);
  double cutMin = 0, cutMax = 0;
  if (!totals.lorisCutSeconds.empty()) {
    cutMin = *std::min_element(totals.lorisCutSeconds.begin(), totals.lorisCutSeconds.end());
    cutMax = *std::max_element(totals.lorisCutSeconds.begin(), totals.lorisCutSeconds.end());
  }
  std::printf(
      "{\"requests\":%zu,\"rps\":%.0f,\"p50_ms\":%.2f,\"p99_ms\":%.2f,\"failed\":%ld,\"loris_cut\":%zu,"
      "\"loris_not_cut\":%ld,\"loris_cut_min_s\":%.2f,\"loris_cut_max_s\":%.2f}\n",
      lat.size(), rps, p50, p99, totals.failures, totals.lorisCutSeconds.size(), totals.lorisNotCut, cutMin,
      cutMax);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "floor" && argc == 2) return serveFixed("text/plain", "ok");
  if (mode == "service" && argc == 4) {
    return serveFixed("application/json", std::string("{\"id\":\"") + argv[2] + "\",\"conversation_id\":\"" +
                                              argv[3] + "\",\"state\":\"pending\",\"broker_verified\":true}");
  }
  if (mode == "load" && argc == 9) return load(argv);
  std::fprintf(stderr, "usage: aq-broker-bench floor | service ID CONV | load PORT TOKEN CONV ID CALLERS SECONDS LORIS\n");
  return 2;
}
