// Disk-pool writes across crashes. A server-role child (fork and exec of
// this test program) restarts the engine on the test's volumes, starts the
// storage services and disk storage, stores objects into disk segments and
// reports each one before and after its commit; it is killed with SIGKILL
// after a number of commits drawn from the run's seed, some time after a
// report that a commit begins (inside the prepare's syncs or the database
// commit). After each restart every segment reported committed reads back
// byte for byte, one whose commit was under way is there whole or not at
// all, DS.Segments holds exactly those segments and the volume's bit vector
// allocates exactly their blocks. ZOZ_DS_CRASH_SEED and ZOZ_DS_CRASH_RUNS
// replay or widen the runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "database/bv.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "storage/ds.h"
#include "storage/ds_int.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "contract/admstart.h"
#include "tests/database/db_engine_test_support.h"
#include "tests/database/db_test_support.h"
#include "tests/storage/ss_test_support.h"
#include "tests/support/process.h"
#include "tests/support/run_budget.h"
#include "tests/table/local_db_fixture.h"

namespace {

constexpr int32_t kPool = 5;
constexpr int32_t kVol = 1;
constexpr int kVolPages = 16384;

struct Report {
  int32_t kind;  // 1 commit begins, 2 committed, 3 started
  int32_t start;
  uint32_t size;
  uint32_t key;  // the object's data
};

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

int ReadReport(int fd, Report* report, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return -1;
  ssize_t n = read(fd, report, sizeof(*report));
  if (n == static_cast<ssize_t>(sizeof(*report))) return 1;
  return n == 0 ? 0 : -1;
}

std::vector<unsigned char> Data(uint32_t key, uint32_t size) {
  std::vector<unsigned char> v(size);
  uint32_t x = key * 2654435761u + 1;
  for (uint32_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = static_cast<unsigned char>(x >> 24);
  }
  return v;
}

// Storage services and disk storage over the running engine, the volume
// online (the previous process may still hold it for a moment): true when up.
bool StartStorage() {
  if (ssInit(0) != 0 || DsInit() != 0) return false;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (dsIsOnline(kVol) == 0) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (ds::VaryThreadsRunning() == 0) {
      tmTxnDesc* t = nullptr;
      if (tmBegin(&t) != 0) return false;
      DsVaryOnDisk(t, kVol, nullptr);
      tmEnd(t);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void StopStorage() {
  ds::Term();
  ss::Term();
}

// One object in a transaction: 0 with its segment, the commit's result in
// *committed (reported around it).
int StoreObject(const std::vector<unsigned char>& data, uint32_t key, int fd) {
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) return -1;
  ssTxnDesc* s = nullptr;
  int rc = sstest::WriteToDiskPool(t, kPool, data, 32768, false, &s);  // one volume: never a switch
  if (rc == 0 && s->numSegs != 1) rc = -8;
  if (rc != 0) {
    tmAbort(t);
    return rc;
  }
  Report r{1, s->segs[0].start, static_cast<uint32_t>(data.size()), key};
  if (write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(4);
  rc = tmEnd(t);
  if (rc == 0) {
    r.kind = 2;
    if (write(fd, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) _exit(4);
  }
  return rc;
}

struct Live {
  uint32_t size;
  uint32_t key;
};

class DsCrash : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    if (HasFatalFailure()) return;
    StopStorage();
    ss::SetNeighboursForTest(nullptr);
    volume_ = dir_.file("disk1.dsk");
    int fd = ::open(volume_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kVolPages) * 4096), 0);
    ::close(fd);
    InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(ssInstall(t, sstest::InstallDate(), 0), 0);
      ASSERT_EQ(sstest::SeedPool(t, sstest::Pool("DISKPOOL", kPool, SS_STRATEGY_DISK, 0)), 0);
    });
    ASSERT_EQ(ssInit(0), 0);
    ASSERT_EQ(DsInit(), 0);
    InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(DsDefineVol(t, kVol, kPool, volume_.c_str(), 0, "ADMIN"), 0); });
  }
  void TearDown() override {
    StopStorage();
    ss::SetNeighboursForTest(nullptr);
    localdb::LocalDbFixture::TearDown();
  }

  void Halt() {
    StopStorage();
    tbSetBackendVector(nullptr);
    HaltEngine();
    DbObjTerm();
  }

  void Restart() {
    RestartEngine();
    if (HasFatalFailure()) return;
    MountLocalTables();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(StartStorage());
  }

  // One run: the child started and killed; the reports that came back.
  void Run(uint64_t seed, std::vector<Report>* reports) {
    std::mt19937 rng(static_cast<uint32_t>(seed ^ 0x5A5A5A5A));
    int killAfter = static_cast<int>(rng() % 6);  // 0: at a random point of the start or first stores
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    zoztest::ProcOptions options;
    options.setEnv = {{"ZOZ_DS_CRASH_CHILD", dir_.path()},
                      {"ZOZ_DS_CRASH_RUN_SEED", std::to_string(seed)},
                      {"ZOZ_DS_CRASH_FD", std::to_string(fds[1])},
                      {"TMPDIR", dir_.path()}};
    options.keepFds = {fds[1]};
    options.outputFile = dir_.file("child.out");
    std::unique_ptr<zoztest::Process> child = zoztest::StartTestChild("DsCrashChild.Run", options);
    close(fds[1]);
    Report r{};
    if (killAfter == 0) {
      if (ReadReport(fds[0], &r, 60000) == 1) reports->push_back(r);
      for (int i = static_cast<int>(rng() % 200); i > 0; --i) {
        if (ReadReport(fds[0], &r, 1) == 1) reports->push_back(r);
      }
    } else {
      int commits = 0;
      for (;;) {
        int rc = ReadReport(fds[0], &r, 60000);
        if (rc <= 0) break;
        reports->push_back(r);
        if (r.kind == 2 && ++commits >= killAfter) break;
        // Now and then inside the commit that has just begun: its syncs
        // or the database's commit.
        if (r.kind == 1 && commits + 1 >= killAfter && rng() % 2 == 0) {
          std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
          break;
        }
      }
    }
    child->signal(SIGKILL);
    zoztest::ProcResult ended = child->wait(30000);
    while (ReadReport(fds[0], &r, 0) == 1) reports->push_back(r);
    close(fds[0]);
    ASSERT_FALSE(ended.timedOut) << "the child did not end after SIGKILL";
    ASSERT_NE(ended.signal, 0) << "child exit " << ended.status << ": " << dir_.read("child.out");
  }

  // The segment's bytes as stored now: true when they are the object's.
  static bool ReadsBack(int32_t start, const Live& l) {
    tmTxnDesc* t = nullptr;
    if (tmBegin(&t) != 0) return false;
    ssTxnDesc* s = SsParticipate(t);
    std::vector<unsigned char> back;
    int rc = DsOpenSeg(s, kVol, start, 0, HiLo64{l.size, 0});
    while (rc == 0) {
      unsigned char buffer[32768];
      int32_t got = 0;
      rc = DsReadSeg(s, buffer, sizeof buffer, &got);
      if (got == 0) break;
      back.insert(back.end(), buffer, buffer + got);
    }
    DsCloseSeg(s);
    tmEnd(t);
    return rc == 0 && back == Data(l.key, l.size);
  }

  static bool SegmentRow(int32_t start) {
    bool found = false;
    localdb::LocalDbFixture::InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, ds::kSegments, &h), 0);
      ColumnVector row[6]{};
      row[0] = tbInt32Column(kVol);
      row[1] = tbInt32Column(start);
      row[2] = tbInt32Column(0);
      found = tbFetch(h, row, nullptr, 0) == 0;
    });
    return found;
  }

  // DS.Segments rows and the allocated blocks now.
  static void Catalogue(std::map<int32_t, uint32_t>* rows, int32_t* allocated) {
    localdb::LocalDbFixture::InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, ds::kSegments, &h), 0);
      ASSERT_EQ(tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0), 0);
      ColumnVector row[6]{};
      unsigned char buffer[256];
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) (*rows)[tbIntColumn(row[1], 0)] = row[5].value;
      DbOpenInstance* bv = nullptr;
      ASSERT_EQ(bvOpen(t, "DSKV0000000001", &bv), 0);
      int32_t cap = 0, rsvd = 0;
      bvGetStatus(bv, &cap, allocated, &rsvd);
      EXPECT_EQ(rsvd, 0);
    });
  }

  // The stand-alone disk-storage audit over the volume as the restart left
  // it, the bitfile audit's marks being those of the live segments: the
  // console's text.
  static std::string Audit(const std::map<int32_t, Live>& live, const std::string& volName) {
    static const std::map<int32_t, Live>* known = nullptr;
    known = &live;
    ds::DsAuditCalls calls{
        [](tmTxnDesc*, const char*, int32_t, int32_t, int32_t start, int32_t, int* found, uint64_t* id) {
          *found = known->count(start) != 0 ? 1 : 0;
          if (id != nullptr) *id = static_cast<uint64_t>(start);
          return 0;
        },
        [](tmTxnDesc**, uint64_t) { return 0; }};
    ds::DsAuditCalls before = ds::SetAuditCallsForTest(&calls);
    int wasServer = pkIsServerRole();
    pkSetServerRole(1);
    AuditControl control{};
    std::string text = dbtest::ConsoleDuring([&] {
      localdb::LocalDbFixture::InTransaction([&](tmTxnDesc* t) {
        int missing = 0;
        ASSERT_EQ(DsAuditVolume(t, "AUDITDB", &control, kPool, kVol, volName.c_str(), &missing), 0);
        for (const auto& [start, l] : live) {
          int bad = 0;
          ASSERT_EQ(dsAuditSegment(t, "AUDITDB", &control, "VOL", kVol, start, 0, l.size, 0, &bad), 0);
          EXPECT_EQ(bad, 0) << start;
        }
      });
      dsAuditSegmentsMarked(1);
      EXPECT_EQ(dsAuditDB("AUDITDB", &control), 0);
    });
    pkSetServerRole(wasServer);
    ds::SetAuditCallsForTest(&before);
    return text;
  }

  std::string volume_;
};

