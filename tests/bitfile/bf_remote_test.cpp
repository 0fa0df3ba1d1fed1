// Remote bitfile operations in the server role over a local catalogue, a
// data mover's storage plug-in being the fake plug-in vector of the tests:
// the set-up checks, the defines, one operation per file system, a NAS
// backup from its process to the copy's rows, a cancel, the retrieves, and
// the code tables.
#include <cstring>
#include <memory>
#include <string>

#include "bitfile/af_remote_int.h"
#include "bitfile/bf_remote.h"
#include "inventory/im_xi.h"
#include "kernel/proc.h"
#include "policy/pm.h"
#include "policy/pm_int.h"
#include "storage/ss_mover.h"
#include "tests/bitfile/bf_server_fixture.h"
#include "tests/san/na_test_support.h"
#include "tests/support/fake_storage_plugin.h"
#include "storage/ss_records.h"

namespace {

using bfserver::kFilePool;
using bfserver::kTarget;

constexpr int32_t kNasPool = kTarget;  // "TARGET", data format 1 here
constexpr int32_t kNode = 7, kFs = 1;

// The plug-in of the tests leaves its define slots empty: these take the
// descriptors handed to them.
int DefineDoubleForTest(void*, const void*) { return 0; }
void FillDefineSlots() {
  SpiFuncs* f = spiGetFuncs(SPI_TYPE_NAS);
  if (f == nullptr) return;
  f->spiDefineStore = DefineDoubleForTest;
  f->spiDefineRtrv = DefineDoubleForTest;
}

class BfRemoteTest : public bfserver::BfServerFixture {
 protected:
  void SetUp() override {
    BfServerFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_EQ(procInit(), 0);
    san_ = std::make_unique<natest::SanAnchorsForTest>();
    san_->Start();
    if (HasFatalFailure()) return;
    natest::SanAnchorsForTest::AddNasMover("NAS1", 1, 1);
    ASSERT_EQ(naLoadLists(), 0);
    // The node in a policy domain whose backup group names the NAS pool,
    // and its file system.
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(pmInstall(t, sstest::InstallDate(), 0), 0); });
    ASSERT_EQ(pmInit(-1), 0);
    InTransaction([](tmTxnDesc* t) {
      using localdb::Int32;
      using localdb::Str;
      ColumnVector none{};
      auto shortCol = [](int16_t v) {
        ColumnVector c{};
        c.type = TB_COL_INT16;
        c.value = static_cast<uint16_t>(v);
        return c;
      };
      auto insert = [&](const char* table, std::vector<ColumnVector> row) {
        TableHandle* h = nullptr;
        ASSERT_EQ(tbOpen(t, table, &h), 0);
        row.resize(22);
        ASSERT_EQ(tbInsert(h, row.data()), 0) << table;
      };
      insert(pm::kDomains, {Str("D1"), none, Int32(0), Str("S1"), Str("MC"), Int32(1), none, none, none,
                            shortCol(7), shortCol(70)});
      insert(pm::kSets, {Str("D1"), Str("ACTIVE"), none, Str("MC")});
      insert(pm::kClasses, {Str("D1"), Str("ACTIVE"), Str("MC"), Int32(1), Str("A class"), none, none, shortCol(1),
                            shortCol(5), shortCol(2), Str("TARGET")});
      insert(pm::kGroups, {Str("D1"), Str("ACTIVE"), Str("MC"), shortCol(1), Str("STANDARD"), Int32(1), Int32(1),
                           shortCol(0), shortCol(1), shortCol(2), shortCol(2), shortCol(1), shortCol(5), shortCol(6),
                           shortCol(0), Str("TARGET")});
      ASSERT_EQ(pmAddNodeId(t, kNode, "D1"), 0);
      ASSERT_EQ(imAddNodeId(t, kNode), 0);
      ASSERT_EQ(imAddFs(t, kNode, "/vol/fs1", 8, "NAS", 3, nullptr, 0, '/', 0, 0, 0, 0, 0), 0);
    });
    ASSERT_EQ(pmOpenDomain(kNode, &domain_), 0);
    SsFindPool(kNasPool)->dataFormat = SS_MOVER_FORMAT_NAS1;
    SsFindPool(bfserver::kThird)->dataFormat = SS_MOVER_FORMAT_NAS3;  // not the mover's
    mark_ = dbtest::Console::Get().mark();
  }
  void TearDown() override {
    if (domain_ != 0) pmCloseDomain(domain_);
    pmTerm();
    san_.reset();
    BfServerFixture::TearDown();
  }
  std::string Console() {
    std::string text = dbtest::Console::Get().since(mark_);
    for (char& c : text)
      if (c == '\n') c = ' ';
    return text;
  }
  bool Said(const std::string& text) { return Console().find(text) != std::string::npos; }

  static BfRemoteImage Image(const char* fs, int full = 1) {
    BfRemoteImage image{};
    image.fullImage = full;
    std::snprintf(image.fsName, sizeof image.fsName, "%s", fs);
    std::snprintf(image.destName, sizeof image.destName, "%s", fs);
    return image;
  }

  // A NAS store set up and defined for one image of `size` bytes; its
  // session, or null.
  void* NasStore(const char* fs, uint64_t bitfileId, uint64_t size, int full = 1, int32_t ck2 = kFs) {
    FillDefineSlots();
    void* s = nullptr;
    EXPECT_EQ(bfInitStoreRemote("NAS1", BF_MOVER_NAS, "TARGET", 1, nullptr, nullptr, &s), 0) << Console();
    if (s == nullptr) return nullptr;
    BfRemoteImage image = Image(fs, full);
    EXPECT_EQ(bfDefineStoreRemote(s, bitfileId, size, kNode, ck2, &image), 0) << Console();
    return s;
  }

  // Runs the store of a defined operation to its end, with the inventory
  // insert of the object queued: the thread's result (-1 when the store did
  // not start), the process number in *process.
  int RunStore(void* s, uint64_t objId, int32_t* process = nullptr) {
    tmTxnDesc* t = static_cast<bfRemOpDesc*>(static_cast<bfSession*>(s)->remoteOp)->txnDesc->txn;
    void* queue = Queue(t, objId);
    int32_t number = 0;
    int thread = 0;
    PackedDate start{};
    int rc = bfStoreRemote(s, "NASNODE", "ADMIN1", 1, &queue, &number, &thread, &start);
    EXPECT_EQ(queue, nullptr);  // taken over
    if (process != nullptr) *process = number;
    if (rc != 0) return -1;
    return static_cast<int>(pkJoinThread(thread));
  }

  // An update queue holding the inventory insert of the image, with room
  // for the data mover's token.
  void* Queue(tmTxnDesc* t, uint64_t objId) {
    PackedDate date{};
    LocalDate(&date);
    void* q = imCreateUpdateQueue(kNode, "owner", t, &date, nullptr);
    static const unsigned char kRoom[64] = {};
    InvObjDesc o{};
    o.nodeId = kNode;
    o.fsId = kFs;
    o.objType = 11;
    o.hlName = "/vol";
    o.hlLength = 4;
    o.llName = "/image";
    o.llLength = 6;
    o.cgId = 1;
    o.recToken = kRoom;
    o.recTokenLength = 64;
    EXPECT_EQ(imQueueBackupInsert(q, &o, objId, domain_, 1000, "owner", 5, "info", 4, 1, 0, 0, nullptr, nullptr, 0,
                                  nullptr, 0),
              0);
    return q;
  }

  size_t mark_ = 0;
  uint32_t domain_ = 0;
  std::unique_ptr<natest::SanAnchorsForTest> san_;
};

