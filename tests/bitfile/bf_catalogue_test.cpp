// Bitfile services in the server role on a local catalogue: the start-up
// and its flags, the transaction locks and their key texts, the aggregate
// tables with aliases and the pending shrink, the clean-up of deleted
// aggregates, the sequential store's pool descriptors, damaged marks,
// spanning volumes, merged occupancy records with their recounts, the
// widening of an older AF.Clusters, the best copy to read and the hidden
// commands through the command processor. Sequential storage and the
// storage catalogue are played by the double of tests/bitfile/bf_test_support.h.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bitfile/af_int.h"
#include "bitfile/bf_aux.h"
#include "bitfile/bf.h"
#include "bitfile/bf_int.h"
#include "kernel/opt.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/bitfile/bf_test_support.h"
#include "tests/bitfile/bf_command_fixture.h"
#include "tests/command/command_output.h"
#include "tests/database/db_test_support.h"
#include "tests/kernel/out_test_support.h"
#include "tests/support/command_fixture.h"

namespace {

using namespace bftest;

// Display calls a display entry directly with a descriptor built by hand, which reaches entries
// that have no command row. Console returns what a body writes to the console, where the messages
// of refused calls are looked for.
class BfCatalogue : public BitfileCommandFixture {
 protected:
  // Runs a display entry on the tokens of `text` and returns its output.
  static std::string Display(int (*entry)(admCmdDesc*), const std::string& text, int* rc) {
    admCmdDesc c{};
    std::vector<std::string> words;
    size_t p = 0;
    while (p < text.size()) {
      // The text is split at spaces, and a run of several spaces gives no empty token because q
      // equals p there. "SHOW AGGREGATE 0 100" becomes four tokens, the command words included.
      size_t q = text.find(' ', p);
      if (q == std::string::npos) q = text.size();
      if (q > p) words.push_back(text.substr(p, q - p));
      p = q + 1;
    }
    // The tokens point into the strings of `words`. They are set only after the last push_back,
    // since a growing vector would move its strings and leave earlier pointers dangling, and
    // `words` must live until the entry has returned.
    for (size_t i = 0; i < words.size(); ++i) c.tokens[i] = words[i].data();
    c.tokenCount = static_cast<int32_t>(words.size());
    std::snprintf(c.commandName, sizeof c.commandName, "SHOW");
    c.outputStream = outtest::Open(0, 1);
    *rc = entry(&c);
    // The output is flushed with the entry's own result before it is read back, and the stream is
    // closed only after the text has been copied out.
    outFlush(c.outputStream, 0, *rc);
    std::string out = cmdtest::ReadOutput(c.outputStream);
    outCloseStream(c.outputStream);
    return out;
  }
  static std::string Console(const std::function<void()>& body) { return dbtest::ConsoleDuring(body); }
};

// The upper half is 1 and the lower 17, so key texts and messages write this id as 1.17. It shows
// that both halves reach the lock key, which a small id could not.
constexpr uint64_t kBig = (uint64_t{1} << 32) | 17;  // bitfile 1.17

TEST_F(BfCatalogue, StartUpSessionsAndPreemption) {
  int rc = -1;
  OutputStream* s = outtest::Open(0, 1);
  bfShowGlobalVars(s);
  outFlush(s, 0, 0);
  std::string text = cmdtest::ReadOutput(s);
  outCloseStream(s);
  // A new database records no unsafe reconstruction: reconstruction is safe.
  for (const char* line : {"Audit reclaim needed   : 0", "Extended audit needed  : 0", "Audit reclaim active   : 0",
                           "Reconstruction safe    : 1"})
    EXPECT_NE(text.find(line), std::string::npos) << text;
  // The handle starts as a non-null value, so the null expected below proves that a refused begin
  // clears it.
  void* session = reinterpret_cast<void*>(1);
  std::string console = Console([&] { rc = bfBeginSession(13, &session); });
  EXPECT_EQ(rc, 87);
  EXPECT_EQ(session, nullptr);
  EXPECT_NE(console.find("Unexpected operation (13)."), std::string::npos) << console;
  EXPECT_EQ(bfEndSession(nullptr), 0);
  // The address of a plain int stands for a handle that is no session. The call still returns 0,
  // but no cancel reaches storage, as the counter shows.
  int notASession = 0;
  EXPECT_EQ(bfCancelMediaWaits(&notASession, "ADMIN"), 0);
  EXPECT_EQ(State().cancels, 0);
  struct Case {
    int request, holder, noPreempt, expected;
  };
  // The server options are replaced by a local structure for the table below. The saved anchor
  // must be put back before the function returns, or it would point to a dead stack object.
  void* saved = pkGetAnchor(ANCHOR_SERVER_OPTIONS);
  ServerOptions options{};
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options);
  // Each row is request, holder, noPreempt and the expected answer. The option stops request 2
  // against holder 5 but not request 1, and the answer depends on the holder too: request 3 wins
  // against 9 and loses against 4.
  for (Case c : std::vector<Case>{{1, 5, 0, 1}, {1, 5, 1, 1}, {2, 5, 0, 1}, {2, 5, 1, 0}, {3, 4, 0, 0}, {4, 9, 0, 0},
                                  {3, 9, 0, 1}, {0, 9, 0, 0}}) {
    options.noPreempt = c.noPreempt;
    EXPECT_EQ(bfTestPreemption(c.request, c.holder), c.expected) << c.request << "/" << c.holder << "/" << c.noPreempt;
  }
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, saved);
}

// Transaction a takes each lock through the service, and transaction b asks for the same lock by
// its raw type, name space and key text. Only an exact match of all three gives a conflict, so a
// changed key format fails here.
TEST_F(BfCatalogue, LocksAreTakenUnderTheirKeyTexts) {
  tmTxnDesc *a = nullptr, *b = nullptr;
  ASSERT_EQ(tmBegin(&a), 0);
  ASSERT_EQ(tmBegin(&b), 0);
  // A lock without a key text is probed with a null key of length 0. A probe that is not busy
  // leaves the lock with b until b is aborted at the end.
  auto busy = [&](uint32_t type, uint32_t space, const char* key) {
    return tmLock(b, type, space, key, static_cast<uint16_t>(key != nullptr ? std::strlen(key) : 0), sLock, 0) ==
           TM_LOCK_BUSY;
  };
  EXPECT_EQ(BfLockObject(a, 3, kBig, xLock), 0);
  EXPECT_TRUE(busy(BF_LOCK_OBJECT, 3, "1.17"));
  EXPECT_FALSE(busy(BF_LOCK_OBJECT, 4, "1.17")) << "the server id is the name space";
  EXPECT_EQ(BfLockAggregate(a, 0, 5, xLock), 0);
  EXPECT_TRUE(busy(BF_LOCK_AGGREGATE, 0, "0.5"));
  // A bitfile lock takes the aggregate lock of the same id first (shared).
  EXPECT_EQ(AfLockBitfile(a, 0, kBig, xLock), 0);
  EXPECT_TRUE(busy(AF_LOCK_BITFILE, 0, "1.17"));
  // An exclusive request is needed to see the conflict, because transaction a holds the aggregate
  // lock only shared.
  EXPECT_EQ(tmLock(b, BF_LOCK_AGGREGATE, 0, "1.17", 4, xLock, 0), TM_LOCK_BUSY);
  AfUnlockBitfile(a, 0, kBig);
  // The same request is granted now, so unlocking the bitfile also gave up the aggregate lock that
  // had been taken with it.
  EXPECT_EQ(tmLock(b, BF_LOCK_AGGREGATE, 0, "1.17", 4, xLock, 0), TM_LOCK_GRANTED);
  // The pool id 7 becomes the name space, and the three other numbers form the key, a negative one
  // with its sign: "0.12.-3".
  EXPECT_EQ(AfLockCluster(a, 7, 0, 12, -3, xLock), 0);
  EXPECT_TRUE(busy(AF_LOCK_CLUSTER, 7, "0.12.-3"));
  EXPECT_EQ(AfLockPool(a, 7, xLock), 0);
  EXPECT_TRUE(busy(AF_LOCK_POOL, 7, nullptr));
  EXPECT_EQ(AfLockBfRoot(a, ixLock), 0);
  // Transaction a holds only an intent lock on the root, and that is enough to refuse an exclusive
  // request for it.
  EXPECT_EQ(tmLock(b, AF_LOCK_BF_ROOT, 0, nullptr, 0, xLock, 0), TM_LOCK_BUSY);
  tmAbort(b);
  tmAbort(a);
}