class DsCrashChild : public dbengine::DbEngineFixture {};

TEST_F(DsCrashChild, Run) {
  const char* dir = std::getenv("ZOZ_DS_CRASH_CHILD");
  if (dir == nullptr) GTEST_SKIP() << "runs only as the crash test's child";
  uint64_t seed = EnvNumber("ZOZ_DS_CRASH_RUN_SEED", 1);
  int fd = static_cast<int>(EnvNumber("ZOZ_DS_CRASH_FD", 0));
  ASSERT_EQ(chdir(dir), 0);
  if (lvmInit(0, 0, 0, 0) != 0) _exit(3);
  pkSetServerRole(1);
  if (tmInit(8, 0) != 0) _exit(3);
  if (dbInit(0, 64, 0, 0, 0, 0, 0, 0, 0) != 0) _exit(3);
  if (bufChangeEmptyList(1024 * 4) != 0 || DbObjInit(8) != 0 || DbMountObjects() != 0) _exit(3);
  tb::TbInstallLocalBackend();
  ss::SetNeighboursForTest(nullptr);
  if (!StartStorage()) _exit(6);
  Report started{3, 0, 0, 0};
  if (write(fd, &started, sizeof started) != static_cast<ssize_t>(sizeof started)) _exit(4);
  std::mt19937 rng(static_cast<uint32_t>(seed));
  for (uint32_t n = 0;; ++n) {
    uint32_t size = 1 + rng() % 60000;
    uint32_t key = static_cast<uint32_t>(seed * 1000 + n);
    int rc = StoreObject(Data(key, size), key, fd);
    if (rc != 0) _exit(10 + (rc & 0x3F));
  }
}