TEST(BfRemoteCodes, StorageServiceCodesTranslateByTable) {
  dbtest::Console::Get();
  bfRemOpDesc nas{}, sf{};
  nas.moverType = BF_MOVER_NAS;
  sf.moverType = BF_MOVER_SERVERFREE;
  struct Case {
    int ss, nas, sf;
  } cases[] = {{0, 0, 0},     {1, 20, 20},   {2, 21, 21},   {3, 22, 22},   {20, 4, 4},     {23, 16, 16},
               {24, 17, 17},  {25, 15, 15},  {26, 14, 14},  {29, 5, 5},    {31, 7, 7},     {32, 8, 8},
               {33, 13, 13},  {34, 18, 18},  {50, 133, 133}, {262, 82, 82}, {263, 83, 83}, {264, 85, 85},
               {265, 86, 86}, {267, 87, 87}, {275, 87, 134}, {336, 90, 90}, {999, 87, 87}};
  for (const Case& c : cases) {
    EXPECT_EQ(TranslateSsRc(&nas, c.ss, "ssStoreRemote"), c.nas) << c.ss;
    EXPECT_EQ(TranslateSsRc(&sf, c.ss, "ssStoreRemote"), c.sf) << c.ss;
  }
}

TEST(BfRemoteCodes, EndMessagesFollowTheResultAndPercentStopsAt99) {
  struct Case {
    int result, moverType, message, after;
  } cases[] = {{0, 1, 1067, 0},   {2, 1, 1072, 2},   {13, 1, 1072, 13}, {21, 1, 1072, 21}, {4, 1, 1098, 4},
               {5, 1, 1071, 5},   {7, 1, 1104, 7},   {7, 3, 1103, 7},   {7, 2, 0, 7},      {8, 1, 1097, 8},
               {14, 1, 1096, 14}, {134, 3, 1096, 134}, {16, 1, 1069, 16}, {17, 1, 1069, 17}, {18, 1, 1068, 18},
               {82, 1, 1075, 82}, {83, 1, 1076, 83}, {84, 1, 1099, 84}, {85, 1, 1073, 85}, {86, 1, 1074, 86},
               {87, 1, 1078, 87}, {88, 1, 1077, 88}, {55, 1, 1078, 87}};
  for (const Case& c : cases) {
    int result = c.result;
    EXPECT_EQ(AfRemoteEndMsg(c.moverType, &result), c.message) << c.result;
    EXPECT_EQ(result, c.after) << c.result;
  }
  struct Pct {
    uint64_t moved, total;
    int32_t percent;
  } pcts[] = {{0, 0, 99}, {5, 0, 99}, {0, 200, 0}, {50, 200, 25}, {199, 200, 99}, {200, 200, 99}, {300, 200, 99},
              {uint64_t{1} << 40, uint64_t{1} << 41, 50}};
  for (const Pct& p : pcts) EXPECT_EQ(AfRemotePercent(p.moved, p.total), p.percent) << p.moved << "/" << p.total;
}

