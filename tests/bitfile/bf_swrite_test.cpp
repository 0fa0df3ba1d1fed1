// The bitfile layer's side of simultaneous write, in the server role over a
// local catalogue with the storage services started: the creation path's
// refusal, the copy pools opened in the transaction and ordered in the
// destination list, a disk pool refused as a copy destination before any
// data moves, the decision after a failed copy pool (COPYCONTINUE), the
// close of an aggregate that has no destination list, and the code
// translation.
#include <cstring>
#include <string>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "kernel/opt.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "tests/database/db_test_support.h"
#include "tests/bitfile/bf_store_fixture.h"
#include "tests/storage/ss_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

// The primary pool has a positive id and the copy pools negative ones, so descending id order puts
// the primary (2) first, then kCopy1 (-1), then kCopy2 (-2).
constexpr int32_t kPrimary = 2, kCopy1 = -1, kCopy2 = -2, kDiskCopy = -3;

// Stands in for the data source of a store. It counts its calls through the context pointer and
// reports zero bytes with success, so a count still at 0 shows the refusal came before any data
// was asked for.
int SourceNeverCalledDoubleForTest(void* context, unsigned char*, int32_t, int32_t* got) {
  ++*static_cast<int*>(context);
  *got = 0;
  return 0;
}

// Brings up the storage services over seeded pools, then bitfile services and one session on top
// of them. TearDown undoes this from the top layer down.
class BfSWTest : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so without this check
    // the set-up would carry on without a usable database.
    if (HasFatalFailure()) return;
    mark_ = dbtest::Console::Get().mark();
    ss::Term();
    sstest::InstallNeighboursDouble();
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(ssInstall(t, sstest::InstallDate(), 0), 0); });
    InTransaction([](tmTxnDesc* t) {
      using namespace sstest;
      ASSERT_EQ(SeedClass(t, "FILECLASS", 1, SS_STRATEGY_SEQ, {{PVR_ATTR_DEVTYPE, DevTypeValue(DEVTYPE_FILE)}}), 0);
      // The copy pools are given as -2, -1, the reverse of the order expected in a destination
      // list. DISKCOPY is left out here, and the test that needs it passes its id directly.
      ASSERT_EQ(SeedPool(t, Pool("FILEPOOL", kPrimary, SS_STRATEGY_SEQ, 1, 0, {kCopy2, kCopy1})), 0);
      ASSERT_EQ(SeedPool(t, Pool("COPYONE", kCopy1, SS_STRATEGY_SEQ, 1)), 0);
      ASSERT_EQ(SeedPool(t, Pool("COPYTWO", kCopy2, SS_STRATEGY_SEQ, 1)), 0);
      ASSERT_EQ(SeedPool(t, Pool("DISKCOPY", kDiskCopy, SS_STRATEGY_DISK, 0)), 0);
      ASSERT_EQ(SetMarks(t, 3, 5, 200, -4), 0);
    });
    // Runs after the pools are seeded, because the loop below expects SsFindPool to return a
    // descriptor for each of them.
    ASSERT_EQ(ssInit(0), 0);
    for (int32_t id : {kPrimary, kCopy1, kCopy2, kDiskCopy}) {
      ssPoolDesc* p = SsFindPool(id);
      ASSERT_NE(p, nullptr) << id;
      // Changes the descriptor in memory, not the seeded catalogue row.
      p->access = 0;
      p->dataFormat = 0;
    }
    dbtest::ConsoleDuring(
        [] { InTransaction([](tmTxnDesc* t) { ASSERT_EQ(bfInstall(t, sstest::InstallDate()), 0); }); });
    ASSERT_EQ(bfInit(), 0);
    // Sequential storage is not started here: its pool attributes are the
    // storage services' descriptor's.
    BfNeighbourVector v = bf::Neighbours();
    // The vector starts as a copy of the current neighbours, so this is the only entry that
    // differs.
    v.asGetPoolAttr = bfstore::PoolAttrFromDescriptor;
    bf::SetNeighboursForTest(&v);
    // Kept so that TearDown can put the earlier anchor back before options_ is freed; otherwise
    // the anchor would point at released memory.
    savedOptions_ = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
    // calloc leaves every server option at zero.
    options_ = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, options_);
    ASSERT_EQ(bfBeginSession(6, &session_), 0);
  }
  void TearDown() override {
    // GoogleTest runs TearDown even when SetUp stopped at a fatal assertion, so the session may
    // never have been opened.
    if (session_ != nullptr) bfEndSession(session_);
    bfTerm();
    bf::SetNeighboursForTest(nullptr);
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    pkSetAnchor(ANCHOR_SERVER_OPTIONS, savedOptions_);
    std::free(options_);
    localdb::LocalDbFixture::TearDown();
  }
  bfSession* S() { return static_cast<bfSession*>(session_); }
  // The console since the test began, its wrapped lines joined again.
  std::string Console() {
    // The searched messages can be longer than a console line, so a phrase broken by a wrap would
    // not be found in the raw text.
    std::string text = dbtest::Console::Get().since(mark_);
    for (char& c : text)
      if (c == '\n') c = ' ';
    return text;
  }
  static std::vector<int32_t> Ids(const ssSWStoreInfo* list) {
    std::vector<int32_t> ids;
    for (; list != nullptr; list = list->next) ids.push_back(list->poolId);
    return ids;
  }
  std::vector<int32_t> CachedCopies() {
    int32_t count = 0;
    // The ids are copied out of the session's cache, and a null answer becomes an empty vector, so
    // a test can compare either case directly.
    const int32_t* ids = BfFindCpListFromCache(S(), "FILEPOOL", &count);
    return ids == nullptr ? std::vector<int32_t>{} : std::vector<int32_t>(ids, ids + count);
  }

  size_t mark_ = 0;
  void* savedOptions_ = nullptr;
  ServerOptions* options_ = nullptr;
  void* session_ = nullptr;
};