TEST_F(BfCatalogue, AggregateTablesAndAliases) {
  InTransaction([](tmTxnDesc* t) {
    // The arguments are the file, its aggregate, its offset and its length. Files 10 and 11 fill
    // aggregate 100 as bytes 0 to 39 and 40 to 99.
    ASSERT_EQ(SeedMember(t, 10, 100, 0, 40), 0);
    ASSERT_EQ(SeedMember(t, 11, 100, 40, 60), 0);
    ASSERT_EQ(SeedMember(t, 10, 200, 0, 40), 0);  // 200 was made from 100 by a reconstruction
    ASSERT_EQ(SeedMember(t, 20, 300, 0, 5), 0);
    // These are files 1000 to 1300, one byte each, in one aggregate. The last of the 301 therefore
    // comes back as ids[300] with the value 1300.
    for (uint64_t f = 0; f < 301; ++f) ASSERT_EQ(SeedMember(t, 1000 + f, 400, f, 1), 0);
    // Aggregate 100 alone gets an attributes row: physical size 1000, logical size 100, two files.
    // The other aggregates have member rows only, which the displays below report in their own
    // way.
    ASSERT_EQ(SeedAggrAttrs(t, 100, 1000, 100, 2), 0);
  });
  InTransaction([](tmTxnDesc* t) {
    SubBitfileInfo* list = nullptr;
    int32_t n = 0;
    // This call goes from a file to the aggregates that hold it, and bfGetSuperBitfileInfo below
    // goes from an aggregate to its files. The list found is allocated by the call and freed by
    // the caller.
    ASSERT_EQ(bfGetSubBitfileInfo(t, 0, 10, 0, &list, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(list[0].id, 100u);
    EXPECT_EQ(list[1].id, 200u);
    EXPECT_EQ(list[0].length, 40u);
    PK_FREE(list);
    // Nothing found is the answer 1 with a count of 0, not a failure, and the test frees no list
    // after it.
    EXPECT_EQ(bfGetSubBitfileInfo(t, 0, 99, sLock, &list, &n), 1);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(bfGetSuperBitfileInfo(t, 0, 100, &list, &n), 0);
    ASSERT_EQ(n, 2);
    EXPECT_EQ(list[1].id, 11u);
    EXPECT_EQ(list[1].offset, 40u);
    PK_FREE(list);
    uint64_t* ids = nullptr;
    // The aliases include the aggregate asked about. Aggregates 100 and 200 share file 10, so
    // asking for 100 gives both.
    ASSERT_EQ(BfGetAliases(t, 0, 100, sLock, &ids, &n), 0);
    EXPECT_EQ(std::vector<uint64_t>(ids, ids + n), (std::vector<uint64_t>{100, 200}));
    PK_FREE(ids);
    // An aggregate without a second one gives the answer 1 and a count of 0, not a list of itself
    // alone.
    EXPECT_EQ(BfGetAliases(t, 0, 300, 0, &ids, &n), 1);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(bfResolveSuperBitfile(t, 0, 400, &ids, &n), 0);
    EXPECT_EQ(n, 301);
    EXPECT_EQ(ids[300], 1300u);
    PK_FREE(ids);
    EXPECT_EQ(bfResolveSuperBitfile(t, 0, 999, &ids, &n), 1);
    int32_t files = 0;
    EXPECT_EQ(bfGetAggrNumFiles(t, 0, 100, &files), 0);
    EXPECT_EQ(files, 2);
    uint64_t one = 0;
    // The handle starts null and is passed by address, so the caller keeps it from one call to the
    // next within the same transaction.
    TableHandle* h = nullptr;
    EXPECT_EQ(bfGetOneSubBfId(t, &h, 0, 300, &one), 0);
    EXPECT_EQ(one, 20u);
    EXPECT_EQ(bfGetOneSubBfId(t, &h, 0, 301, &one), 1);
  });
  int rc = -1;
  std::string out = Display(bfShowAggregate, "SHOW AGGREGATE 0 100", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("AggrId: 0.100, AggrSize: 0.1000, LogSize: 0.100, NumFiles: 2."), std::string::npos) << out;
  EXPECT_NE(out.find("  AggrId: 0.200 (attributes not available )."), std::string::npos) << out;
  // Aggregate 300 has a member row but neither an attributes row nor an alias. The display answers
  // in words.
  out = Display(bfShowAggregate, "SHOW AGGREGATE 0 300", &rc);
  EXPECT_NE(out.find("Bitfile 0.300 is not an aggregate."), std::string::npos) << out;
  EXPECT_NE(out.find("Aliases: None."), std::string::npos) << out;
  // An id missing, one number too many and a server id that is not a number each give the result
  // 3.
  Display(bfShowAggregate, "SHOW AGGREGATE 0", &rc);
  EXPECT_EQ(rc, 3);
  out = Display(bfShowAggregate, "SHOW AGGREGATE 0 1 2", &rc);
  EXPECT_EQ(rc, 3);
  out = Display(bfShowAggregate, "SHOW AGGREGATE X 1", &rc);
  EXPECT_EQ(rc, 3);
}

// The media class of many objects at once, as a query's window asks it,
// is each object's as it is asked alone, however the objects' aggregate
// rows lie: a window's objects crossing from an aggregate in the sequential
// store to one outside it, objects of a bitfile of their own (with and
// without a sequential copy) between them, an object in two aggregates
// (its first one answers), objects past the last aggregate row, windows in
// another order than their ids', and objects with so many rows that the
// window's range does not reach them all. A failure of the read fails the
// whole question (its caller then asks row by row).
TEST_F(BfCatalogue, TheMediaClassOfManyObjectsIsEachOnesAlone) {
  // The rows are written in one transaction and asked for in the next, so the questions do not run
  // inside the writing transaction.
  InTransaction([](tmTxnDesc* t) { SeedMediaClasses(t); });
  InTransaction([](tmTxnDesc* t) { ExpectMediaClassesOfEachAlone(t); });
  // The objects' rows lost on their way (their bounds, then their rows).
  static int failures = 0;
  // The first pass loses the search for the bounds. The second loses the rows themselves, in both
  // the block read and the single read, so the failure is met whichever of the two is used.
  for (int lost = 0; lost < 2; ++lost) {
    SCOPED_TRACE(lost == 0 ? "bounds lost" : "rows lost");
    // Passing null returns the vector in force, and the copy is installed again at once. The
    // failing vector starts as that same copy, so the functions not replaced below keep working.
    TbBackendVector failing = tbSetBackendVector(nullptr);
    const TbBackendVector local = failing;
    tbSetBackendVector(&local);
    if (lost == 0) {
      failing.searchBounds = [](TableHandle*, ColumnVector*, int, int, ColumnVector*, int, int) {
        // The counter is static because the replacements are plain function pointers without
        // captures. It shows later that the error came from here and not from another cause.
        ++failures;
        return static_cast<int>(TB_COMM_FAILURE);
      };
    } else {
      failing.fetchRows = [](TableHandle*, int, ColumnVector*, int, uint64_t, int, void*, int, int*) {
        ++failures;
        return static_cast<int>(TB_COMM_FAILURE);
      };
      failing.fetchNext = [](TableHandle*, ColumnVector*, void*, int) {
        ++failures;
        return static_cast<int>(TB_COMM_FAILURE);
      };
    }
    failures = 0;
    InTransaction([&](tmTxnDesc* t) {
      // The failing vector is in force only around the one question. The working one is back
      // before the results are checked and before the transaction ends, which needs the table
      // functions itself.
      tbSetBackendVector(&failing);
      BfAuxMemo memo;
      const std::vector<uint64_t> window = MediaClassWindows()[0];
      std::vector<int> flags(window.size(), -1);
      const int rc = bfIsAuxFiles(t, window.data(), static_cast<int>(window.size()), &memo, flags.data());
      tbSetBackendVector(&local);
      // A partial answer is not allowed: one lost read makes the whole call fail, and the caller
      // must not use the flags.
      EXPECT_NE(rc, 0);
      EXPECT_GT(failures, 0);
    });
  }
}

TEST_F(BfCatalogue, PendingShrinkToleratedOrRefusedAndCopiesLoseLogicalOccupancy) {
  State().pools[1] = Pool("PRIME");
  State().pools[-1] = Pool("COPIES");
  InTransaction([](tmTxnDesc* t) {
    // Aggregate 100 has a logical size of 600 in two files, enough for the first shrink. Aggregate
    // 101 has 50 bytes in a single file, so taking one file away would leave it empty.
    ASSERT_EQ(SeedAggrAttrs(t, 100, 1000, 600, 2), 0);
    ASSERT_EQ(SeedAggrAttrs(t, 101, 50, 50, 1), 0);
    // The copy in pool 1 lies on two volumes with 500 bytes each, and the copy in pool -1 lies
    // whole on volume 41. The shares expected of each volume below follow from this.
    ASSERT_EQ(SeedCopy(t, 100, 1, 4, 5, 1000, {31, 32}, 500), 0);
    ASSERT_EQ(SeedCopy(t, 100, -1, 4, 5, 1000, {41}, 1000), 0);
  });
  // The shrink is pending data in the transaction descriptor and is applied by
  // BfUpdateAggrAttributes. The id array comes from PK_ALLOC because the call consumes it and
  // leaves the pointer null.
  auto shrink = [](tmTxnDesc* t, uint64_t aggr, uint64_t logDecr, int32_t files, int tolerant, bfTxnDesc* d) {
    std::memset(d, 0, sizeof *d);
    d->txn = t;
    d->shrinkAggrs = static_cast<uint64_t*>(PK_ALLOC(sizeof(uint64_t)));
    d->shrinkAggrs[0] = aggr;
    d->shrinkCount = 1;
    d->shrinkLogDecr = logDecr;
    d->shrinkFileDecr = files;
    d->shrinkTolerant = tolerant;
    return BfUpdateAggrAttributes(d);
  };
  InTransaction([&](tmTxnDesc* t) {
    bfTxnDesc d{};
    // Taking 100 bytes and one file turns the logical size from 600 to 500 and the files from 2 to
    // 1. The physical size stays 1000, since nothing stored is removed.
    ASSERT_EQ(shrink(t, 100, 100, 1, 0, &d), 0);
    EXPECT_EQ(d.shrinkAggrs, nullptr) << "the pending shrink is consumed";
    uint64_t size = 0, logSize = 0;
    int32_t files = 0;
    ASSERT_EQ(BfGetAggrAttributes(t, 0, 100, 0, &size, &logSize, &files), 0);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(logSize, 500u);
    EXPECT_EQ(files, 1);
    // Both copies' clusters lose the logical bytes and the file; each volume
    // its share of the decrease.
    ASSERT_NE(d.afTxn, nullptr);
    int records = 0;
    // The decrease is recorded once per copy, in full, because each copy's cluster had counted the
    // file. The two records hang on the descriptor's afTxn, which the test frees itself.
    for (afCluster* c = d.afTxn->clusters; c != nullptr; c = c->next, ++records) {
      EXPECT_EQ(c->logDecr, 100u);
      EXPECT_EQ(c->filesDecr, 1);
    }
    EXPECT_EQ(records, 2);
    // Volume 41 holds the whole copy and loses all 100 bytes, while 31 and 32 hold half each and
    // lose 50.
    EXPECT_EQ(State().logOccDecrements,
              (std::vector<std::pair<int32_t, uint64_t>>{{41, 100}, {31, 50}, {32, 50}}));
    AfFreeChangeRecords(d.afTxn);
    PK_FREE(d.afTxn);
  });
  {
    // A failed shrink fails its transaction.
    tmTxnDesc* t = nullptr;
    // This transaction is run by hand and aborted, because the refused shrink marks it as failed.
    ASSERT_EQ(tmBegin(&t), 0);
    bfTxnDesc d{};
    // The aggregate has one file and one is to go. A decrease that reaches the number of files is
    // refused with 87, so the count cannot fall to zero through a shrink.
    std::string console = Console([&] { EXPECT_EQ(shrink(t, 101, 10, 1, 0, &d), 87); });
    EXPECT_NE(console.find("Unexpected update for number of files (1 >= 1) in aggregated bitfile 0.101."),
              std::string::npos)
        << console;
    tmAbort(t);
  }
  InTransaction([&](tmTxnDesc* t) {
    bfTxnDesc d{};
    // Here 60 bytes are taken from 50 and one file from one. The tolerant call answers 0 and
    // leaves both values as they were, where the strict call above failed.
    std::string console = Console([&] { EXPECT_EQ(shrink(t, 101, 60, 1, 1, &d), 0); });
    uint64_t logSize = 0;
    int32_t files = 0;
    ASSERT_EQ(BfGetAggrAttributes(t, 0, 101, 0, nullptr, &logSize, &files), 0);
    EXPECT_EQ(logSize, 50u) << "tolerant: what cannot be taken stays";
    EXPECT_EQ(files, 1);
    EXPECT_EQ(shrink(t, 555, 1, 1, 1, &d), 0) << "a missing row is skipped when tolerant";
    if (d.afTxn != nullptr) PK_FREE(d.afTxn);
  });
}

TEST_F(BfCatalogue, DeletedAggregatesLoseTheirRowsOnlyWhenNoStoreHoldsThem) {
  InTransaction([](tmTxnDesc* t) {
    ASSERT_EQ(SeedMember(t, 10, 100, 0, 40), 0);
    ASSERT_EQ(SeedMember(t, 11, 100, 40, 60), 0);
    ASSERT_EQ(SeedAggrAttrs(t, 100, 100, 100, 2), 0);
    ASSERT_EQ(SeedMember(t, 12, 200, 0, 10), 0);
    ASSERT_EQ(SeedAggrAttrs(t, 200, 10, 10, 1), 0);
    // Aggregate 200 still has a copy in a copy pool, and aggregate 100 has none anywhere. That is
    // the only difference that decides which rows go.
    ASSERT_EQ(SeedCopy(t, 200, -2, 1, 1, 10, {7}), 0);
  });
  InTransaction([](tmTxnDesc* t) {
    bfTxnDesc d{};
    d.txn = t;
    // Listing only collects ids in the descriptor, and the rows are examined in the clean-up call.
    // The list has room for 50 entries after these two, and the caller frees it after the
    // clean-up.
    ASSERT_EQ(BfListDeletedAggregate(&d, 0, 100), 0);
    ASSERT_EQ(BfListDeletedAggregate(&d, 0, 200), 0);
    EXPECT_EQ(d.deletedMax, 50);
    EXPECT_EQ(BfCleanupDeletedAggregates(&d), 0);
    PK_FREE(d.deleted);
  });
  InTransaction([](tmTxnDesc* t) {
    SubBitfileInfo* list = nullptr;
    int32_t n = 0;
    // For aggregate 100 both the member rows and the attributes row are gone, so file 10 is found
    // in no aggregate.
    EXPECT_EQ(bfGetSubBitfileInfo(t, 0, 10, 0, &list, &n), 1);
    EXPECT_EQ(BfGetAggrAttributes(t, 0, 100, 0, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(bfGetSubBitfileInfo(t, 0, 12, 0, &list, &n), 0) << "a copy pool still holds aggregate 200";
    PK_FREE(list);
  });
}

TEST_F(BfCatalogue, PoolDescriptorsThresholdsAndNotifications) {
  // The last three numbers are the thresholds in percent and the usable volumes. The high mark is
  // rounded up and the low one down: 90 percent of 7 is 6.3 and gives 7, and 70 percent of 7 is
  // 4.9 and gives 4.
  State().pools[3] = Pool("TAPEPOOL", 30, 90, 70, 7);
  State().pools[4] = Pool("DISKPOOL", 10);
  afPoolDesc* d = nullptr;
  ASSERT_EQ(AfGetPool(3, &d), 0);
  EXPECT_STREQ(d->name, "TAPEPOOL");
  EXPECT_EQ(d->highMigVols, 7);
  EXPECT_EQ(d->lowMigVols, 4);
  EXPECT_EQ(d->moveCtl->pool, d);
  EXPECT_EQ(d->stale, 0);
  afPoolDesc* again = nullptr;
  // A second request returns the same descriptor, so a pool is read from the catalogue once and
  // then shared by its users.
  ASSERT_EQ(AfGetPool(3, &again), 0);
  EXPECT_EQ(again, d);
  // A change of the catalogue alone does not reach the cached descriptor. The notification marks
  // it stale, and the next AfGetPool computes the marks again: 90 and 70 percent of 10 are 9 and
  // 7.
  State().pools[3].usable = 10;
  AfNotifyPool(3, 1);
  EXPECT_EQ(d->stale, 1);
  EXPECT_EQ(AfAnchor()->poolChanged, 1);
  ASSERT_EQ(AfGetPool(3, &again), 0);
  EXPECT_EQ(again->highMigVols, 9);
  EXPECT_EQ(again->lowMigVols, 7);
  EXPECT_EQ(AfGetPool(4, &d), 87) << "not of the sequential strategy";
  EXPECT_EQ(AfGetPool(5, &d), 87);
  EXPECT_EQ(AfAnchor()->pools->poolId, 3) << "failed refreshes leave no descriptor";
  // The descriptor is dropped by the pool's name, though the look-ups go by its id, and the list
  // is empty afterwards.
  AfDeletePool("TAPEPOOL");
  EXPECT_EQ(AfAnchor()->pools, nullptr);
}

TEST_F(BfCatalogue, DamagedMarksExistenceTestsAndSpanningVolumes) {
  InTransaction([](tmTxnDesc* t) {
    // Bitfile 50 spans volumes 21 to 23 in a copy pool. Bitfile 51 shares volume 22 with it, and
    // bitfile 52 goes on from volume 23 to 24. The volume list below depends on these overlaps.
    ASSERT_EQ(SeedCopy(t, 50, -5, 1, 1, 300, {21, 22, 23}), 0);
    ASSERT_EQ(SeedCopy(t, 51, 5, 1, 1, 100, {22}), 0);
    ASSERT_EQ(SeedCopy(t, 52, 5, 1, 1, 200, {23, 24}), 0);
  });
  InTransaction([](tmTxnDesc* t) {
    // The result 0 means that the bitfile is stored, and 1 that it is not, as for bitfile 60 on
    // the next line.
    EXPECT_EQ(AfTestBitfile(t, 0, 50, 1), 0) << "only a copy pool holds it";
    EXPECT_EQ(AfTestBitfile(t, 0, 60, 0), 1);
    int exists = 0;
    EXPECT_EQ(AfExistsBitfileInPool(t, 0, 51, 5, &exists), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(AfExistsBitfileInPool(t, 0, 51, 6, &exists), 0);
    EXPECT_EQ(exists, 0);
    ASSERT_EQ(AfSetBitfileDamaged(t, 0, 50, -5), 0);
    ASSERT_EQ(AfSetBitfileDamaged(t, 0, 50, -5), 0) << "an existing mark counts as success";
    ASSERT_EQ(AfSetBitfileDamaged(t, 0, 51, 5), 0);
    // Both calls for pool -5 reset it, the repeated one included, and the call for the primary
    // pool 5 does not.
    EXPECT_EQ(State().optimResets.size(), 2u) << "only the copy pool's marks reset the backup optimisation";
    int damaged = 0;
    // The argument 30 selects the sequential store and 10 the disk store. Any other code, such as
    // 20 below, is refused with 87 and a message.
    EXPECT_EQ(bfIsBitfileDamaged(t, 0, 51, 5, 30, &damaged), 0);
    EXPECT_EQ(damaged, 1);
    EXPECT_EQ(bfSetBitfileUnDamaged(t, 0, 51, 5, 30), 0);
    EXPECT_EQ(bfSetBitfileUnDamaged(t, 0, 51, 5, 30), 0) << "no mark counts as success";
    EXPECT_EQ(bfIsBitfileDamaged(t, 0, 51, 5, 30, &damaged), 0);
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(bfIsBitfileDamaged(t, 0, 51, 5, 10, &damaged), 1) << "not in the disk store";
    std::string console = Console([&] { EXPECT_EQ(bfIsBitfileDamaged(t, 0, 51, 5, 20, &damaged), 87); });
    EXPECT_NE(console.find("Invalid strategy code - 20"), std::string::npos);
    uint64_t id = 0;
    // Volume 22 holds segments of bitfiles 50 and 51, so the volume alone would not settle the
    // owner. Segment 510 leads to bitfile 51.
    EXPECT_EQ(bfExistsSegment(t, "test", 30, 22, 510, 0, &exists, &id), 0);
    EXPECT_EQ(exists, 1);
    EXPECT_EQ(id, 51u);
    // The disk store is not started here: its rows are read all the same,
    // and none holds the segment.
    EXPECT_EQ(bfExistsSegment(t, "test", 10, 22, 510, 0, &exists, &id), 0);
    EXPECT_EQ(exists, 0);
    int32_t* vols = nullptr;
    int32_t n = 0;
    // Bitfile 50 lies on volume 22 and joins it to 21 and 23. Volume 24 is not in the list, since
    // only bitfile 52 on volume 23 leads to it.
    ASSERT_EQ(AfGetVolList(t, 22, nullptr, &vols, &n), 0);
    EXPECT_EQ(std::vector<int32_t>(vols, vols + n), (std::vector<int32_t>{21, 22, 23}));
    PK_FREE(vols);
    // A volume that holds no segments still gives a list with itself as the one entry, so the
    // caller has a list to free here too.
    ASSERT_EQ(AfGetVolList(t, 99, nullptr, &vols, &n), 0);
    EXPECT_EQ(std::vector<int32_t>(vols, vols + n), (std::vector<int32_t>{99}));
    PK_FREE(vols);
    afCopyCtlView ctl{4};
    console = Console([&] { EXPECT_EQ(AfGetVolList(t, 22, &ctl, &vols, &n), 87); });
    EXPECT_NE(console.find("Invalid copy operation type 4."), std::string::npos) << console;
  });
}

// The AF.Clusters row of a cluster: files, physical, logical (-1: none).
struct ClusterRow {
  // The value -1 tells that there is no row, which a row with no files in it could not be confused
  // with.
  int32_t files = -1;
  uint64_t phys = 0, logical = 0;
  bool logicalNull = false;
  bool operator==(const ClusterRow& o) const {
    return files == o.files && phys == o.phys && logical == o.logical && logicalNull == o.logicalNull;
  }
};
ClusterRow ReadCluster(tmTxnDesc* t, int32_t pool, int32_t ck1, int32_t ck2) {
  ClusterRow r;
  TableHandle* h = nullptr;
  // A table that cannot be opened and a row that is not found both return the initial value, with
  // files at -1. The tests use it to check that a row is absent.
  if (tbOpen(t, kAfClusters, &h) != 0) return r;
  ColumnVector row[8] = {tbInt32Column(pool), tbInt32Column(0), tbInt32Column(ck1), tbInt32Column(ck2)};
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  if (tbFetch(h, row, buffer, sizeof buffer) != 0) return r;
  r.files = tbIntColumn(row[4], 0);
  r.phys = af::Get64(row[5]);
  // A null logical size is noted apart from the number, because a row that has never had one must
  // be told from a row that holds zero.
  r.logicalNull = row[7].type == TB_COL_NULL;
  r.logical = af::Get64(row[7]);
  return r;
}

TEST_F(BfCatalogue, ChangeRecordsMergeAndApplyOnceWithRecountsOfNegativeValues) {
  State().pools[2] = Pool("SEQPOOL");
  InTransaction([](tmTxnDesc* t) {
    bfTxnDesc d{};
    d.txn = t;
    // The three equal increases must end in one record per cluster and one per volume and cluster.
    // Their sums give the row read below: 3 files, 3 x 100 physical and 3 x 90 logical bytes.
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(AfUpdateCluster(&d, 2, 0, 8, 9, AF_CHANGE_INCREASE, 100, 90, 1, 40 + i, nullptr), 0);
      ASSERT_EQ(AfUpdateDistribution(&d, 2, 0, 8, 9, 40, AF_CHANGE_INCREASE, 100, nullptr), 0);
    }
    // This cluster gets bytes but no file. It forms a second record in the list, and applying it
    // writes no row.
    ASSERT_EQ(AfUpdateCluster(&d, 2, 0, 1, 1, AF_CHANGE_INCREASE, 500, 500, 0, 0, nullptr), 0);
    ASSERT_NE(d.afTxn->clusters->next, nullptr);
    EXPECT_EQ(d.afTxn->clusters->next->next, nullptr) << "one record per cluster";
    EXPECT_EQ(d.afTxn->distribs->next, nullptr);
    ASSERT_EQ(AfApplyClusterChanges(t, d.afTxn), 0);
    ASSERT_EQ(AfApplyDistribChanges(t, d.afTxn), 0);
    // Applying takes the records off the list, so a second call would find nothing to apply, and
    // only the holder itself is left to free.
    EXPECT_EQ(d.afTxn->clusters, nullptr);
    PK_FREE(d.afTxn);
    EXPECT_EQ(ReadCluster(t, 2, 8, 9), (ClusterRow{3, 300, 270, false}));
    EXPECT_EQ(ReadCluster(t, 2, 1, 1).files, -1) << "bytes without files are not applied";
  });
  // A decrease of 10 files from a row of 4: recounted from the three copies
  // the cluster has, with message 1283.
  InTransaction([](tmTxnDesc* t) {
    // These copies give the recount something to find: 100 + 100 + 150 = 350 bytes in three files
    // of cluster 8, 9. Copy 73 belongs to cluster 8, 8 and must not be counted.
    ASSERT_EQ(SeedCopy(t, 70, 2, 8, 9, 100, {40}), 0);
    ASSERT_EQ(SeedCopy(t, 71, 2, 8, 9, 100, {40}), 0);
    ASSERT_EQ(SeedCopy(t, 72, 2, 8, 9, 150, {40}), 0);
    ASSERT_EQ(SeedCopy(t, 73, 2, 8, 8, 150, {40}), 0);
  });
  InTransaction([](tmTxnDesc* t) {
    bfTxnDesc d{};
    d.txn = t;
    // The decreases are larger than the row for files and physical bytes: 3 - 10 and 300 - 1000
    // fall below zero, so both are replaced by the recount, 3 and 350. The logical size 270 - 10 =
    // 260 is not negative and is kept.
    ASSERT_EQ(AfUpdateCluster(&d, 2, 0, 8, 9, AF_CHANGE_DECREASE, 1000, 10, 10, 0, nullptr), 0);
    ASSERT_EQ(AfUpdateDistribution(&d, 2, 0, 8, 9, 40, AF_CHANGE_DECREASE, 5000, nullptr), 0);
    std::string console = Console([&] {
      ASSERT_EQ(AfApplyClusterChanges(t, d.afTxn), 0);
      ASSERT_EQ(AfApplyDistribChanges(t, d.afTxn), 0);
    });
    PK_FREE(d.afTxn);
    EXPECT_NE(console.find("BQX1283"), std::string::npos) << console;
    EXPECT_NE(console.find("BQX1278"), std::string::npos) << console;
    EXPECT_NE(console.find("BQX1279"), std::string::npos) << console;
    EXPECT_EQ(console.find("BQX1282"), std::string::npos) << console;
    EXPECT_EQ(ReadCluster(t, 2, 8, 9), (ClusterRow{3, 350, 260, false}));
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kAfVolClusters, &h), 0);
    ColumnVector row[6] = {tbInt32Column(40), tbInt32Column(0), tbInt32Column(8), tbInt32Column(9)};
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    ASSERT_EQ(tbFetch(h, row, buffer, sizeof buffer), 0);
    // The volume's value is added up from segments and not from the sizes of the copies, so it is
    // 300 where the cluster's is 350.
    EXPECT_EQ(af::Get64(row[5]), 300u) << "the volume's segments of the cluster, recounted";
  });
  // The last files of the cluster leave: its row goes.
  InTransaction([](tmTxnDesc* t) {
    bfTxnDesc d{};
    d.txn = t;
    // The decreases match the row exactly and bring it to zero. The cluster row and the row of the
    // volume are then deleted, not kept with zeros.
    ASSERT_EQ(AfUpdateCluster(&d, 2, 0, 8, 9, AF_CHANGE_DECREASE, 350, 260, 3, 0, nullptr), 0);
    ASSERT_EQ(AfUpdateDistribution(&d, 2, 0, 8, 9, 40, AF_CHANGE_DECREASE, 300, nullptr), 0);
    ASSERT_EQ(AfApplyClusterChanges(t, d.afTxn), 0);
    ASSERT_EQ(AfApplyDistribChanges(t, d.afTxn), 0);
    PK_FREE(d.afTxn);
    EXPECT_EQ(ReadCluster(t, 2, 8, 9).files, -1);
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kAfVolClusters, &h), 0);
    ColumnVector row[6] = {tbInt32Column(40), tbInt32Column(0), tbInt32Column(8), tbInt32Column(9)};
    EXPECT_EQ(tbFetch(h, row, nullptr, 0), TB_NOT_FOUND);
  });
}