TEST_F(BfRemoteTest, SetUpChecksTheMoverTheModeAndThePool) {
  struct Case {
    const char* pool;
    int32_t moverType;
    int mode;
    int rc;
    const char* said;  // a text the refusal writes
  } cases[] = {
      {"TARGET", BF_MOVER_NAS, 0, 87, "Invalid mount wait indicator 0 for NAS store."},
      {"TARGET", 2, 1, 87, "Invalid mover type 2."},
      {"NOSUCH", BF_MOVER_NAS, 1, 40, "NOSUCH"},
      {"FILEPOOL", BF_MOVER_NAS, 1, 90, "FILEPOOL"},    // data format 0
      {"DISKPOOL", BF_MOVER_NAS, 1, 90, "DISKPOOL"},    // not sequential
      // A NAS format, but another than the mover's: the storage services
      // refuse (336) and the operation reports the pool.
      {"THIRD", BF_MOVER_NAS, 1, 90, "Storage pool THIRD is not defined or not suitable for data mover NAS1."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pool);
    mark_ = dbtest::Console::Get().mark();
    void* s = nullptr;
    EXPECT_EQ(bfInitStoreRemote("NAS1", c.moverType, c.pool, c.mode, nullptr, nullptr, &s), c.rc);
    EXPECT_EQ(s, nullptr);  // the NAS session is gone again
    EXPECT_TRUE(Said(c.said)) << Console();
  }
  // Without the storage plug-in (as in the storage agent) the transfer
  // cannot open: 87 after the plug-in's message, nothing written.
  mark_ = dbtest::Console::Get().mark();
  void* none = nullptr;
  EXPECT_EQ(bfInitStoreRemote("NAS1", BF_MOVER_NAS, "TARGET", 1, nullptr, nullptr, &none), 87);
  EXPECT_EQ(none, nullptr);
  EXPECT_TRUE(Said("Unable to get global handle of type 1.  Server plug-in is not loaded.")) << Console();
  EXPECT_EQ(bfInitRtrvRemote("NAS1", BF_MOVER_NAS, 1, nullptr, nullptr, &none), 87);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(CopyOf(0x501, kNasPool).found, 0);
  // A server-free store into a pool of data format 0: 1094 and 90; the
  // caller's session stays.
  mark_ = dbtest::Console::Get().mark();
  void* s = session_;
  EXPECT_EQ(bfInitStoreRemote("NAS1", BF_MOVER_SERVERFREE, "FILEPOOL", 1, nullptr, nullptr, &s), 90);
  EXPECT_TRUE(Said("Storage pool FILEPOOL is not defined or not suitable for data mover NAS1.")) << Console();
  // The client's side terminated; its session ends at the second.
  EXPECT_EQ(bfTestEndSessRemote(session_), 0);
}

