// Object data through a storage-service session onto a FILE volume: stores
// of 1 MiB and 64 MiB objects, each committed, and their whole retrieves,
// with CRCDATA off and on and with the default and the large transfer
// buffers; beside them, in the same run and file system, the anchors: a
// write of the same bytes ending in fdatasync, and a sequential read of that
// file. Sequential storage itself writes the object onto a FILE volume
// through the real device layer; each stored object is released again
// (outside the timed part), so the volume is emptied and written from its
// front by the next store.
//
//   build/bench/zoz_bench --benchmark_filter='SsTransfer|FileAnchor'
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/agent_support.h"
#include "bench/bench_support.h"
#include "database/db.h"
#include "dbbackup/ic.h"
#include "kernel/opt.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/storage/ss_stream_fixture.h"
#include "tests/storage/ss_test_support.h"

namespace {

constexpr int32_t kPool = 2;
constexpr size_t kPiece = 256 * 1024;  // what the data source hands at a time

struct Bench {
  std::string dir;
  ServerOptions options{};
  pvr::LibraryVector savedLibrary{};
  ssSession* session = nullptr;
  std::vector<unsigned char> data;
  std::vector<SegmentDesc> segs;  // the last object stored
  int32_t format = 0;
};

Bench* Up() {
  static Bench* b = [] {
    auto* x = new Bench;
    if (!benchagent::ClaimRole(benchagent::kLocal) || !benchsupport::StartKernel()) return static_cast<Bench*>(nullptr);
    x->dir = benchsupport::EnterScratchDir("zoz-sstransfer");
    if (x->dir.empty() || !benchsupport::StartEngine(x->dir, 16, 16, 256)) return static_cast<Bench*>(nullptr);
    if (DbObjInit(8) != 0 || DbMountObjects() != 0) return static_cast<Bench*>(nullptr);
    tb::TbInstallLocalBackend();
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, &x->options);
    sstest::InstallNeighboursWithRealSequential();
    sdtest::UseRealSequentialTransfers();
    as::SetDeviceForTest(nullptr);
    sdtest::NoLibrariesUp(&x->savedLibrary);
    // Volumes of 1 GiB: the largest object fits one.
    if (sdtest::DefineFileClass(1, "FILECLASS", x->dir, uint64_t{1} << 30, 4) == nullptr)
      return static_cast<Bench*>(nullptr);
    tmTxnDesc* t = nullptr;
    bool ok = tmBegin(&t) == 0 && ssInstall(t, sstest::InstallDate(), 0) == 0 && icInstall(t) == 0 &&
              sstest::SeedClass(t, "FILECLASS", 1, SS_STRATEGY_SEQ,
                                {{PVR_ATTR_DEVTYPE, sstest::DevTypeValue(DEVTYPE_FILE)}}) == 0 &&
              sstest::SeedPool(t, sstest::Pool("FILEPOOL", kPool, SS_STRATEGY_SEQ, 1)) == 0 &&
              sstest::SetMarks(t, 2, 3, 200, -1) == 0 && tmEnd(t) == 0;
    if (!ok || ssInit(0) != 0 || SsFindPool(kPool) == nullptr) return static_cast<Bench*>(nullptr);
    SsFindPool(kPool)->dataFormat = 0;
    // Two volumes: a store finds one free while the session still holds
    // the other from the last retrieve.
    sdtest::DefineFileVolume(x->dir + "/V101.BFS", 101, kPool);
    sdtest::DefineFileVolume(x->dir + "/V102.BFS", 102, kPool);
    if (ssBeginSession(6, nullptr, &x->session) != 0) return static_cast<Bench*>(nullptr);
    x->data.resize(64u << 20);
    uint32_t v = 12345;
    for (auto& c : x->data) {
      v = v * 1103515245u + 12345u;
      c = static_cast<unsigned char>(v >> 16);
    }
    return x;
  }();
  return b;
}

struct Source {
  const unsigned char* data;
  size_t size, pos;
  static int Call(void* context, unsigned char* buffer, int32_t room, int32_t* received) {
    auto* s = static_cast<Source*>(context);
    size_t n = std::min({static_cast<size_t>(room), kPiece, s->size - s->pos});
    std::memcpy(buffer, s->data + s->pos, n);
    s->pos += n;
    *received = static_cast<int32_t>(n);
    return 0;
  }
};

uint64_t gSinkSum = 0;
int Sink(void*, const unsigned char* data, int32_t length) {
  gSinkSum += data[0] + data[length - 1];
  return 0;
}

// The last object stored released: its volume is empty again.
int Release(Bench* b) {
  if (b->segs.empty()) return 0;
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return -1;
  int rc = 0;
  for (const SegmentDesc& s : b->segs)
    if (rc == 0) rc = ssDealloc(t, kPool, &s, s.size);
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  b->segs.clear();
  return tmEnd(t);
}

