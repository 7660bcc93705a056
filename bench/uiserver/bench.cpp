// Serving one file with per-request Brotli decompression, side by side with
// the floor (decompression alone, in a loop) and with serving the same bytes
// stored plain.
//
//   uiserver_bench [file] [seconds-per-mode]
//
// Without a file, the largest file of the embedded UI is used; with one, the
// file is compressed here exactly as the packer does it.
#include <brotli/encode.h>
#include <curl/curl.h>
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include "uiserver/asset_lookup.h"
#include "uiserver/embedded.h"
#include "uiserver/ui_server.h"

using namespace hm::uiserver;
using Clock = std::chrono::steady_clock;

namespace {

struct Result {
  double perSecond = 0;
  double mbPerSecond = 0;
};

template <class Fn>
Result measure(double seconds, std::size_t bytesPerOp, Fn op) {
  for (int i = 0; i < 20; ++i) op();  // warm-up
  std::size_t n = 0;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    op();
    ++n;
  }
  const double s = std::chrono::duration<double>(Clock::now() - start).count();
  return {n / s, n * static_cast<double>(bytesPerOp) / s / 1e6};
}

std::size_t sink(char*, std::size_t size, std::size_t n, void* total) {
  *static_cast<std::size_t*>(total) += size * n;
  return size * n;
}

// One keep-alive client, requests one after another.
Result serveLoop(const std::string& url, std::size_t expected, double seconds) {
  CURL* curl = curl_easy_init();
  std::size_t got = 0;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &sink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &got);
  bool failed = false;
  const Result r = measure(seconds, expected, [&] {
    got = 0;
    if (curl_easy_perform(curl) != CURLE_OK || got != expected) failed = true;
  });
  curl_easy_cleanup(curl);
  if (failed) std::fprintf(stderr, "warning: some answers from %s were incomplete\n", url.c_str());
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;

  // The file under test, compressed.
  std::string key, compressed;
  std::vector<AssetEntry> entries;
  std::vector<std::uint32_t> slots;
  std::unique_ptr<AssetTable> own;
  const AssetTable* table = &embeddedUiAssets();
  if (argc > 1) {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[1]);
      return 1;
    }
    const std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    compressed.resize(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
    std::size_t size = compressed.size();
    BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_MAX_WINDOW_BITS, BROTLI_MODE_GENERIC,
                          plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                          reinterpret_cast<std::uint8_t*>(compressed.data()));
    compressed.resize(size);
    const std::string name = argv[1];
    key = "/" + name.substr(name.find_last_of('/') + 1);
    entries.push_back({key, compressed});
    // The page shell must exist as fallback target; the benchmark never asks for it.
    std::vector<std::string_view> keys{key};
    slots = layoutAssetSlots(keys);
    own = std::make_unique<AssetTable>(entries.data(), entries.size(), slots.data(), slots.size());
    table = own.get();
  } else {
    for (const AssetEntry& e : table->entries())
      if (e.compressed.size() > compressed.size()) key = e.key, compressed = e.compressed;
  }
  const std::optional<std::string> plain = decompressAsset(compressed);
  if (!plain) {
    std::fprintf(stderr, "no file to serve\n");
    return 1;
  }
  std::printf("file %s: %zu bytes plain, %zu bytes compressed\n\n", key.c_str(), plain->size(),
              compressed.size());

  // 1. The floor: decompression alone.
  const Result floor = measure(seconds, plain->size(), [&] {
    if (!decompressAsset(compressed)) std::abort();
  });

  // 2. The UI server, decompressing on every request, on listeners of its own
  // as start-up hands them over.
  Listeners listeners = Listeners::bind(0);
  const std::uint16_t uiPort = listeners.port();
  UiServer server(*table);
  server.start(std::move(listeners));
  if (server.waitUntilSettled(std::chrono::seconds(5)) != UiServer::State::Serving) return 1;
  const Result served =
      serveLoop("http://127.0.0.1:" + std::to_string(uiPort) + key, plain->size(), seconds);

  // 3. The same bytes held plain, by the same HTTP library and answer shape.
  httplib::Server plainServer;
  plainServer.set_keep_alive_max_count(100);
  plainServer.set_tcp_nodelay(true);
  auto body = std::make_shared<const std::string>(*plain);
  plainServer.Get(".*", [body](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(body->size(), "text/css",
                             [body](std::size_t off, std::size_t len, httplib::DataSink& sink) {
                               return sink.write(body->data() + off, len);
                             });
  });
  const int plainPort = plainServer.bind_to_any_port("127.0.0.1");
  if (plainPort <= 0) return 1;
  std::thread plainThread([&] { plainServer.listen_after_bind(); });
  while (!plainServer.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const Result plainServed =
      serveLoop("http://127.0.0.1:" + std::to_string(plainPort) + key, plain->size(), seconds);
  plainServer.stop();
  plainThread.join();

  std::printf("%-40s %12s %12s\n", "mode", "per second", "MB/s plain");
  std::printf("%-40s %12.0f %12.1f\n", "Brotli decompression alone (floor)", floor.perSecond,
              floor.mbPerSecond);
  std::printf("%-40s %12.0f %12.1f\n", "served, decompressed per request", served.perSecond,
              served.mbPerSecond);
  std::printf("%-40s %12.0f %12.1f\n", "served from plain bytes", plainServed.perSecond,
              plainServed.mbPerSecond);
  std::printf("\nserved-compressed / served-plain: %.2f\n", served.perSecond / plainServed.perSecond);
  std::printf("served-compressed / decompression floor: %.2f\n", served.perSecond / floor.perSecond);
  return 0;
}