TEST_F(BfRemoteTest, DefinesKeepOneClusterAndOneNasImage) {
  fakespi::FakeStoragePlugin plugin(SPI_TYPE_NAS);
  void* s = NasStore("/vol/fs1", 0x501, 1000);
  ASSERT_NE(s, nullptr);
  BfRemoteImage image = Image("/vol/fs1");
  // A second image for NAS is refused, and ends the operation.
  EXPECT_EQ(bfDefineStoreRemote(s, 0x502, 1000, kNode, kFs, &image), 87);
  EXPECT_TRUE(Said("Unexpected bitfile list for NAS store operation.")) << Console();
  EXPECT_FALSE(BfIsSession(s));

  // A differential image makes the kind 1; other cluster keys are refused.
  s = NasStore("/vol/fs1", 0x503, 1000, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(static_cast<bfRemOpDesc*>(static_cast<bfSession*>(s)->remoteOp)->kind, BF_REMOTE_NAS_STORE_DIFF);
  void* handle = s;
  bfTerminateRemote(&handle);
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(BfIsSession(s));
}

TEST_F(BfRemoteTest, ANasBackupRunsAsAProcessAndRecordsItsCopyAtCommit) {
  fakespi::FakeStoragePlugin plugin(SPI_TYPE_NAS);
  const uint64_t id = 0x601, size = 200000;
  void* s = NasStore("/vol/fs1", id, size);
  ASSERT_NE(s, nullptr);
  int32_t process = 0;
  EXPECT_EQ(RunStore(s, id, &process), 0) << Console();
  EXPECT_GT(process, 0);
  EXPECT_FALSE(BfIsSession(s));  // the NAS session ended with the thread
  const std::string said = Console();
  EXPECT_NE(said.find("NAS BACKUP"), std::string::npos) << said;
  EXPECT_NE(said.find("Full backup of NAS node NASNODE, file system /vol/fs1, started as process " +
                      std::to_string(process) + " by administrator ADMIN1."),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("NAS Backup process " + std::to_string(process) + " ended successfully."), std::string::npos)
      << said;
  // The mover moved the estimated bytes; the copy's rows are committed.
  EXPECT_EQ(plugin.Stored().size(), size);
  EXPECT_EQ(plugin.BeginStoreCount(), 1);
  Copy c = CopyOf(id, kNasPool);
  ASSERT_EQ(c.found, 1);
  EXPECT_EQ(c.size, size);
  EXPECT_EQ(c.format, SS_FORMAT_MOVER_101);
  EXPECT_EQ(c.segs.size(), 1u);
  EXPECT_EQ(procIsActive(process), 0);
}

TEST_F(BfRemoteTest, ABackupWhoseTransactionAbortsAtItsEndReportsIt) {
  fakespi::FakeStoragePlugin plugin(SPI_TYPE_NAS);
  const uint64_t id = 0x611;
  // A row of the same copy is there already: the commit's rows collide and
  // the transaction votes abort.
  InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kAfBitfiles, &h), 0);
    ColumnVector row[9]{};
    row[0] = tbInt32Column(0);
    row[1] = af::I64(id);
    row[2] = tbInt32Column(kNasPool);
    row[3] = tbInt32Column(kNode);
    row[4] = tbInt32Column(kFs);
    ASSERT_EQ(tbInsert(h, row), 0);
  });
  void* s = NasStore("/vol/fs1", id, 3000);
  ASSERT_NE(s, nullptr);
  int32_t process = 0;
  EXPECT_EQ(RunStore(s, id, &process), 88) << Console();
  EXPECT_TRUE(Said("was aborted.")) << Console();
  EXPECT_TRUE(Said("NAS Backup process " + std::to_string(process) + " ended: its transaction was aborted."))
      << Console();
  EXPECT_FALSE(BfIsSession(s));
}