TEST_F(BfCatalogue, ASevenColumnClustersTableIsWidenedAndReadsLogicalAsPhysical) {
  // Bitfile services are ended before the table is replaced, because the widening is done by the
  // next bfInit. Changing the table under running services would not test it.
  bfTerm();
  InTransaction([](tmTxnDesc* t) {
    ASSERT_EQ(tbDestroy(t, kAfClusters), 0);
  });
  InTransaction([](tmTxnDesc* t) {
    ASSERT_EQ(tbCreate(t, kAfClusters, 7, 4, 2), 0);
    // The row has 5 files and 1000 physical bytes and no place for a logical size.
    ASSERT_EQ(bftest::Insert(t, kAfClusters,
                     {tbInt32Column(2), tbInt32Column(0), tbInt32Column(1), tbInt32Column(1), tbInt32Column(5),
                      I64(1000), tbInt32Column(9)}),
              0);
  });
  ASSERT_EQ(bfInit(), 0);
  InTransaction([](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kAfClusters, &h), 0);
    // The table gains one column, and the existing row is kept with a null in it. No logical size
    // is made up at the start.
    int columns = 0;
    ASSERT_EQ(tbGetAttr(h, &columns, nullptr, nullptr), 0);
    EXPECT_EQ(columns, 8);
    EXPECT_TRUE(ReadCluster(t, 2, 1, 1).logicalNull);
    bfTxnDesc d{};
    d.txn = t;
    // A null logical size is read as the physical one when the first change arrives: 1000 - 100 =
    // 900. That number is then stored, so the row is no longer null. The files go from 5 to 4, and
    // the physical size stays.
    ASSERT_EQ(AfUpdateCluster(&d, 2, 0, 1, 1, AF_CHANGE_DECREASE, 0, 100, 1, 0, nullptr), 0);
    ASSERT_EQ(AfApplyClusterChanges(t, d.afTxn), 0);
    PK_FREE(d.afTxn);
    EXPECT_EQ(ReadCluster(t, 2, 1, 1), (ClusterRow{4, 1000, 900, false}));
  });
}

