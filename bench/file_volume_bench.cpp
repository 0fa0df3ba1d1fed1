// FILE volume throughput: 1 GiB (ZOZ_BENCH_FILE_MB megabytes) written through
// the FILE device type's WRITE in 256 KiB pieces with a FLUSH at the end,
// against plain writes of the same bytes with fdatasync on the same file
// system; and read back through READ against a plain sequential read of the
// same file. The volume lives in a scratch directory under TMPDIR.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "device/pvr.h"
#include "device/pvr_int.h"

namespace {

constexpr int kPiece = 256 * 1024;

int64_t TotalBytes() {
  const char* mb = std::getenv("ZOZ_BENCH_FILE_MB");
  int64_t n = mb != nullptr ? std::atoll(mb) : 1024;
  return (n > 0 ? n : 1024) << 20;
}

const std::string& Dir() {
  static std::string dir = [] {
    benchsupport::StartThreads();
    benchsupport::StartOutput();
    return benchsupport::EnterScratchDir("zozfilebench");
  }();
  return dir;
}

std::vector<char>& Piece() {
  static std::vector<char> piece = [] {
    std::vector<char> p(kPiece);
    for (int i = 0; i < kPiece; ++i) p[static_cast<size_t>(i)] = static_cast<char>(i * 7 + 3);
    return p;
  }();
  return piece;
}

// A class and mount point of the FILE type, used through its row.
struct Volume {
  char name[16] = "BENCH";
  pvrClassDesc cls{};
  pvrMountDesc mp{};
  const PvrCallVectorIO* io = PvrIORow(DEVTYPE_FILE);
  Volume() {
    cls.name = name;
    cls.devType = DEVTYPE_FILE;
    cls.maxCapacity = HiLo64{0, 16};  // 64 GiB: the type's own limit applies
    std::strcpy(cls.directory, Dir().c_str());
    mp.devClass = &cls;
  }
  bool Open(const std::string& path, int mode, int empty) {
    int two = 0, attrLen = 0;
    HiLo64 cap{};
    char attr[PVR_VOLATTR_SIZE];
    return io != nullptr && io->Open(&mp, path.c_str(), static_cast<int>(path.size()), 0, mode, MPUSE_BITFILE,
                                     empty, 0, &two, &cap, attr, &attrLen, nullptr, 0, 0) == 0;
  }
};

void FileTypeWrite(benchmark::State& state) {
  const std::string path = Dir() + "/volume.bfs";
  const int64_t total = TotalBytes();
  for (auto _ : state) {
    Volume v;
    if (!v.Open(path, 1, 1)) {
      state.SkipWithError("OPEN failed");
      return;
    }
    int written = 0;
    for (int64_t done = 0; done < total; done += kPiece) {
      if (v.io->Write(&v.mp, Piece().data(), kPiece, &written) != 0 || written != kPiece) {
        state.SkipWithError("WRITE failed");
        return;
      }
    }
    if (v.io->Flush(&v.mp) != 0 || v.io->Dismount(&v.mp) != 0) state.SkipWithError("FLUSH failed");
  }
  state.SetBytesProcessed(state.iterations() * total);
}

void PlainWrite(benchmark::State& state) {
  const std::string path = Dir() + "/plain.bfs";
  const int64_t total = TotalBytes();
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
      state.SkipWithError("open failed");
      return;
    }
    for (int64_t done = 0; done < total; done += kPiece) {
      if (write(fd, Piece().data(), kPiece) != kPiece) {
        state.SkipWithError("write failed");
        close(fd);
        return;
      }
    }
    if (fdatasync(fd) != 0) state.SkipWithError("fdatasync failed");
    close(fd);
  }
  state.SetBytesProcessed(state.iterations() * total);
}

// One untimed read of the whole file, so both reads start from the cache.
void WarmUp(const std::string& path, std::vector<char>& buffer) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  while (read(fd, buffer.data(), kPiece) > 0) {
  }
  close(fd);
}

void FileTypeRead(benchmark::State& state) {
  const std::string path = Dir() + "/volume.bfs";
  std::vector<char> buffer(kPiece);
  WarmUp(path, buffer);
  int64_t bytes = 0;
  for (auto _ : state) {
    Volume v;
    if (!v.Open(path, 0, 0)) {
      state.SkipWithError("OPEN failed (run FileTypeWrite first)");
      return;
    }
    int got = 0;
    do {
      if (v.io->Read(&v.mp, buffer.data(), kPiece, &got) != 0) {
        state.SkipWithError("READ failed");
        return;
      }
      bytes += got;
    } while (got > 0);
    v.io->Dismount(&v.mp);
  }
  state.SetBytesProcessed(bytes);
  state.counters["MiB_each"] = static_cast<double>(bytes >> 20) / static_cast<double>(state.iterations());
}

void PlainRead(benchmark::State& state) {
  const std::string path = Dir() + "/volume.bfs";
  std::vector<char> buffer(kPiece);
  WarmUp(path, buffer);
  int64_t bytes = 0;
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      state.SkipWithError("open failed (run FileTypeWrite first)");
      return;
    }
    ssize_t n;
    while ((n = read(fd, buffer.data(), kPiece)) > 0) bytes += n;
    close(fd);
  }
  state.SetBytesProcessed(bytes);
  state.counters["MiB_each"] = static_cast<double>(bytes >> 20) / static_cast<double>(state.iterations());
}

}  // namespace

// In this order: the plain write, the FILE write (which leaves the volume
// the reads use), then the two reads of the same cached file.
BENCHMARK(PlainWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(FileTypeWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(FileTypeRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
// The writes again in the other order, so neither always follows the other.
BENCHMARK(FileTypeWrite)->Name("FileTypeWriteAgain")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(PlainWrite)->Name("PlainWriteAgain")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
// The first reads after the writes run slower whichever comes first (the
// system is still settling the written file): each read runs again, and the
// second pair is the one to compare.
BENCHMARK(PlainRead)->Name("PlainReadAgain")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(FileTypeRead)->Name("FileTypeReadAgain")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
