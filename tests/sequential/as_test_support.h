// Sequential storage started in the server role over the test's local
// database: storage services with their neighbours' double (sequential
// storage itself real), one sequential pool of a tape class, an in-process
// double of the device layer's mount points, and helpers that seed and read
// the AS tables.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dbbackup/ic.h"
#include "kernel/opt.h"
#include "sequential/as_int.h"
#include "startup/adm_init_int.h"
#include "contract/admstart.h"
#include "tests/database/db_test_support.h"
#include "tests/storage/ss_test_support.h"
#include "tests/support/test_clock.h"
#include "tests/table/local_db_fixture.h"

namespace astest {

// Tests derive from SeqFixture, whose SetUp swaps in fresh server options, installs the device
// double and commits three classes with one pool each. It stops short of starting storage
// services, so a test can seed more rows and set mount limits before calling Start(). Device calls
// then land in one process-wide MountPointsDoubleForTest, which decides them from its maps and
// logs several of them under its own mutex. The static helpers read and write the tables in short
// transactions of their own, while queue and pool counts are read in memory under as::Mutex().
// TearDown undoes it all, ending the sessions before storage services and removing the doubles
// after that.
constexpr int32_t kPool = 1;
// Pool and class ids are separate number spaces that happen to match here: pools 1, 2 and 3 belong
// to classes 1, 2 and 3. A test that mixes up the two kinds of id can therefore still pass.
constexpr int32_t kTapeClass = 1;
constexpr int32_t kServerClass = 2;
constexpr int32_t kWormClass = 3;

// The device layer's mount points as a double: a mount limit per class,
// the handles it gave out, the calls it saw, the volumes it reports
// mounted or kept idle.
struct MountPointsDoubleForTest {
  // Guards every member below. It is not recursive, so a test that holds it to read a map must not
  // call Calls() or Clear() meanwhile.
  std::mutex mutex;
  // A class without an entry counts as limit 0, so after Clear() a request for one or more mount
  // points is refused until the test sets a limit.
  std::map<int32_t, int> limit;
  std::map<int32_t, int> held;
  std::vector<std::string> calls;  // "class:count"
  std::set<std::string> mounted;
  std::set<std::string> idle;
  std::vector<std::string> deleted;  // pvrDelete: "name:final"
  std::vector<std::string> sources;  // path source of each acquisition: "name:kind", "" native
  std::vector<const void*> cancelled;  // mount points whose operator mount was cancelled
  int acquireResult = 0;             // non-zero: every acquisition answers it

