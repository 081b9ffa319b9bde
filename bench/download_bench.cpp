// A release file of 512 MiB streamed from a loopback server to disk and hashed on the way: the
// time it takes and how far the process's peak memory rose meanwhile (it should stay flat,
// a few MiB, whatever the file's size).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <httplib.h>

#include "updates/fetch.h"

namespace {

// Linux reports the high-water mark in KiB and it never falls, so subtracting two readings shows
// only growth beyond the earlier peak.
long peak_kib() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_StreamedReleaseDownload(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0)) * 1024 * 1024;
  httplib::Server server;
  server.Get("/files/big.bin", [size](const httplib::Request&, httplib::Response& res) {
    // The provider runs in this same process, so each chunk is capped at 256 KiB to keep the
    // server's own buffers from swelling the measured peak.
    res.set_content_provider(size, "application/octet-stream",
                             [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                               std::string chunk(std::min<std::size_t>(length, 256 * 1024), '\0');
                               // Every byte depends on its absolute offset, so the content is the
                               // same however the transfer is split into chunks.
                               for (std::size_t i = 0; i < chunk.size(); ++i)
                                 chunk[i] = static_cast<char>((offset + i) * 31);
                               return sink.write(chunk.data(), chunk.size());
                             });
  });
  // Binding comes before the thread starts, so the port is known here and the loop below only
  // waits for the accept loop.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const auto file = std::filesystem::temp_directory_path() / ("download_bench_" + std::to_string(::getpid()));
  updates::FetchLimits limits{30, 600, static_cast<std::size_t>(size), "file_too_large"};
  const long before = peak_kib();
  for (auto _ : state) {
    auto r = updates::fetch_to_file("http://127.0.0.1:" + std::to_string(port) + "/files/big.bin", {}, limits, file);
    if (!r.ok || r.size != size) state.SkipWithError(("download failed: " + r.error).c_str());
    benchmark::DoNotOptimize(r.sha256);
  }
  state.counters["peak_rise_MiB"] = static_cast<double>(peak_kib() - before) / 1024.0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  std::error_code ec;
  std::filesystem::remove(file, ec);
  // Stopping makes the listening call return; without it the join would wait forever, and the
  // thread must be joined before it is destroyed.
  server.stop();
  serving.join();
}

}  // namespace

// The argument is in MiB, so 512 becomes 536870912 bytes, downloaded once.
BENCHMARK(BM_StreamedReleaseDownload)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