TEST_F(BfSWTest, TheCreationEntryRefusesInThisProgram) {
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  bfTxnDesc* d = BfParticipate(t, S());
  ASSERT_NE(d, nullptr);
  int calls = 0;
  EXPECT_EQ(BfSwCreate(S(), d, 0x101, 100, 100, 1, 1, "FILEPOOL", 0, SourceNeverCalledDoubleForTest, &calls, 1), 87);
  EXPECT_EQ(calls, 0);
  EXPECT_NE(Console().find("Multiple Copy Pool Destination is not supported in this environment"), std::string::npos);
  tmAbort(t);
}

TEST_F(BfSWTest, CopyPoolsAreOpenedOnceAndListedInDescendingIdOrder) {
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  bfTxnDesc* d = BfParticipate(t, S());
  ASSERT_NE(d, nullptr);
  ssSWStoreInfo* list = ssSWCreateStoreInfoList(kPrimary, "FILEPOOL", SS_STRATEGY_SEQ);
  // Passed in ascending order, so the expected 2, -1, -2 can't come from simply appending the ids
  // as given.
  const int32_t ids[] = {kCopy2, kCopy1};
  ASSERT_EQ(OpenCopyPools(t, d, list, ids, 2), 0);
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{kPrimary, kCopy1, kCopy2}));
  ASSERT_NE(FindMDByStgPoolId(d, kCopy1), nullptr);
  EXPECT_STREQ(FindMDByStgPoolId(d, kCopy1)->poolName, "COPYONE");
  // Again with one of them: the other is no longer in use, nothing is added.
  ASSERT_EQ(OpenCopyPools(t, d, list, ids, 1), 0);
  EXPECT_EQ(Ids(list), (std::vector<int32_t>{kPrimary, kCopy1, kCopy2}));
  // The second call passed a count of 1 and so named only ids[0], which is kCopy2. kCopy1 loses
  // its in-use mark but keeps its entry in the destination list.
  EXPECT_EQ(FindMDByStgPoolId(d, kCopy2)->inUse, 1);
  EXPECT_EQ(FindMDByStgPoolId(d, kCopy1)->inUse, 0);
  // A pool that is not defined.
  const int32_t unknown[] = {-9};
  EXPECT_EQ(OpenCopyPools(t, d, list, unknown, 1), 40);
  tmAbort(t);
  ssSWDestroyStoreInfoList(list);
}

TEST_F(BfSWTest, ADiskPoolAsCopyDestinationIsRefusedBeforeAnyDataMoves) {
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  bfTxnDesc* d = BfParticipate(t, S());
  ASSERT_NE(d, nullptr);
  ssSWStoreInfo* list = ssSWCreateStoreInfoList(kPrimary, "FILEPOOL", SS_STRATEGY_SEQ);
  int32_t poolId = 0, strategy = 0;
  ASSERT_EQ(ssOpenPoolByName(t, "FILEPOOL", &poolId, &strategy), 0);
  const int32_t ids[] = {kDiskCopy};
  // Opening the disk pool succeeds, as does ssSWInit below, so the 87 expected further down comes
  // from StoreBitfile itself.
  ASSERT_EQ(OpenCopyPools(t, d, list, ids, 1), 0);
  ASSERT_EQ(FindMDByStgPoolId(d, kDiskCopy)->strategy, SS_STRATEGY_DISK);
  ASSERT_EQ(ssSWInit(S()->ssSess, t, list), 0) << Console();
  int calls = 0;
  EXPECT_EQ(StoreBitfile(S(), d, "FILEPOOL", kPrimary, 0, 0x202, 1000, 1, 1, SS_STORE_WHOLE, 0,
                         SourceNeverCalledDoubleForTest, &calls, list),
            87)
      << Console();
  EXPECT_EQ(calls, 0);
  EXPECT_NE(Console().find("Disk Storage pool DISKCOPY is being used as a copy storage poolfor primary storage pool "
                           "FILEPOOL."),
            std::string::npos)
      << Console();
  // The primary's new bitfile is gone again.
  EXPECT_TRUE(d->afTxn == nullptr || d->afTxn->openCopy == nullptr);
  tmAbort(t);
  ssSWDestroyStoreInfoList(list);
}