// --- The best copy ------------------------------------------------------------

struct BestCase {
  const char* name;
  std::vector<std::pair<int32_t, std::vector<int32_t>>> copies;  // of bitfile 1: pool, volumes
  std::vector<std::pair<int32_t, VolInfo>> vols;
  uint32_t flags;
  // The value 0 means that no copy is acceptable under the flags. The look-up itself still
  // succeeds then.
  int32_t expectedPool;
};

TEST_F(BfCatalogue, BestCopyByVolumeStates) {
  // The three values are the access state, whether the volume is mounted and whether it can be
  // mounted automatically. The states used are 0 for available, 2 for unavailable, 3 for offsite
  // and 4 for destroyed.
  const VolInfo mounted{0, 1, 1}, automatic{0, 0, 1}, manual{0, 0, 0}, unavailable{2, 0, 1}, offsite{3, 0, 1},
      destroyed{4, 0, 1};
  // The flags 0xF71 are 0xD11 with 0x200, 0x040 and 0x020 added, which is what lets the second try
  // accept more. Bit 0x800 admits primary pools and 0x400 copy pools, so 0x811 and 0x411 leave out
  // one kind each.
  const std::vector<BestCase> cases = {
      {"an available primary copy beats a mounted copy-pool copy",
       {{3, {11}}, {-1, {12}}},
       {{11, manual}, {12, mounted}},
       0xD11,
       3},
      {"a primary copy with an unavailable volume loses to an available copy-pool copy",
       {{3, {13}}, {-1, {11}}},
       {{13, unavailable}, {11, automatic}},
       0xF71,
       -1},
      {"with the first try's flags an unavailable primary copy is not acceptable",
       {{3, {13}}},
       {{13, unavailable}},
       0xD11,
       0},
      {"the relaxed try takes it", {{3, {13}}}, {{13, unavailable}}, 0xF71, 3},
      {"an offsite copy needs 0x040", {{-1, {14}}}, {{14, offsite}}, 0xD11 | 0x020, 0},
      {"an offsite copy with 0x040", {{-1, {14}}}, {{14, offsite}}, 0xF71, -1},
      {"a destroyed copy is never read on a retrieve", {{-1, {15}}}, {{15, destroyed}}, 0xF71, 0},
      {"a destroyed copy with 0x080", {{-1, {15}}}, {{15, destroyed}}, 0xF71 | 0x080, -1},
      {"equal copy-pool copies: the higher pool id wins",
       {{-2, {16}}, {-1, {17}}},
       {{16, automatic}, {17, automatic}},
       0xD11,
       -1},
      {"a mounted copy ranks above an automatic one",
       {{-1, {16}}, {-2, {18}}},
       {{16, automatic}, {18, mounted}},
       0xD11,
       -2},
      {"an automatic copy ranks above a manual one",
       {{-1, {19}}, {-2, {16}}},
       {{19, manual}, {16, automatic}},
       0xD11,
       -2},
      {"without 0x400 copy pools are not searched", {{-1, {16}}}, {{16, automatic}}, 0x811, 0},
      {"without 0x800 primary pools are not searched", {{3, {16}}}, {{16, automatic}}, 0x411, 0},
      {"a copy without segments is acceptable", {{-1, {}}}, {}, 0xD11, -1},
  };
  uint64_t next = 0;
  for (const BestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The copies of earlier cases stay in the tables, so each case needs a bitfile id of its own.
    uint64_t bitfile = ++next;
    // The cases use the same volume ids with different states: volume 11 is manual in the first
    // case and automatic in the second. The states are therefore set anew each time.
    State().vols.clear();
    for (auto& [id, v] : c.vols) State().vols[id] = v;
    for (auto& [pool, vols] : c.copies) State().pools[pool] = Pool("P" + std::to_string(pool));
    InTransaction([&](tmTxnDesc* t) {
      for (auto& [pool, vols] : c.copies) ASSERT_EQ(SeedCopy(t, bitfile, pool, 0, 0, 100, vols), 0);
      uint64_t id = bitfile;
      int32_t index = -1, pool = 0, n = 0;
      afVolPriorityDesc* vols = nullptr;
      // The pool is 0 on entry, which names no pool and leaves the choice to the flags. No session
      // is given, so volumes passed over are recorded nowhere.
      ASSERT_EQ(AfGetBestVolumes(t, nullptr, 0, &id, 1, c.flags, &index, &pool, &vols, &n), 0);
      EXPECT_EQ(pool, c.expectedPool);
      // The list can be null, for example when no copy is acceptable.
      if (vols != nullptr) PK_FREE(vols);
    });
  }
}