TEST_F(DsCrash, KilledRunsKeepEveryReportedSegmentAndNothingElse) {
  const uint64_t base = EnvNumber("ZOZ_DS_CRASH_SEED", 20261228);
  const int runs = static_cast<int>(EnvNumber("ZOZ_DS_CRASH_RUNS", 16));
  const zoztest::RunBudget budget(runs, 4);
  std::map<int32_t, Live> live;
  int commits = 0, pendingKept = 0, pendingLost = 0;
  int run = 0;
  for (; budget.Next(run); ++run) {
    uint64_t seed = base + static_cast<uint64_t>(run);
    SCOPED_TRACE("ZOZ_DS_CRASH_SEED=" + std::to_string(base) + " run " + std::to_string(run));
    Halt();
    std::vector<Report> reports;
    Run(seed, &reports);
    if (HasFatalFailure()) return;
    Restart();
    if (HasFatalFailure()) return;
    const Report* pending = nullptr;
    for (const Report& r : reports) {
      if (r.kind == 1) pending = &r;
      if (r.kind == 2) {
        live[r.start] = Live{r.size, r.key};
        pending = nullptr;
        ++commits;
      }
    }
    if (pending != nullptr) {
      if (SegmentRow(pending->start)) {
        live[pending->start] = Live{pending->size, pending->key};
        ++pendingKept;
      } else {
        ++pendingLost;
      }
    }
    std::map<int32_t, uint32_t> rows;
    int32_t allocated = -1;
    Catalogue(&rows, &allocated);
    int32_t blocks = 0;
    for (const auto& [start, l] : live) {
      ASSERT_TRUE(ReadsBack(start, l)) << "segment at " << start << " of " << l.size << " bytes";
      ASSERT_EQ(rows.count(start), 1u) << start;
      EXPECT_EQ(rows[start], l.size);
      blocks += static_cast<int32_t>((l.size + 4095) / 4096);
    }
    EXPECT_EQ(rows.size(), live.size());
    EXPECT_EQ(allocated, blocks) << "blocks of unreported segments are not free";
    std::string audit = Audit(live, volume_);
    EXPECT_NE(audit.find("4256"), std::string::npos) << audit;
    for (int finding : {4248, 4250, 4257, 4259, 4286, 4288})
      EXPECT_EQ(audit.find(std::to_string(finding)), std::string::npos) << finding << ": " << audit;
  }
  EXPECT_GT(commits, run) << "too few objects committed before the kills";
  RecordProperty("pending_kept", pendingKept);
  RecordProperty("pending_lost", pendingLost);
}

}  // namespace