TEST_F(BfSWTest, AFailedCopyPoolIsDroppedOnlyUnderCopyContinue) {
  struct Case {
    const char* what;
    int32_t copyContinue;
    int primaryRc, copy1Rc, copy2Rc;
    int want;
    std::vector<int32_t> cached;  // the copy pools left in the session's list
    bool dropMessage;
  };
  // The expected lists keep this order, -2 then -1, because the session's cache is not sorted like
  // the destination list.
  const std::vector<int32_t> both = {kCopy2, kCopy1};
  for (const Case& c : {
           // Without COPYCONTINUE a failed copy pool stays cached and the answer is 130, unless a
           // copy answered 26 (no mount point), which gives 14. With it, the pool that answered 31
           // is dropped and the answer is 10, or 14 if another answered 26; that other pool stays
           // cached. A primary that failed with 31 gives 7 and drops nothing.
           Case{"no COPYCONTINUE", 0, 0, 0, 31, 130, both, false},
           Case{"no COPYCONTINUE, a mount point missing", 0, 0, 26, 31, 14, both, false},
           Case{"the primary failed", 1, 31, 0, 0, 7, both, false},
           Case{"one copy failed", 1, 0, 0, 31, 10, {kCopy1}, true},
           Case{"one without a mount point, one failed", 1, 0, 26, 31, 14, {kCopy1}, true},
       }) {
    SCOPED_TRACE(c.what);
    // Fills the cached list again for each case, since an earlier one may have removed kCopy2 from
    // it.
    ASSERT_EQ(BfUpdateCacheCpList(S(), "FILEPOOL", both.data(), 2), 0);
    SsFindPool(kPrimary)->copyContinue = c.copyContinue;
    ssSWStoreInfo* list = ssSWCreateStoreInfoList(kPrimary, "FILEPOOL", SS_STRATEGY_SEQ);
    ASSERT_EQ(ssSWAddCpStoreInfo(list, kCopy2, "COPYTWO"), 0);
    ASSERT_EQ(ssSWAddCpStoreInfo(list, kCopy1, "COPYONE"), 0);
    list->storeRc = c.primaryRc;
    // The first entry after the primary is kCopy1 although kCopy2 was added first, because the
    // list is kept in descending id order. The return codes are assigned by that position.
    list->next->storeRc = c.copy1Rc;
    list->next->next->storeRc = c.copy2Rc;
    // A mark for each case keeps a drop message of an earlier case out of this one's search.
    const size_t mark = dbtest::Console::Get().mark();
    EXPECT_EQ(RemoveFailedCopyPools(S(), list), c.want);
    EXPECT_EQ(CachedCopies(), c.cached);
    const std::string said = dbtest::Console::Get().since(mark);
    EXPECT_EQ(said.find("COPYTWO") != std::string::npos, c.dropMessage) << said;
    ssSWDestroyStoreInfoList(list);
  }
}

TEST_F(BfSWTest, ClosingWithoutADestinationListAnswersAtOnce) {
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  bfTxnDesc* d = BfParticipate(t, S());
  ASSERT_NE(d, nullptr);
  S()->txnDesc = d;
  // Asked twice to show that the first call leaves nothing behind that changes the second answer.
  EXPECT_EQ(BfSwCloseOpenAggr(S(), d), 0);
  EXPECT_EQ(BfSwCloseOpenAggr(S(), d), 0);
  // An open aggregate of no bytes is refused; the list stays with the
  // transaction, which frees it at its end.
  d->swState = ssSWCreateStoreInfoList(kPrimary, "FILEPOOL", SS_STRATEGY_SEQ);
  d->aggrSize = 0;
  EXPECT_EQ(BfSwCloseOpenAggr(S(), d), 87);
  EXPECT_NE(Console().find("Invalid size for open aggregate."), std::string::npos);
  tmAbort(t);
}

TEST(BfSWTranslate, StorageServiceCodesBecomeBitfileCodes) {
  // The codes 1 and 999 both become 87, the same answer as 267. The pairs 26 to 14 and 31 to 7 are
  // also the answers seen in the copy pool cases above.
  const std::vector<std::pair<int, int>> table = {
      {0, 0},    {2, 21},   {4, 23},   {21, 12},  {23, 16},  {24, 17},  {25, 15},  {26, 14},
      {27, 9},   {28, 10},  {31, 7},   {32, 8},   {33, 13},  {34, 18},  {262, 82}, {263, 83},
      {264, 85}, {265, 86}, {266, 84}, {267, 87}, {268, 88}, {999, 87}, {1, 87},
  };
  // Within this loop ss and bf are the two codes and hide the namespaces of the same names.
  for (auto [ss, bf] : table) EXPECT_EQ(TranslateSWStoreRc(ss), bf) << ss;
}

}  // namespace