int StoreOnce(Bench* b, size_t size) {
  tmTxnDesc* t = nullptr;
  int32_t st = 0;
  HiLo64 est{static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32)};
  if (tmBegin(&t) != 0 || ssOpenPoolById(t, kPool, &st) != 0 || ssAlloc(b->session, t, kPool, 0, est, nullptr, 0) != 0)
    return -1;
  Source src{b->data.data(), size, 0};
  SegmentDesc one{};
  SegmentDesc* list = nullptr;
  int32_t count = 0;
  HiLo64 bytes{}, t1{}, t2{};
  int rc = ssStore(b->session, t, 0, HiLo64{1, 0}, kPool, 8, 0, est, Source::Call, &src, SS_STORE_WHOLE, &list,
                   &count, &one, &bytes, &t1, &t2, &b->format);
  b->segs.clear();
  if (rc == 0 && count == 1) b->segs.push_back(one);
  for (int i = 0; i < count && list != nullptr; ++i) b->segs.push_back(list[i]);
  if (list != nullptr) PK_FREE(list);
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  return tmEnd(t);
}

void Configure(Bench* b, benchmark::State& state) {
  SsFindPool(kPool)->crcData = static_cast<int32_t>(state.range(1));
  b->options.useLargeBuffers = static_cast<int32_t>(state.range(2));
}

void SsTransferStore(benchmark::State& state) {
  Bench* b = Up();
  if (b == nullptr) {
    state.SkipWithError("the storage services could not be set up");
    return;
  }
  Configure(b, state);
  size_t size = static_cast<size_t>(state.range(0)) << 20;
  for (auto _ : state) {
    state.PauseTiming();
    const int released = Release(b);
    state.ResumeTiming();
    if (released != 0 || StoreOnce(b, size) != 0) state.SkipWithError("the store failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void SsTransferRtrv(benchmark::State& state) {
  Bench* b = Up();
  if (b == nullptr) {
    state.SkipWithError("the storage services could not be set up");
    return;
  }
  Configure(b, state);
  size_t size = static_cast<size_t>(state.range(0)) << 20;
  const int released = Release(b);
  const int stored = released == 0 ? StoreOnce(b, size) : released;
  if (stored != 0) {
    state.SkipWithError("the store failed");
    return;
  }
  for (auto _ : state) {
    tmTxnDesc* t = nullptr;
    HiLo64 est{static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32)};
    if (tmBegin(&t) != 0) break;
    int rc = ssRtrv(b->session, t, 0, HiLo64{1, 0}, HiLo64{0, 0}, HiLo64{0, 0}, kPool, b->segs.data(),
                    static_cast<int32_t>(b->segs.size()), b->format, 2, 0, 0, 0, est, Sink, nullptr);
    tmEnd(t);
    if (rc != 0) state.SkipWithError("the retrieve failed");
  }
  // The session gives up the volume it kept mounted for input.
  ssEndSession(b->session);
  b->session = nullptr;
  if (ssBeginSession(6, nullptr, &b->session) != 0) state.SkipWithError("no new session");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The anchors: the same bytes written in pieces of the data source's size
// and made durable with one fdatasync, and read back sequentially.
void FileAnchorWrite(benchmark::State& state) {
  Bench* b = Up();
  if (b == nullptr) {
    state.SkipWithError("the storage services could not be set up");
    return;
  }
  size_t size = static_cast<size_t>(state.range(0)) << 20;
  std::string path = b->dir + "/anchor";
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t at = 0; at < size; at += kPiece)
      if (::write(fd, b->data.data() + at, std::min(kPiece, size - at)) < 0) state.SkipWithError("write");
    ::fdatasync(fd);
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

void FileAnchorRead(benchmark::State& state) {
  Bench* b = Up();
  if (b == nullptr) {
    state.SkipWithError("the storage services could not be set up");
    return;
  }
  size_t size = static_cast<size_t>(state.range(0)) << 20;
  std::string path = b->dir + "/anchor";
  {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    for (size_t at = 0; at < size; at += kPiece)
      if (::write(fd, b->data.data() + at, std::min(kPiece, size - at)) < 0) state.SkipWithError("write");
    ::fdatasync(fd);
    ::close(fd);
  }
  std::vector<unsigned char> buffer(kPiece);
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_RDONLY);
    ssize_t n;
    while ((n = ::read(fd, buffer.data(), buffer.size())) > 0) gSinkSum += buffer[0] + buffer[static_cast<size_t>(n) - 1];
    ::close(fd);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// Arguments: MiB, CRCDATA, USELARGEBUFFERS.
void TransferArgs(benchmark::internal::Benchmark* b) {
  for (int64_t mb : {1, 64})
    for (int64_t crc : {0, 1})
      for (int64_t large : {0, 1}) b->Args({mb, crc, large});
}

}  // namespace

BENCHMARK(FileAnchorWrite)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(FileAnchorRead)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SsTransferStore)->Apply(TransferArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(SsTransferRtrv)->Apply(TransferArgs)->Unit(benchmark::kMillisecond)->UseRealTime();