// The best copies of many bitfiles weighed together are, bitfile by
// bitfile, what each one's own look-up gives: the pool, its volumes with
// their states, the volumes the weighing passed over and the first
// segment, over a table of copy and volume states, with the flags of both
// tries of a retrieve and of the other callers, in more bitfiles than are
// asked for at once, with and without a volume the session could not read.
TEST_F(BfCatalogue, BestCopiesOfManyBitfilesTogetherAreThoseOfEachAlone) {
  const VolInfo mounted{0, 1, 1}, online{0, 0, 1}, offline{0, 0, 0}, readonly{1, 0, 1}, unavailable{2, 0, 1},
      offsite{3, 0, 1}, destroyed{4, 0, 1};
  struct Copy {
    // Each entry of the volume list becomes one segment on a volume of its own, so a copy over two
    // volumes can have one good and one bad part.
    int32_t pool;
    std::vector<VolInfo> vols;  // one segment a volume
    bool damaged = false;
    bool undefined = false;  // its volume is not defined: the look-up reports it
  };
  struct Case {
    const char* name;
    std::vector<Copy> copies;
  };
  // Pool 3 is the primary pool, -1 the copy pool, -2 a second copy pool.
  const std::vector<Case> cases = {
      {"primary online", {{3, {online}}}},
      {"primary mounted, copy online", {{3, {mounted}}, {-1, {online}}}},
      {"primary offline, copy online", {{3, {offline}}, {-1, {online}}}},
      {"primary offline, copy offline", {{3, {offline}}, {-1, {offline}}}},
      {"primary read-only", {{3, {readonly}}, {-1, {online}}}},
      {"primary unavailable, copy in the copy pool", {{3, {unavailable}}, {-1, {online}}}},
      {"primary destroyed, copy in the copy pool", {{3, {destroyed}}, {-1, {online}}}},
      {"primary offsite, copy mounted", {{3, {offsite}}, {-1, {mounted}}}},
      {"primary over two volumes, one unavailable", {{3, {online, unavailable}}, {-1, {online, online}}}},
      {"primary unavailable alone", {{3, {unavailable}}}},
      {"primary destroyed alone", {{3, {destroyed}}}},
      {"only a copy, offsite", {{-1, {offsite}}}},
      {"only copies: unavailable and offline", {{-1, {unavailable}}, {-2, {offline}}}},
      {"only copies: destroyed and offsite", {{-1, {destroyed}}, {-2, {offsite}}}},
      {"damaged primary, copy online", {{3, {online}, true}, {-1, {online}}}},
      {"copy without segments", {{-1, {}}}},
      {"no copy at all", {}},
      {"a volume not defined", {{3, {online}, false, true}}},
  };
  State().pools[3] = Pool("PRIME");
  State().pools[-1] = Pool("COPYPOOL");
  State().pools[-2] = Pool("COPY2");
  State().vols.clear();
  // Three rounds of the table, with ids close together and far apart.
  std::vector<uint64_t> ids;
  // These pointers stay valid because the table of cases is constant and never grows.
  std::vector<const Case*> caseOf;
  int32_t nextVol = 100;
  int32_t unreadable = 0;
  InTransaction([&](tmTxnDesc* t) {
    for (int round = 0; round < 3; ++round) {
      for (size_t c = 0; c < cases.size(); ++c) {
        // The 18 cases get ids 5000 to 5017, then 6000 to 7190 in steps of 70, then 7000 to 7017.
        // The second and third ranges overlap but share no id, since the steps go from 6980 to
        // 7050.
        const uint64_t id = 5000 + static_cast<uint64_t>(round) * 1000 + c * (round == 1 ? 70 : 1);
        ids.push_back(id);
        caseOf.push_back(&cases[c]);
        for (const Copy& copy : cases[c].copies) {
          std::vector<int32_t> vols;
          for (const VolInfo& v : copy.vols) {
            vols.push_back(nextVol);
            // The segment row is written even for a volume left undefined. The look-up then finds
            // a copy whose volume it cannot describe, which is the failure this case needs.
            if (!copy.undefined) State().vols[nextVol] = v;
            ++nextVol;
          }
          ASSERT_EQ(SeedCopy(t, id, copy.pool, 0, 0, 100, vols), 0);
          if (copy.damaged) {
            ASSERT_EQ(AfSetBitfileDamaged(t, 0, id, copy.pool), 0);
          }
        }
        // The first case has a single volume, so the number given out last is that of its primary
        // copy. In the last round this is the volume the session could not read.
        if (round == 2 && c == 0) unreadable = nextVol - 1;
      }
    }
  });
  const uint32_t flagSets[] = {0xC00, 0xE60, 0xD11, 0xF71, 0xF71 | 0x080, 0x411, 0x811, 0xC02};
  for (int withUnreadable = 0; withUnreadable < 2; ++withUnreadable) {
    // The session carries the list of volumes it could not read, empty in the first pass and with
    // one entry in the second.
    bfSession reader{};
    if (withUnreadable != 0) {
      reader.unreadableVols[0] = unreadable;
      reader.numUnreadable = 1;
    }
    for (uint32_t flags : flagSets) {
      SCOPED_TRACE(testing::Message() << "flags " << std::hex << flags << (withUnreadable ? ", unreadable" : ""));
      InTransaction([&](tmTxnDesc* t) {
        std::vector<afBestOfEach> each(ids.size());
        // The call returns 0 as a whole even though one case has a volume that is not defined.
        // That bitfile is reported in its own entry, and the others are still answered.
        ASSERT_EQ(AfGetBestVolumesOfEach(t, &reader, 0, ids.data(), static_cast<int32_t>(ids.size()), flags,
                                         each.data()),
                  0);
        for (size_t i = 0; i < ids.size(); ++i) {
          SCOPED_TRACE(caseOf[i]->name);
          // The look-up records the volumes it passed over in the session, so every bitfile starts
          // from a fresh copy. With a shared one, the records of earlier bitfiles would mix into
          // the comparison.
          bfSession alone = reader;
          uint64_t id = ids[i];
          int32_t index = -1, pool = 0, n = 0;
          afVolPriorityDesc* vols = nullptr;
          const int rc = AfGetBestVolumes(t, &alone, 0, &id, 1, flags, &index, &pool, &vols, &n);
          // The single look-up may fail only for the case with the undefined volume. A failure for
          // any other bitfile breaks the test.
          const bool undefined = !caseOf[i]->copies.empty() && caseOf[i]->copies[0].undefined;
          if (rc != 0) {
            EXPECT_TRUE(undefined) << rc;
            // The code -1 tells the caller to ask for this bitfile by itself, which then returns
            // the real error.
            EXPECT_EQ(each[i].code, -1) << "asked alone";
            continue;
          }
          ASSERT_EQ(each[i].code, 0);
          EXPECT_EQ(each[i].poolId, pool);
          ASSERT_EQ(each[i].numVols, n);
          for (int32_t v = 0; v < n; ++v) {
            EXPECT_EQ(each[i].vols[v].volId, vols[v].volId);
            EXPECT_EQ(each[i].vols[v].access, vols[v].access);
            EXPECT_EQ(each[i].vols[v].mounted, vols[v].mounted);
            EXPECT_EQ(each[i].vols[v].autoMount, vols[v].autoMount);
          }
          for (int k = 0; k < 3; ++k) EXPECT_EQ(each[i].badVolIds[k], alone.badVolIds[k]) << "passed over, " << k;
          EXPECT_EQ(each[i].firstVolume, n > 0 ? vols[0].volId : 0);
          // Both lists belong to the caller: the one from the single look-up and the one that each
          // entry of the joint answer carries for itself.
          if (vols != nullptr) PK_FREE(vols);
          if (each[i].vols != nullptr) PK_FREE(each[i].vols);
        }
      });
    }
  }
}