  // One instance lives for the whole process and outlasts each test, which is why SetUp has to
  // clear it.
  static MountPointsDoubleForTest& Get() {
    static MountPointsDoubleForTest d;
    return d;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(mutex);
    limit.clear();
    held.clear();
    calls.clear();
    mounted.clear();
    idle.clear();
    deleted.clear();
    sources.clear();
    cancelled.clear();
    acquireResult = 0;
  }
  // Refused acquisitions are counted too, because the call is logged before the answer is chosen.
  int Calls() {
    std::lock_guard<std::mutex> g(mutex);
    return static_cast<int>(calls.size());
  }
  static AsDeviceVector Vector() {
    // Starts from the current device vector, so entries not replaced below keep their existing
    // functions.
    AsDeviceVector v = as::Device();
    v.acquireMountPoint = [](int32_t cls, int count, int, pvrMountDesc** handles, const PvrRemoteSource* source) {
      auto& d = Get();
      std::lock_guard<std::mutex> g(d.mutex);
      d.calls.push_back(std::to_string(cls) + ":" + std::to_string(count));
      d.sources.push_back(source != nullptr ? std::string(source->sourceName) + ":" + std::to_string(source->kind)
                                            : std::string());
      if (d.acquireResult != 0) return d.acquireResult;
      int lim = d.limit.count(cls) != 0 ? d.limit[cls] : 0;
      // A count above the limit can never be met, while one that only exceeds what is left may
      // succeed after a release. With limit 2 and 1 held, asking for 3 gives PVR_MP_NEVER, asking
      // for 2 gives PVR_MP_LIMIT_NOW (1 + 2 > 2), and asking for 1 succeeds. The casts keep every
      // return an int, since a lambda's deduced return type must be the same throughout.
      if (count > lim) return static_cast<int>(PVR_MP_NEVER);
      if (d.held[cls] + count > lim) return static_cast<int>(PVR_MP_LIMIT_NOW);
      // Handles are written only on success. Each is a separate heap object that releaseMountPoint
      // deletes, so a mount point must go back exactly once.
      for (int i = 0; i < count; ++i) {
        handles[i] = new pvrMountDesc{};
        handles[i]->mpId = cls;
      }
      d.held[cls] += count;
      return 0;
    };
    v.releaseMountPoint = [](int32_t cls, pvrMountDesc* mp) {
      auto& d = Get();
      std::lock_guard<std::mutex> g(d.mutex);
      --d.held[cls];
      delete mp;
    };
    v.testVolumeMounted = [](const char* name, void*, int32_t) {
      auto& d = Get();
      std::lock_guard<std::mutex> g(d.mutex);
      return d.mounted.count(name) != 0 ? 1 : 0;
    };
    v.isSharedVolInUse = [](int32_t, const char* name) {
      auto& d = Get();
      std::lock_guard<std::mutex> g(d.mutex);
      return d.idle.count(name) != 0 ? 1 : 0;
    };
    // Both output arguments stay unwritten, so a caller sees whatever it had put there.
    v.getLowestPriorityMp = [](int32_t, int*, pvrMountDesc**) { return 15; };
    v.getServerName = [](const char*, int32_t cls, int* isServer, char*) {
      if (isServer != nullptr) *isServer = cls == kServerClass ? 1 : 0;
      return 0;
    };
    v.testDevClassReclaim = [](const char* name) { return std::strcmp(name, "WORM") == 0 ? 0 : 1; };
    v.cancelMountWait = [](void* mp, const char*) {
      auto& d = Get();
      std::lock_guard<std::mutex> g(d.mutex);
      // Only the pointer is noted: the mount point is neither freed nor taken off the held count.
      d.cancelled.push_back(mp);
      return 0;
    };
    return v;
  }
  // Not part of Vector(); SetUp attaches it to the device vector separately.
  static int Delete(int32_t, const char* name, int32_t, int final) {
    auto& d = Get();
    std::lock_guard<std::mutex> g(d.mutex);
    d.deleted.push_back(std::string(name) + ":" + std::to_string(final));
    return 0;
  }
};

class SeqFixture : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    // Done before the base SetUp, so that anything it runs already finds this test's own options
    // under the anchor.
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, &optionsRecord_);
    options_ = &optionsRecord_;
    localdb::LocalDbFixture::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so the failure has to
    // be checked here to stop as well.
    if (HasFatalFailure()) return;
    consoleMark_ = dbtest::Console::Get().mark();
    ss::Term();
    ASSERT_EQ(admInitPart1(1, PackedDate{}), 0);
    std::snprintf(admGetVars()->serverName, sizeof admGetVars()->serverName, "%s", "SRV1");
    sstest::InstallNeighboursWithRealSequential();
    MountPointsDoubleForTest::Get().Clear();
    AsDeviceVector dev = MountPointsDoubleForTest::Vector();
    dev.deleteVolume = MountPointsDoubleForTest::Delete;
    as::SetDeviceForTest(&dev);
    // Order matters: the storage tables are installed before rows go in, and the classes are
    // seeded before the pools that refer to them by id.
    InTransaction([](tmTxnDesc* t) {
      ASSERT_EQ(ssInstall(t, sstest::InstallDate(), 1), 0);
      ASSERT_EQ(icInstall(t), 0);
      ASSERT_EQ(sstest::SeedClass(t, "TAPE", kTapeClass, SS_STRATEGY_SEQ, {}), 0);
      ASSERT_EQ(sstest::SeedClass(t, "SRVCLASS", kServerClass, SS_STRATEGY_SEQ, {}), 0);
      ASSERT_EQ(sstest::SeedClass(t, "WORM", kWormClass, SS_STRATEGY_SEQ, {}), 0);
      ASSERT_EQ(sstest::SeedPool(t, sstest::Pool("TAPEPOOL", kPool, SS_STRATEGY_SEQ, kTapeClass)), 0);
      ASSERT_EQ(sstest::SeedPool(t, sstest::Pool("SRVPOOL", 2, SS_STRATEGY_SEQ, kServerClass)), 0);
      ASSERT_EQ(sstest::SeedPool(t, sstest::Pool("WORMPOOL", 3, SS_STRATEGY_SEQ, kWormClass)), 0);
    });
    localdb::LocalDbFixture::CreateTable(kAfVolSegs, 7, 3, 1);
    // The backup-optimisation marks a volume's deletion or reuse resets.
    localdb::LocalDbFixture::CreateTable("AF.Backup.Optimization", 4, 2, 0);
  }
  void TearDown() override {
    // The sequential part was allocated by Session(), so it is freed here. The pointer is cleared
    // before ssEndSession, which must not find freed memory behind it.
    for (ssSession* s : sessions_) {
      delete static_cast<asSession*>(s->asSession);
      s->asSession = nullptr;
      ssEndSession(s);
    }
    // Storage services end while the doubles are still installed, so shutdown does not run against
    // the real neighbours or device.
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    as::SetDeviceForTest(nullptr);
    adm::DropVarsForTest();
    pkSetClockForTest(1, 0);
    localdb::LocalDbFixture::TearDown();
    // The anchor points into this fixture object, so it must be put back before the object is
    // destroyed.
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
  }

  // What the program wrote to the console since the test began.
  std::string Console() const { return dbtest::Console::Get().since(consoleMark_); }

  // Starts storage services and with them sequential storage.
  void Start() { ASSERT_EQ(ssInit(0), 0); }

  // A storage-service session with a sequential part.
  ssSession* Session() {
    ssSession* s = nullptr;
    // EXPECT rather than ASSERT, because a fatal assertion can only be used in a function
    // returning void. On failure the caller gets null.
    EXPECT_EQ(ssBeginSession(1, nullptr, &s), 0);
    if (s == nullptr) return nullptr;
    auto* a = new asSession{};
    a->owner = s;
    a->inClassId = a->outClassId = a->streamClassId = -1;
    s->asSession = a;
    // From here TearDown ends the session, so a test must not end it itself.
    sessions_.push_back(s);
    return s;
  }
  static asSession* As(ssSession* s) { return static_cast<asSession*>(s->asSession); }

  // The number of queued mount-point requests.
  static int Queued() {
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    int n = 0;
    for (asMpReq* r = AsAnchor()->mpQueue; r != nullptr; r = r->next) ++n;
    pkReleaseMutex(m);
    return n;
  }
  // Polls until `done` holds (at most about 20 seconds).
  static bool WaitFor(const std::function<bool()>& done) {
    // 2000 rounds of 10 ms make the 20 seconds, plus the time spent in `done`. The predicate may
    // run 2001 times, so it should have no side effects.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last look catches a condition that came true during the final sleep.
    return done();
  }

  // A defined volume of the pool (SS rows and AS rows), committed.
  void DefineVolume(const char* name, int32_t volId, int scratch, int32_t poolId = kPool) {
    InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(SsInsertVolume(t, name, volId, poolId, SS_STRATEGY_SEQ, nullptr), 0);
      ASSERT_EQ(AsInsertVolId(t, volId, name, poolId, VOL_READWRITE, nullptr, scratch), 0);
    });
    // Runs after the transaction has finished, not inside it.
    AsEndDefineVol(name, volId, poolId, nullptr, 0);
  }
  // Reads the status row: false when there is none.
  static bool Status(int32_t volId, as::StatusRow* out) {
    bool found = false;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAsVolStatus, &h), 0);
      // Any non-zero answer from Read gives false, not just a missing row.
      found = out->Read(h, volId, false) == 0;
    });
    return found;
  }
  // Changes the status row in a committed transaction.
  static void ChangeStatus(int32_t volId, const std::function<void(as::StatusRow&)>& change) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAsVolStatus, &h), 0);
      as::StatusRow s;
      // The row must already exist: without it the assertion leaves the lambda and `change` is not
      // called.
      ASSERT_EQ(s.Read(h, volId, true), 0);
      change(s);
      ASSERT_EQ(s.Insert(h), 0);
    });
  }
  // The AS.VolList row of a volume: the holder's name, or "" when none.
  static std::string VolListHolder(int32_t volId, int* checkDelete = nullptr) {
    std::string holder;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAsVolList, &h), 0);
      ColumnVector row[VL_COLUMNS]{};
      // Only the key column is filled in; the fetch supplies the others.
      row[0] = tbInt32Column(volId);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      if (tbFetch(h, row, buffer, sizeof buffer) == 0) {
        holder = localdb::Text(row[1]);
        // Left untouched when there is no row, so the caller should give it a starting value.
        if (checkDelete != nullptr) *checkDelete = tbIntColumn(row[3], 0);
      }
    });
    return holder;
  }
  static void InsertVolList(int32_t volId, const char* holder, const char* name, int checkDelete) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAsVolList, &h), 0);
      // VolListHolder reads the holder and the delete check back from columns 1 and 3, so the
      // order here must match.
      ColumnVector row[VL_COLUMNS] = {tbInt32Column(volId), tbStringColumn(holder), tbStringColumn(name),
                                      tbInt16Column(checkDelete)};
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  static void InsertSegment(int32_t volId, int32_t start, uint64_t size) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAsSegments, &h), 0);
      ColumnVector row[SEG_COLUMNS] = {tbInt32Column(volId), tbInt32Column(start), tbInt32Column(0),
                                       tbStringColumn("POS"), as::Put64(size)};
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  static int Segments(int32_t volId) {
    int n = 0;
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, kAsSegments, &h), 0);
      // Equal low and high bounds on the volume id alone limit the scan to that volume's segments,
      // whatever their start.
      ColumnVector low[1] = {tbInt32Column(volId)};
      ColumnVector high[1] = {tbInt32Column(volId)};
      ASSERT_EQ(tbSearchBounds(h, low, 1, 0, high, 1, 0), 0);
      unsigned char buffer[TB_ROW_BUFFER_SIZE];
      ColumnVector row[SEG_COLUMNS]{};
      while (tbFetchNext(h, row, buffer, sizeof buffer) == 0) ++n;
    });
    return n;
  }
  // The pool's counts: defined, empty, scratch.
  static std::vector<int32_t> Counts(int32_t poolId = kPool) {
    MutexHandle* m = as::Mutex();
    pkAcquireMutex(m);
    ssPoolDesc* p = SsFindPool(poolId);
    // Stays empty when the pool is unknown or has no sequential extension, which a test can tell
    // apart from three zero counts.
    std::vector<int32_t> c;
    if (p != nullptr && p->asExt != nullptr)
      c = {p->asExt->definedVols, p->asExt->emptyVols, p->asExt->scratchVols};
    pkReleaseMutex(m);
    return c;
  }
  // An acquired volume held by `session`, its row in AS.VolList.
  asVolDesc* Acquire(ssSession* session, int32_t volId, const char* name, int checkDelete = 0) {
    asVolDesc* d = AllocVolDesc();
    d->volId = volId;
    std::snprintf(d->volName, sizeof d->volName, "%s", name);
    // Class and pool are fixed to the tape ones, whatever pool the volume was defined in.
    d->classId = kTapeClass;
    d->poolId = kPool;
    d->session = session;
    d->checkDelete = checkDelete;
    bool ok = InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(AddVol(t, d), 0); });
    // The descriptor is returned even when adding it failed; the test is then already marked as
    // failed.
    EXPECT_TRUE(ok);
    return d;
  }

  ServerOptions optionsRecord_{};
  ServerOptions* options_ = nullptr;
  void* savedOptions_ = nullptr;
  size_t consoleMark_ = 0;
  std::vector<ssSession*> sessions_;
};

}  // namespace astest
