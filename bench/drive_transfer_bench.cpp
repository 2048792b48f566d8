// A large file (1 GiB unless BENCH_DRIVE_BYTES says otherwise) through GoogleDriveClient against
// the in-process fake Drive: a resumable upload in 5 MiB chunks read from disk, and a chunked
// download written to disk. The fake runs in a child process; the figures are throughput and each
// side's peak resident memory, which stays far below the file size because neither side holds
// the file in memory (the fake keeps contents on disk too). Run each benchmark in its own process
// (bench/drive_transfer.sh) so that the client's peak is its own.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "fakes/fake_cloud.h"
#include "fakes/fake_drive.h"
#include "gdrive_client.h"

namespace fs = std::filesystem;

namespace {

uint64_t bench_bytes() {
  const char* v = std::getenv("BENCH_DRIVE_BYTES");
  return v && *v ? std::strtoull(v, nullptr, 10) : (1ull << 30);
}

double peak_rss_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB on Linux
}

// A scratch directory with a source file of `bytes` pseudo-random bytes, written in 1 MiB pieces.
struct Scratch {
  fs::path dir;
  fs::path source;
  explicit Scratch(uint64_t bytes) {
    const char* base = std::getenv("BENCH_DIR");
    dir = fs::path(base && *base ? base : fs::temp_directory_path().string()) /
          ("tessary-drive-bench-" + base::hex_encode(base::random_bytes(6)));
    fs::create_directories(dir);
    source = dir / "recording.mp4";
    std::ofstream out(source, std::ios::binary);
    std::string piece = base::random_bytes(1 << 20);
    for (uint64_t left = bytes; left > 0;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
      out.write(piece.data(), static_cast<std::streamsize>(n));
      left -= n;
      piece[left % piece.size()] ^= 0x5A;  // pieces differ from one another
    }
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Compares two files piece by piece.
bool same_content(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
  std::vector<char> p(1 << 20), q(1 << 20);
  while (x && y) {
    x.read(p.data(), static_cast<std::streamsize>(p.size()));
    y.read(q.data(), static_cast<std::streamsize>(q.size()));
    if (x.gcount() != y.gcount() || !std::equal(p.begin(), p.begin() + x.gcount(), q.begin())) return false;
  }
  return true;
}

// The fake Drive in a child process, so that each side's peak memory is its own.
class FakeDriveProcess {
 public:
  // Starts the fake; when `seed` is given, the fake holds a copy of it as "recording.mp4".
  explicit FakeDriveProcess(const fs::path& seed = {}) {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      // Request bodies of 5 MiB are taken on whichever of the server's 64 threads is free; with
      // glibc's sliding mmap threshold each thread's arena would keep such a buffer after use.
      mallopt(M_MMAP_THRESHOLD, 1 << 20);
      {
        fakes::FakeCloud cloud;
        cloud.set_recorded_body_limit(0);
        fakes::FakeDrive drive(cloud);
        std::string id = seed.empty() ? "" : drive.add_file_from_disk("recording.mp4", {"root"}, seed, "video/mp4");
        std::string hello = cloud.url() + "\n" + id + "\n" + drive.content_path("x").parent_path().string() + "\n";
        if (write(up[1], hello.data(), hello.size()) < 0) _exit(1);
        char c;
        while (read(down[0], &c, 1) > 0) {
        }
      }
      rusage u{};
      getrusage(RUSAGE_SELF, &u);
      std::string peak = std::to_string(u.ru_maxrss);
      if (write(up[1], peak.data(), peak.size()) < 0) _exit(1);
      _exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    from_ = up[0];
    to_ = down[1];
    std::string hello = read_until_lines(3);
    auto lines = base::split(hello, '\n');
    url_ = lines[0];
    seeded_id_ = lines[1];
    dir_ = lines[2];
  }
  ~FakeDriveProcess() { stop(); }

  const std::string& url() const { return url_; }
  const std::string& seeded_id() const { return seeded_id_; }
  fs::path content_path(const std::string& id) const { return dir_ / id; }

  // Stops the fake; returns its peak resident memory in MiB.
  double stop() {
    if (pid_ <= 0) return peak_;
    ::close(to_);
    std::string text;
    char buf[64];
    for (ssize_t n; (n = read(from_, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(from_);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    peak_ = text.empty() ? 0 : std::stod(text) / 1024.0;
    return peak_;
  }

 private:
  std::string read_until_lines(int lines) {
    std::string text;
    char c;
    while (std::count(text.begin(), text.end(), '\n') < lines && read(from_, &c, 1) == 1) text += c;
    return text;
  }
  pid_t pid_ = -1;
  int from_ = -1, to_ = -1;
  std::string url_, seeded_id_;
  fs::path dir_;
  double peak_ = 0;
};

// Progress lines go to standard output; keep them out of the benchmark's table.
struct QuietStdout {
  int saved;
  QuietStdout() {
    std::fflush(stdout);
    saved = dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    dup2(saved, 1);
    ::close(saved);
  }
};

void report(benchmark::State& state, uint64_t bytes, double client_before, double fake_peak) {
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
  state.counters["file_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["client_rss_before_MiB"] = client_before;
  state.counters["client_peak_rss_MiB"] = peak_rss_mib();
  state.counters["fake_peak_rss_MiB"] = fake_peak;
}

void BM_DriveUpload(benchmark::State& state) {
  const uint64_t bytes = bench_bytes();
  Scratch scratch(bytes);
  FakeDriveProcess fake;
  ::setenv("TESSARY_CLOUD_URL", fake.url().c_str(), 1);
  gdrive::GoogleDriveClient client([] { return std::string("bench-token"); });
  double before = peak_rss_mib();
  int n = 0;
  for (auto _ : state) {
    std::string name = "upload-" + std::to_string(n++) + ".mp4";
    std::string id;
    {
      QuietStdout quiet;
      id = client.upload_file(scratch.source.string(), name, "root");
    }
    state.PauseTiming();
    bool same = !id.empty() && same_content(scratch.source, fake.content_path(id));
    fs::remove(fake.content_path(id));  // keep the disk footprint to one copy
    state.ResumeTiming();
    if (!same) {
      state.SkipWithError("uploaded content differs");
      break;
    }
  }
  report(state, bytes, before, fake.stop());
}

void BM_DriveDownload(benchmark::State& state) {
  const uint64_t bytes = bench_bytes();
  Scratch scratch(bytes);
  FakeDriveProcess fake(scratch.source);
  ::setenv("TESSARY_CLOUD_URL", fake.url().c_str(), 1);
  gdrive::GoogleDriveClient client([] { return std::string("bench-token"); });
  fs::path dest = scratch.dir / "downloaded.mp4";
  double before = peak_rss_mib();
  for (auto _ : state) {
    {
      QuietStdout quiet;
      client.download_file_by_id(fake.seeded_id(), dest.string());
    }
    state.PauseTiming();
    bool same = same_content(scratch.source, dest);
    state.ResumeTiming();
    if (!same) {
      state.SkipWithError("downloaded content differs");
      break;
    }
  }
  report(state, bytes, before, fake.stop());
}

}  // namespace

// One transfer per run is already seconds long; the content checks are not timed.
BENCHMARK(BM_DriveUpload)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_DriveDownload)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK_MAIN();