TEST_F(BfCatalogue, BestCopyVisitsTheStartIndexFirstAndRecordsBadVolumesInTheSession) {
  State().pools[3] = Pool("PRIME");
  State().pools[-1] = Pool("COPIES");
  State().vols[11] = VolInfo{2, 0, 1};  // unavailable
  State().vols[12] = VolInfo{3, 0, 1};  // offsite
  State().vols[13] = VolInfo{0, 0, 1};
  InTransaction([](tmTxnDesc* t) {
    // Entry 0 (the logical file) only in a copy pool; entry 2 has the first
    // primary copy, on an unavailable volume; entry 1 a copy-pool copy
    // offsite; entry 3 a copy-pool copy on an available volume.
    ASSERT_EQ(SeedCopy(t, 100, -1, 0, 0, 10, {12}), 0);
    ASSERT_EQ(SeedCopy(t, 101, -1, 0, 0, 10, {12}), 0);
    ASSERT_EQ(SeedCopy(t, 102, 3, 0, 0, 10, {11}), 0);
    ASSERT_EQ(SeedCopy(t, 103, -1, 0, 0, 10, {13}), 0);
  });
  InTransaction([](tmTxnDesc* t) {
    const uint64_t ids[4] = {100, 101, 102, 103};
    bfSession session{};
    int32_t index = -1, pool = 0, n = 0;
    afVolPriorityDesc* vols = nullptr;
    // Entry 2 is visited first for its primary copy, then 1, 0 and 3. Entry 2 is on an unavailable
    // volume and entries 1 and 0 on an offsite one, so entry 3, on an available volume, ranks
    // best.
    ASSERT_EQ(AfGetBestVolumes(t, &session, 0, ids, 4, 0xF71, &index, &pool, &vols, &n), 0);
    EXPECT_EQ(index, 3) << "the only copy of priority 3";
    EXPECT_EQ(pool, -1);
    ASSERT_EQ(n, 1);
    EXPECT_EQ(vols[0].volId, 13);
    PK_FREE(vols);
    EXPECT_EQ(session.badVolIds[2], 11) << "the unavailable volume, named by 1420";
    EXPECT_EQ(session.badVolIds[1], 12) << "the offsite volume, named by 1422";
    EXPECT_EQ(session.badVolIds[0], 0) << "no destroyed volume, named by 1424";
    // The primary pool's copy, named on entry: only that pool is searched.
    pool = -1;
    // The pool is both input and output. A value other than 0 on entry limits the search to that
    // pool, and the value is unchanged on return.
    ASSERT_EQ(AfGetBestVolumes(t, nullptr, 0, ids, 4, 0xF71, &index, &pool, &vols, &n), 0);
    EXPECT_EQ(pool, -1);
    EXPECT_EQ(index, 3);
    PK_FREE(vols);
    // Visiting order 2, 1, 0, 3: with equal copy-pool copies on available
    // volumes the first one visited stays.
    State().vols[12] = VolInfo{0, 0, 1};
    // The pool is still -1 from the call before. Volume 12 is available now, so entries 0, 1 and 3
    // are equal. In plain order entry 0 is visited first, and an equal copy does not replace it.
    ASSERT_EQ(AfGetBestVolumes(t, nullptr, 0, ids, 4, 0xF71 & ~0x800u, &index, &pool, &vols, &n), 0);
    EXPECT_EQ(index, 0) << "no start-index search without 0x800";
    if (vols != nullptr) PK_FREE(vols);
    // The pool must be set back to 0, or the value left by the earlier calls would keep the
    // primary copy of entry 2 out of the search.
    pool = 0;
    ASSERT_EQ(AfGetBestVolumes(t, nullptr, 0, ids, 4, 0x400 | 0x800 | 0x200 | 0x020, &index, &pool, &vols, &n), 0);
    EXPECT_EQ(index, 1) << "2 is visited first (priority 6), then 1 (priority 3) wins, and 0 and 3 only tie";
    if (vols != nullptr) PK_FREE(vols);
    uint64_t primaryId = 0;
    int32_t primaryPool = 0;
    // Only entry 2 has a copy in a primary pool, so its id is returned with the pool. Copies in
    // copy pools do not count here.
    ASSERT_EQ(AfGetPrimaryPool(t, 0, ids, 4, &primaryId, &primaryPool), 0);
    EXPECT_EQ(primaryPool, 3);
    EXPECT_EQ(primaryId, 102u);
    int has = -1;
    ASSERT_EQ(bfBitfileHasCopies(t, 0, 100, &has), 0);
    EXPECT_EQ(has, 1);
    ASSERT_EQ(bfBitfileHasCopies(t, 0, 999, &has), 0);
    EXPECT_EQ(has, 0);
  });
}