TEST_F(BfRemoteTest, OneOperationPerFileSystemAtATime) {
  fakespi::FakeStoragePlugin plugin(SPI_TYPE_NAS);
  void* first = NasStore("/vol/fs1", 0x701, 1000);
  ASSERT_NE(first, nullptr);
  auto* op = static_cast<bfRemOpDesc*>(static_cast<bfSession*>(first)->remoteOp);
  // The first is in the list while it runs: link it as its store does.
  pkAcquireMutex(&BfAnchor()->mutex);
  op->next = static_cast<bfRemOpDesc*>(BfAnchor()->remoteOpList);
  BfAnchor()->remoteOpList = op;
  op->linked = 1;
  pkReleaseMutex(&BfAnchor()->mutex);
  std::snprintf(op->nodeName, sizeof op->nodeName, "%s", "NASNODE");

  void* second = NasStore("/vol/fs1", 0x702, 1000);
  ASSERT_NE(second, nullptr);
  mark_ = dbtest::Console::Get().mark();
  void* queue = nullptr;
  int32_t process = 0;
  PackedDate start{};
  EXPECT_EQ(bfStoreRemote(second, "NASNODE", "ADMIN1", 1, &queue, &process, nullptr, &start), 113);
  EXPECT_TRUE(Said("another remote operation is active on file system /vol/fs1")) << Console();
  EXPECT_FALSE(BfIsSession(second));
  // Another file system of the same node goes ahead to its store.
  void* third = NasStore("/vol/fs2", 0x703, 1000);
  ASSERT_NE(third, nullptr);
  EXPECT_EQ(RunStore(third, 0x703), 0) << Console();
  void* handle = first;
  bfTerminateRemote(&handle);
  EXPECT_EQ(BfAnchor()->remoteOpList, nullptr);
}

TEST_F(BfRemoteTest, ACancelledBackupAnswersCancelledAndQueriesSayOnlyThat) {
  fakespi::FakeStoragePlugin plugin(SPI_TYPE_NAS);
  afMoveCtl* m = AfAllocMoveCtl();
  ASSERT_NE(m, nullptr);
  LocalDate(&m->startDate);
  void* s = NasStore("/vol/fs1", 0x801, 1000);
  ASSERT_NE(s, nullptr);
  m->session = s;
  auto* op = static_cast<bfRemOpDesc*>(static_cast<bfSession*>(s)->remoteOp);
  op->totalBytes = 1000;
  std::snprintf(op->nodeName, sizeof op->nodeName, "%s", "NASNODE");
  int cancelled = -1;
  EXPECT_EQ(UpdateRemoteProcess(m, 250, &cancelled), 0);
  EXPECT_EQ(cancelled, 0);
  char status[PROC_STATUS_SIZE] = {};
  AfRemoteQuery(1, m, status);
  EXPECT_NE(std::string(status).find("Full backup of NAS node NASNODE, file system /vol/fs1: 250 bytes moved (25%"),
            std::string::npos)
      << status;
  int32_t files = -1;
  HiLo64 bytes{};
  AfRemoteQueryCounts(1, m, &files, &bytes);
  EXPECT_EQ(files, 0);
  EXPECT_EQ(bytes.lo, 250u);
  EXPECT_EQ(AfRemoteCancel(1, m, "ADMIN1"), 0);
  EXPECT_EQ(UpdateRemoteProcess(m, 300, &cancelled), 0);
  EXPECT_EQ(cancelled, 1);
  AfRemoteQuery(1, m, status);
  EXPECT_STREQ(status, "Cancel in progress.\n");
  PK_FREE(m);
  void* handle = s;
  bfTerminateRemote(&handle);
}

TEST_F(BfRemoteTest, NasRetrievesTakeTheFullImageFirstAndItsDifferentialAfter) {
  fakespi::FakeStoragePlugin plugin(SPI_TYPE_NAS);
  // Two images stored through the mover, in one cluster.
  for (uint64_t id : {uint64_t{0x901}, uint64_t{0x902}}) {
    void* s = NasStore("/vol/fs1", id, 5000, id == 0x901);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(RunStore(s, id), 0) << Console();
    ASSERT_EQ(CopyOf(id, kNasPool).found, 1) << Console();
  }
  // A differential image alone is refused.
  FillDefineSlots();
  void* s = nullptr;
  ASSERT_EQ(bfInitRtrvRemote("NAS1", BF_MOVER_NAS, 1, nullptr, nullptr, &s), 0) << Console();
  BfRemoteImage delta = Image("/vol/fs1", 0);
  EXPECT_EQ(bfDefineRtrvRemote(s, 0x902, &delta), 87);
  EXPECT_TRUE(Said("NAS base 0.2306 must be first retrieved bitfile.")) << Console();
  EXPECT_FALSE(BfIsSession(s));

  // The full image, then its differential image: kind 3, both restored.
  ASSERT_EQ(bfInitRtrvRemote("NAS1", BF_MOVER_NAS, 1, nullptr, nullptr, &s), 0) << Console();
  BfRemoteImage full = Image("/vol/fs1", 1);
  ASSERT_EQ(bfDefineRtrvRemote(s, 0x901, &full), 0) << Console();
  EXPECT_EQ(full.totalBytes, 5000u);
  ASSERT_EQ(bfDefineRtrvRemote(s, 0x902, &delta), 0) << Console();
  auto* op = static_cast<bfRemOpDesc*>(static_cast<bfSession*>(s)->remoteOp);
  EXPECT_EQ(op->kind, BF_REMOTE_NAS_RTRV_DIFF);
  EXPECT_EQ(op->totalBytes, 10000u);
  BfRemoteImage third = Image("/vol/fs1", 0);
  plugin.SetRetrieveData(std::string(3000, 'r'));
  int32_t process = 0;
  int thread = 0;
  PackedDate start{};
  mark_ = dbtest::Console::Get().mark();
  ASSERT_EQ(bfRtrvRemote(s, "NASNODE", "ADMIN1", 1, &process, &thread, &start), 0) << Console();
  EXPECT_EQ(pkJoinThread(thread), 0u);
  EXPECT_FALSE(BfIsSession(s));
  EXPECT_EQ(plugin.BeginRtrvCount() >= 1, true);
  EXPECT_TRUE(Said("Restore of NAS node NASNODE, file system /vol/fs1, with its differential image")) << Console();
  EXPECT_TRUE(Said("NAS Restore process " + std::to_string(process) + " ended successfully.")) << Console();

  // A third bitfile is extraneous.
  ASSERT_EQ(bfInitRtrvRemote("NAS1", BF_MOVER_NAS, 1, nullptr, nullptr, &s), 0) << Console();
  ASSERT_EQ(bfDefineRtrvRemote(s, 0x901, &full), 0) << Console();
  ASSERT_EQ(bfDefineRtrvRemote(s, 0x902, &delta), 0) << Console();
  mark_ = dbtest::Console::Get().mark();
  EXPECT_EQ(bfDefineRtrvRemote(s, 0x902, &third), 87);
  EXPECT_TRUE(Said("Extraneous bitfile 0.2306 defined for retrieve.")) << Console();
  EXPECT_FALSE(BfIsSession(s));
}