// --- Copy-pool lists and the hidden commands -----------------------------------------------

TEST_F(BfCatalogue, SessionsCacheTheCopyPoolListsOfTheirPools) {
  State().pools[1] = Pool("SEQPOOL");
  State().pools[1].copyPools = {-1, -2};
  State().pools[2] = Pool("DISKPOOL", 10);
  State().pools[2].copyPools = {-3};
  ss::Term();
  ASSERT_EQ(ssInit(1), 0);
  void* s = nullptr;
  ASSERT_EQ(bfBeginSession(BF_SESSION_RETRIEVE, &s), 0);
  ASSERT_NE(s, nullptr);
  int32_t count = 0;
  // The sequential pool counts itself and its two copy pools, 1 + 2 = 3. The disk pool below
  // counts only its one copy pool.
  EXPECT_EQ(bfGetNewMPCount(s, "SEQPOOL", &count), 0);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(bfGetNewMPCount(s, "DISKPOOL", &count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(bfGetNewMPCount(s, "SEQPOOL", &count), 0);
  EXPECT_EQ(count, 3);
  // Three questions led to two reads, because the second one for SEQPOOL was answered from the
  // session's own list.
  EXPECT_EQ(State().cpListReads, 2) << "a second store into a pool reads no pool catalogue";
  EXPECT_EQ(bfGetNewMPCount(s, "NOPOOL", &count), 40);
  // Without a session the answer is 0 with a count of 0, not an error. An unknown pool name gives
  // 40.
  EXPECT_EQ(bfGetNewMPCount(nullptr, "SEQPOOL", &count), 0);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(BfCompareCpList(s, "SEQPOOL", "DISKPOOL"), 1);
  // The same copy pools in the opposite order compare as equal, with the result 0, so the order in
  // which a pool names them has no effect. A result of 1 means that the lists differ.
  const int32_t same[2] = {-2, -1};
  // OTHER is no defined pool. Its list is placed directly in the session's cache, and the
  // comparison works from there.
  ASSERT_EQ(BfUpdateCacheCpList(s, "OTHER", same, 2), 0);
  EXPECT_EQ(BfCompareCpList(s, "SEQPOOL", "OTHER"), 0);
  // With a real session the cancel reaches storage and is counted, unlike the call with a false
  // handle in the start-up test.
  EXPECT_EQ(bfCancelMediaWaits(s, "ADMIN"), 0);
  EXPECT_EQ(State().cancels, 1);
  EXPECT_EQ(bfSetKeepMP(s, 1), 0);
  EXPECT_EQ(bfEndSession(s), 0);
  ss::Term();
}

TEST_F(BfCatalogue, HiddenCommandsThroughTheCommandProcessor) {
  AddUnprivilegedAdmin();
  State().pools[1] = Pool("POOL1");
  State().pools[2] = Pool("DPOOL", 10);
  // The strategy 20 is neither that of the sequential store nor that of the disk store. A command
  // that names this pool ends with 4 and not with "not found".
  State().pools[3] = Pool("ODD", 20);
  InTransaction([](tmTxnDesc* t) { ASSERT_EQ(SeedCopy(t, 17, 1, 0, 0, 10, {5}), 0); });
  struct Case {
    std::string text;
    const char* admin;
    int rc;
    std::string output;
  };
  // The cases run in order on the same bitfile and build on each other: not damaged, marked, found
  // damaged, then unmarked. The refused command of JOE stands before the last step, which the
  // console administrator repeats with success.
  const std::vector<Case> cases = {
      {"ISDAM pool1 0 17", "SERVER_CONSOLE", 0, "Bitfile is NOT damaged: ServerId: 0, Bitfile: 0.17, PoolId 1"},
      {"MAKEDAMAGED POOL1 0 17", "SERVER_CONSOLE", 0, "Bitfile is set as DAMAGED: ServerId: 0, Bitfile: 0.17, PoolId 1"},
      {"ISDAMAGED POOL1 0 17", "SERVER_CONSOLE", 0, "Bitfile is DAMAGED: ServerId: 0, Bitfile: 0.17, PoolId 1"},
      {"MAKEUNDAMAGED POOL1 0 17", "JOE", 9, "BQX2035E"},
      {"MAKEUNDAMAGED POOL1 0 17", "SERVER_CONSOLE", 0, "Bitfile is set UNdamaged: ServerId: 0, Bitfile: 0.17, PoolId 1"},
      {"ISDAMAGED POOL1 0 18", "SERVER_CONSOLE", 11, "Bitfile not found: ServerId: 0, Bitfile: 0.18, PoolId 1"},
      {"ISDAMAGED NOPOOL 0 17", "SERVER_CONSOLE", 11, "Pool NOPOOL is not Defined."},
      {"MAKEDAMAGED POOL1 0 17 4", "SERVER_CONSOLE", 3, "BQX2023E"},
      {"ISDAMAGED POOL1 0", "SERVER_CONSOLE", 3, "BQX2022E"},
      {"ISDAMAGED POOL1 X 17", "SERVER_CONSOLE", 3, "BQX2020E"},
      {"ISDAMAGED DPOOL 0 17", "SERVER_CONSOLE", 11, "Bitfile not found: ServerId: 0, Bitfile: 0.17, PoolId 2"},
      {"ISDAMAGED ODD 0 17", "SERVER_CONSOLE", 4, "BQX2032E"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each command goes through the command processor with the administrator named, so token
    // checks, authority and the command's own result are all covered by one return code.
    schedtest::Outcome o;
    Console([&] { o = Run(c.text, c.admin); });
    EXPECT_EQ(o.rc, c.rc) << o.text;
    EXPECT_NE(o.text.find(c.output), std::string::npos) << o.text;
  }
}

TEST_F(BfCatalogue, DisplaysWithoutACommandRow) {
  State().pools[1] = Pool("POOL1");
  InTransaction([](tmTxnDesc* t) {
    // Bitfile 17 gets two segments, a damaged mark and a member row in aggregate 40. The displays
    // can then show it both as a stored bitfile and as a part of an aggregate.
    ASSERT_EQ(SeedCopy(t, 17, 1, 0, 0, 10, {5, 6}), 0);
    ASSERT_EQ(AfSetBitfileDamaged(t, 0, 17, 1), 0);
    ASSERT_EQ(SeedMember(t, 17, 40, 0, 10), 0);
  });
  int rc = -1;
  // The pool name is given in small letters, and the display finds the pool and prints its stored
  // name.
  std::string out = Display(bfShowDamaged, "SHOW DAMAGED pool1", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(out.find("**Damaged files for storage pool POOL1, pool id 1"), std::string::npos) << out;
  EXPECT_NE(out.find("  Bitfile:   0.17, Type: PRIMARY"), std::string::npos) << out;
  EXPECT_NE(out.find("  Volume ID: 6, Volume Name: VOL6"), std::string::npos) << out;
  EXPECT_NE(out.find("  Found 1 damaged bitfiles. "), std::string::npos) << out;
  // A single number is taken as the id, and 17 is shown as 0.17.
  out = Display(bfShowBitfileObject, "SHOW BFO 17", &rc);
  EXPECT_NE(out.find("**Sub-bitfile 0.17 is stored in the following aggregate(s)"), std::string::npos) << out;
  EXPECT_NE(out.find("**Archival Bitfile Entry"), std::string::npos) << out;
  EXPECT_NE(out.find("  Bitfile Size: 0.10  Number of Segments: 2"), std::string::npos) << out;
  out = Display(bfShowBitfileObject, "SHOW BFO 0 99", &rc);
  EXPECT_NE(out.find("Bitfile Object NOT found."), std::string::npos) << out;
  // The name has 31 characters and is refused with 3. A shorter name that no pool has gives 11
  // below, so the two errors stay apart.
  out = Display(bfShowTransferStats, "SHOW TRANSFERSTATS ABCDEFGHIJABCDEFGHIJABCDEFGHIJX", &rc);
  EXPECT_EQ(rc, 3);
  EXPECT_NE(out.find("BQX2340E"), std::string::npos) << out;
  out = Display(bfShowTransferStats, "SHOW TRANSFERSTATS NOPOOL", &rc);
  EXPECT_EQ(rc, 11);
  EXPECT_NE(out.find("BQX2380E"), std::string::npos) << out;
  char text[160];
  // The highest and the all-zero date mark an open end. They are written as words, so a display
  // never shows them as calendar dates.
  BfShowDate(nullptr, PackedDate{255, 12, 31, 23, 59, 59}, text);
  EXPECT_STREQ(text, "+infinite");
  BfShowDate(nullptr, PackedDate{0, 0, 0, 0, 0, 0}, text);
  EXPECT_STREQ(text, "-infinite");
}

}  // namespace