TEST_F(BfRemoteTest, ARetrieveKeepsToOneCluster) {
  fakespi::FakeStoragePlugin plugin(SPI_TYPE_NAS);
  // Two images of other clusters, stored through the NAS mover.
  for (int32_t ck2 : {1, 2}) {
    const uint64_t id = 0xB00 + static_cast<uint64_t>(ck2);
    void* s = NasStore("/vol/fs1", id, 4000, 1, ck2);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(RunStore(s, id), 0) << Console();
  }
  // A retrieve's defines read the copies; the second names another
  // cluster: 87, the operation ends.
  void* s = nullptr;
  ASSERT_EQ(bfInitRtrvRemote("NAS1", BF_MOVER_NAS, 1, nullptr, nullptr, &s), 0) << Console();
  auto* op = static_cast<bfRemOpDesc*>(static_cast<bfSession*>(s)->remoteOp);
  BfRemoteImage full = Image("/vol/fs1", 1);
  ASSERT_EQ(AfDefineRtrvRemote(static_cast<bfSession*>(s), 0xB01, &full), 0) << Console();
  mark_ = dbtest::Console::Get().mark();
  EXPECT_EQ(AfDefineRtrvRemote(static_cast<bfSession*>(s), 0xB02, &full), 87);
  EXPECT_TRUE(Said("Inconsistent cluster information for remote retrieve operation bfId: 0.2818(0.2817),ck1: 7(7), "
                   "ck2: 2(1).")) << Console();
  EXPECT_EQ(op->count, 1);
  void* handle = s;
  bfTerminateRemote(&handle);
}

TEST_F(BfRemoteTest, AServerFreeRetrieveOfAMissingBitfileGives7) {
  void* s = session_;
  // Server-free retrieve set-up needs the plug-in's session; without it
  // the storage services refuse (87) and the client's side terminates.
  mark_ = dbtest::Console::Get().mark();
  EXPECT_EQ(bfInitRtrvRemote("NAS1", BF_MOVER_SERVERFREE, 1, nullptr, nullptr, &s), 87);
  // The descriptor stays until the second party: the defines see no
  // bitfile and wrap 1 into 7.
  auto* op = static_cast<bfRemOpDesc*>(S()->remoteOp);
  ASSERT_NE(op, nullptr);
  op->terminatedOnce = 0;
  BfRemoteImage image = Image("/dev/disk1");
  std::snprintf(image.nodeName, sizeof image.nodeName, "%s", "SFNODE");
  EXPECT_EQ(bfDefineRtrvRemote(s, 0xA01, &image), 7);
  EXPECT_TRUE(BfIsSession(session_));  // the client's session is its own
  EXPECT_EQ(bfTestEndSessRemote(session_), 0);
}

}  // namespace
