// The device class and storage pool catalogue in the server role on a local
// catalogue, through the storage services: definitions, updates, renames
// and deletions with their refusals, ids across the marks and a restart,
// the end of the transaction applied to the descriptors and the device
// layer, look-ups and queries. The device layer, sequential and disk storage
// are the in-process double of tests/storage/ss_test_support.h.
#include <cstring>
#include <string>
#include <vector>

#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/database/db_test_support.h"
#include "tests/storage/ss_local_fixture.h"
#include "tests/storage/ss_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using namespace sstest;

// Takes device classes and storage pools through definition, update, rename, deletion and query on
// started storage services. Run commits an operation that returns 0 and aborts any other, so a
// refused change must leave no trace. The outcome is read back from three places: the catalogue
// through the query helpers, the descriptors in memory through SsFindPoolByName, and the calls to
// the neighbours' double through Log(). The log keeps growing during a test, so it is cleared
// before a step whose events are compared.
class SsPoolsAndClasses : public StartedStorageFixture {
 protected:
  static std::string Console(const std::function<void()>& body) { return dbtest::ConsoleDuring(body); }

  // A class with a new id and its device-type attribute: the id.
  int32_t DefineClass(const char* name) {
    int32_t id = 0;
    // The id is taken outside the transaction that defines the class, so aborting the definition
    // does not give it back.
    EXPECT_EQ(ssAssignClassId(&id), 0);
    InTransaction([&](tmTxnDesc* t) {
      unsigned char type[] = "FILE";
      // The length of 4 leaves out the array's terminating zero, so whoever reads the value back
      // has to go by the length.
      DevClassAttrib item{0, 4, type};
      ASSERT_EQ(ssDefineDevClass(t, "ADMIN", name, id, &item, 1, nullptr), 0);
    });
    return id;
  }
  // Runs one pool operation in a transaction of its own, committed when it
  // succeeds and aborted otherwise: its result.
  int Run(const std::function<int(tmTxnDesc*)>& op) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    int rc = op(t);
    // The operation's own code is returned even if the commit fails; that failure is reported by
    // the expectation alone.
    if (rc == 0) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return rc;
  }
  // Serves primary and copy pools alike: MAXSCRATCH is given because a sequential copy pool
  // without it is refused with 333.
  static PoolAttribs Seq(int32_t maxScratch = 10) {
    PoolAttribs a{};
    a.givenMask = SS_PA_MAXSCRATCH;
    a.maxScratch = maxScratch;
    return a;
  }
  // Type 0 makes a primary pool and 1 a copy pool. The attributes come in by value, so the error
  // detail and name that the call writes into them are lost; a test that needs them calls
  // ssDefinePool itself.
  int Define(const char* name, const char* cls, int type, PoolAttribs a) {
    return Run([&](tmTxnDesc* t) { return ssDefinePool(t, "ADMIN", name, cls, type, &a); });
  }
  // Takes the attributes by reference, unlike Define, so the caller can read errorDetail after a
  // refusal.
  int Update(const char* name, PoolAttribs& a) {
    return Run([&](tmTxnDesc* t) { return ssUpdatePool(t, "ADMIN", name, &a, nullptr, nullptr); });
  }
  // Gives one line per class in the order of the query, with its attributes as index=value at the
  // end. DISK comes first, which is why tests look at element 1 for the class they defined.
  std::vector<std::string> ClassRows() {
    std::vector<std::string> rows;
    InTransaction([&](tmTxnDesc* t) {
      auto* q = new DevClassQuery{};
      ASSERT_EQ(ssOpenQueryDevClass(t, q), 0);
      while (ssGetNextDevClass(q) == 0) {
        std::string r = std::string(q->name) + " id=" + std::to_string(q->classId) +
                        " strategy=" + std::to_string(q->strategy) + " pools=" + std::to_string(q->numPools) +
                        " admin=" + q->admin;
        // The values are counted bytes, not terminated strings, so each string is built from the
        // item's length.
        for (int i = 0; i < q->numItems; ++i)
          r += " " + std::to_string(q->items[i].index) + "=" +
               std::string(reinterpret_cast<char*>(q->items[i].value), static_cast<size_t>(q->items[i].length));
        rows.push_back(r);
      }
      ssCloseQueryDevClass(q);
      delete q;
    });
    return rows;
  }
  // Tells whether the pool has a next pool, not which one: 0 for none, 1 for some, and -99 if the
  // query found no such pool.
  int32_t NextPoolOf(const char* name) {
    int32_t next = -99;
    InTransaction([&](tmTxnDesc* t) {
      PoolQuery q{};
      q.pattern = name;
      q.detail = 1;
      ASSERT_EQ(ssOpenQueryPool(t, &q), 0);
      if (ssGetNextPool(&q) == 0) next = q.nextPool[0] == '\0' ? 0 : 1;
      ssCloseQueryPool(&q);
    });
    return next;
  }
};

// ---------------------------------------------------------------------------
// Device classes
// ---------------------------------------------------------------------------

TEST_F(SsPoolsAndClasses, AClassIsDefinedUpdatedAndDeletedWithTheDeviceLayersCommitOrDrop) {
  // The mark holds the next id to hand out, so taking id 1 moves it to 2.
  int32_t id = DefineClass("FILECLASS");
  EXPECT_EQ(id, 1);
  InTransaction([](tmTxnDesc* t) { EXPECT_EQ(Mark(t, 1), 2) << "the first id raised the mark from 1"; });
  EXPECT_EQ(Log().events, (std::vector<std::string>{"endDefineClass 1 commit"}));
  // DISK is present without having been defined by the test; it has id 0 and another strategy than
  // the sequential class.
  EXPECT_EQ(ClassRows(), (std::vector<std::string>{"DISK id=0 strategy=10 pools=0 admin=",
                                                    "FILECLASS id=1 strategy=30 pools=0 admin=ADMIN 0=FILE"}));

  // A definition and an update in one transaction, aborted: both dropped,
  // newest first, and no row is left.
  Log().events.clear();
  int32_t tape = 0;
  ASSERT_EQ(ssAssignClassId(&tape), 0);
  EXPECT_EQ(tape, 2);
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  unsigned char dir[] = "/vols";
  // The length is again without the terminating zero. The same item serves the update of FILECLASS
  // further down, where it has to join attribute 0 instead of replacing it.
  DevClassAttrib item{5, 5, dir};
  ASSERT_EQ(ssDefineDevClass(t, "ADMIN", "TAPECLASS", tape, &item, 1, nullptr), 0);
  ASSERT_EQ(ssUpdateDevClass(t, "ADMIN", "TAPECLASS", &item, 1, nullptr), 0);
  tmAbort(t);
  // The definition reaches the log when its transaction ends, whereas an update is logged once
  // when it is made and again at the end.
  EXPECT_EQ(Log().events, (std::vector<std::string>{"updateClass 2 items 1", "endUpdateClass 2 abort",
                                                    "endDefineClass 2 abort"}));
  EXPECT_EQ(ClassRows().size(), 2u);

  // An update keeps the attributes it is not given; at commit the mount-point
  // agent hears of it before the device layer commits the new descriptor.
  Log().events.clear();
  ASSERT_EQ(Run([&](tmTxnDesc* x) { return ssUpdateDevClass(x, "OTHER", "FILECLASS", &item, 1, nullptr); }), 0);
  EXPECT_EQ(Log().events, (std::vector<std::string>{"updateClass 1 items 1", "asUpdateDevClass 1",
                                                    "endUpdateClass 1 commit"}));
  // The row now carries the administrator of the last change, and attribute 5 stands beside the
  // untouched attribute 0.
  EXPECT_EQ(ClassRows()[1], "FILECLASS id=1 strategy=30 pools=0 admin=OTHER 0=FILE 5=/vols");

  Log().events.clear();
  ASSERT_EQ(Run([](tmTxnDesc* x) { return ssDeleteDevClass(x, "FILECLASS"); }), 0);
  EXPECT_EQ(Log().events, (std::vector<std::string>{"deleteClass 1"}));
  EXPECT_EQ(ClassRows().size(), 1u);
  // Ids are never reused.
  ASSERT_EQ(ssAssignClassId(&id), 0);
  // Id 1 went to the class just deleted and id 2 to the aborted definition, which leaves 3.
  EXPECT_EQ(id, 3);
}

TEST_F(SsPoolsAndClasses, ClassChangesAreRefusedWithTheirCodes) {
  DefineClass("FILECLASS");
  // One byte above the limit: 4,096 are accepted at most, so this makes 4,097.
  std::string longValue(SS_CLASS_ATTRIB_BYTES + 1, 'x');
  // The item points into longValue without owning it, so the string has to live until the last
  // case has run.
  DevClassAttrib tooLong{3, static_cast<int32_t>(longValue.size()),
                         reinterpret_cast<unsigned char*>(longValue.data())};
  // A length of 1 is within the limit, so the index is the one thing wrong with this item.
  DevClassAttrib badIndex{32, 1, reinterpret_cast<unsigned char*>(longValue.data())};
  struct Case {
    const char* what;
    std::function<int(tmTxnDesc*)> op;
    int rc;
  };
  // The 9 passed as an id was not taken from ssAssignClassId. That does no harm, since the
  // definitions using it are refused and leave no class behind.
  const Case cases[] = {
      {"define an existing name",
       [](tmTxnDesc* t) { return ssDefineDevClass(t, "A", "FILECLASS", 9, nullptr, 0, nullptr); }, 100},
      {"delete DISK", [](tmTxnDesc* t) { return ssDeleteDevClass(t, "DISK"); }, 102},
      {"update DISK", [](tmTxnDesc* t) { return ssUpdateDevClass(t, "A", "DISK", nullptr, 0, nullptr); }, 103},
      {"delete unknown", [](tmTxnDesc* t) { return ssDeleteDevClass(t, "NONE"); }, 101},
      {"update unknown", [](tmTxnDesc* t) { return ssUpdateDevClass(t, "A", "NONE", nullptr, 0, nullptr); }, 101},
      {"define a value of 4,097 bytes",
       [&](tmTxnDesc* t) { return ssDefineDevClass(t, "A", "LONG", 9, &tooLong, 1, nullptr); }, 267},
      {"update with a value of 4,097 bytes",
       [&](tmTxnDesc* t) { return ssUpdateDevClass(t, "A", "FILECLASS", &tooLong, 1, nullptr); }, 267},
      {"define an attribute index 32",
       [&](tmTxnDesc* t) { return ssDefineDevClass(t, "A", "LONG", 9, &badIndex, 1, nullptr); }, 267},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = Console([&] { EXPECT_EQ(Run(c.op), c.rc); });
    // Code 267 is returned for quite different failures, so the message has to show that the
    // attribute check was the one that refused.
    if (c.rc == 267) {
      EXPECT_NE(text.find("Invalid device class attribute string"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(ClassRows()[1], "FILECLASS id=1 strategy=30 pools=0 admin=ADMIN 0=FILE") << "nothing changed";

  // A class that a pool uses is kept until the pool is gone.
  ASSERT_EQ(Define("SEQPOOL", "FILECLASS", 0, Seq()), 0);
  // The count of pools in the class row is what the pool definition changed; the refusal with 104
  // below goes with it.
  EXPECT_EQ(ClassRows()[1], "FILECLASS id=1 strategy=30 pools=1 admin=ADMIN 0=FILE");
  EXPECT_EQ(Run([](tmTxnDesc* t) { return ssDeleteDevClass(t, "FILECLASS"); }), 104);
  ASSERT_EQ(Run([](tmTxnDesc* t) { return ssDeletePool(t, "SEQPOOL"); }), 0);
  // The same deletion succeeds once the pool is gone, so 104 came from the use of the class and
  // not from the class itself.
  EXPECT_EQ(Run([](tmTxnDesc* t) { return ssDeleteDevClass(t, "FILECLASS"); }), 0);
}

TEST_F(SsPoolsAndClasses, AUtilityModeCountsClassIdsInMemoryAndLooksNothingUp) {
  // The fixture has started the services in server mode already, so they are stopped before being
  // started in the other mode.
  ss::Term();
  ASSERT_EQ(ssInit(1), 0);
  int32_t a = 0, b = 0;
  ASSERT_EQ(ssAssignClassId(&a), 0);
  ASSERT_EQ(ssAssignClassId(&b), 0);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  InTransaction([](tmTxnDesc* t) {
    EXPECT_EQ(Mark(t, 1), 1) << "the mark is not touched";
    int32_t id = -1;
    // DISK is in the catalogue, yet the look-up returns 272 in this mode. The same call finds it
    // after the restart with 0 below.
    EXPECT_EQ(ssGetClassId(t, "DISK", &id, 0), 272);
  });
  ss::Term();
  ASSERT_EQ(ssInit(0), 0);
  InTransaction([](tmTxnDesc* t) {
    int32_t id = -1;
    EXPECT_EQ(ssGetClassId(t, "DISK", &id, 0), 0);
    EXPECT_EQ(id, 0);
    // An unknown name gives 101 in server mode, which keeps it apart from the 272 of a mode that
    // does no look-ups.
    EXPECT_EQ(ssGetClassId(t, "NONE", &id, 0), 101);
  });
}

// ---------------------------------------------------------------------------
// Storage pools
// ---------------------------------------------------------------------------

TEST_F(SsPoolsAndClasses, PoolDefinitionsAreRefusedWithTheirCodesDetailAndName) {
  // The class and the three pools defined first are what the cases refer to: a disk pool, a
  // sequential primary pool and a copy pool.
  DefineClass("FILECLASS");
  ASSERT_EQ(Define("DISKPOOL", "DISK", 0, PoolAttribs{}), 0);
  ASSERT_EQ(Define("SEQ1", "FILECLASS", 0, Seq()), 0);
  ASSERT_EQ(Define("COPY1", "FILECLASS", 1, Seq()), 0);
  // COPY1 is a proper copy pool, so the check has to get past it, and errorName must give NOPE
  // rather than the first name in the list.
  const char* unknown[] = {"COPY1", "NOPE", ""};
  const char* primary[] = {"SEQ1", ""};
  const char* self[] = {"OTHER", ""};
  const char* empty[] = {""};
  struct Case {
    const char* what;
    const char* cls;
    int type;
    PoolAttribs a;
    int rc;
    uint32_t detail;
    const char* errorName;
  };
  // Works on its own copy and adds the bit to the mask, so the MAXSCRATCH given by Seq stays in
  // force and a copy pool is not refused with 333 before the rule under test is reached.
  auto with = [](PoolAttribs a, uint32_t bit, auto set) {
    a.givenMask |= bit;
    set(a);
    return a;
  };
  // The cases run in order and share one catalogue. The detail is the mask bit of the attribute
  // that caused the refusal, or 0 where the code alone is reported.
  const Case cases[] = {
      {"a new name", "FILECLASS", 0, Seq(), 0, 0, ""},  // defines NEWPOOL; the next case repeats it
      {"the same name again", "FILECLASS", 0, Seq(), 320, 0, ""},
      {"an unknown class", "NOCLASS", 0, Seq(), 101, 0, ""},
      {"a copy pool on DISK", "DISK", 1, Seq(), 106, 0, ""},
      {"a copy pool without MAXSCRATCH", "FILECLASS", 1, PoolAttribs{}, 333, SS_PA_MAXSCRATCH, ""},
      {"a copy pool with a next pool", "FILECLASS", 1,
       with(Seq(), SS_PA_NEXTSTGPOOL, [](PoolAttribs& a) { a.nextPool = "SEQ1"; }), 328, SS_PA_NEXTSTGPOOL, ""},
      {"a disk pool with COLLOCATE", "DISK", 0, with(PoolAttribs{}, SS_PA_COLLOCATE, [](PoolAttribs&) {}), 105,
       SS_PA_COLLOCATE, ""},
      {"a sequential pool whose next pool is a disk pool", "FILECLASS", 0,
       with(Seq(), SS_PA_NEXTSTGPOOL, [](PoolAttribs& a) { a.nextPool = "DISKPOOL"; }), 334, SS_PA_NEXTSTGPOOL,
       ""},
      {"an unknown next pool", "FILECLASS", 0,
       with(Seq(), SS_PA_NEXTSTGPOOL, [](PoolAttribs& a) { a.nextPool = "NOPE"; }), 322, SS_PA_NEXTSTGPOOL, ""},
      {"HIGHMIG below LOWMIG", "FILECLASS", 0,
       with(Seq(), SS_PA_HIGHMIG | SS_PA_LOWMIG,
            [](PoolAttribs& a) {
              // 49 against 50 is the closest pair that is refused; equal values are accepted
              // further down.
              a.highMig = 49;
              a.lowMig = 50;
            }),
       327, SS_PA_HIGHMIG, ""},
      {"copy pools naming an unknown pool", "FILECLASS", 0,
       with(Seq(), SS_PA_COPYSTGPOOLS, [&](PoolAttribs& a) { a.copyPools = unknown; }), 338, SS_PA_COPYSTGPOOLS,
       "NOPE"},
      {"copy pools naming a primary pool", "FILECLASS", 0,
       with(Seq(), SS_PA_COPYSTGPOOLS, [&](PoolAttribs& a) { a.copyPools = primary; }), 339, SS_PA_COPYSTGPOOLS,
       "SEQ1"},
      {"copy pools naming the pool itself", "FILECLASS", 0,
       with(Seq(), SS_PA_COPYSTGPOOLS, [&](PoolAttribs& a) { a.copyPools = self; }), 340, SS_PA_COPYSTGPOOLS,
       "OTHER"},
      {"an empty copy-pool list", "FILECLASS", 0,
       with(Seq(), SS_PA_COPYSTGPOOLS, [&](PoolAttribs& a) { a.copyPools = empty; }), 338, SS_PA_COPYSTGPOOLS, ""},
      {"a NAS data format on a class that is not NAS", "FILECLASS", 0,
       with(Seq(), SS_PA_DATAFORMAT, [](PoolAttribs& a) { a.dataFormat = 1; }), 336, SS_PA_FORMAT_CLASS, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The call writes errorDetail and errorName into the attributes, and the cases are const, so
    // it gets a copy.
    PoolAttribs a = c.a;
    // Just the accepted case and its repetition use NEWPOOL. The refused ones can share OTHER
    // because none of them defines it, and the case of a pool naming itself depends on that very
    // name.
    const char* name = c.rc == 0 || c.rc == 320 ? "NEWPOOL" : "OTHER";
    int rc = Run([&](tmTxnDesc* t) { return ssDefinePool(t, "ADMIN", name, c.cls, c.type, &a); });
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(a.errorDetail, c.detail);
    EXPECT_STREQ(a.errorName, c.errorName);
  }
  // Accepted: equal HIGHMIG and LOWMIG; a disk pool whose next pool is
  // sequential.
  PoolAttribs equal = Seq();
  equal.givenMask |= SS_PA_HIGHMIG | SS_PA_LOWMIG;
  // With both at 50 the definition passes, so HIGHMIG may equal LOWMIG but not lie below it.
  equal.highMig = equal.lowMig = 50;
  EXPECT_EQ(Define("EQUAL", "FILECLASS", 0, equal), 0);
  PoolAttribs toSeq{};
  toSeq.givenMask = SS_PA_NEXTSTGPOOL;
  // Disk to sequential is the permitted direction; the opposite one was refused above with 334.
  toSeq.nextPool = "SEQ1";
  EXPECT_EQ(Define("DISK2", "DISK", 0, toSeq), 0);
}

TEST_F(SsPoolsAndClasses, ChainsStayFreeOfCyclesAndUpdatesKeepTheirRules) {
  // The chain FIRST to SECOND to THIRD is built from its end, because a next pool that does not
  // exist yet is refused with 322.
  DefineClass("FILECLASS");
  ASSERT_EQ(Define("THIRD", "FILECLASS", 0, Seq()), 0);
  PoolAttribs toThird = Seq();
  toThird.givenMask |= SS_PA_NEXTSTGPOOL;
  toThird.nextPool = "THIRD";
  ASSERT_EQ(Define("SECOND", "FILECLASS", 0, toThird), 0);
  PoolAttribs toSecond = Seq();
  toSecond.givenMask |= SS_PA_NEXTSTGPOOL;
  toSecond.nextPool = "SECOND";
  ASSERT_EQ(Define("FIRST", "FILECLASS", 0, toSecond), 0);

  PoolAttribs back{};
  back.givenMask = SS_PA_NEXTSTGPOOL;
  back.nextPool = "FIRST";
  // THIRD naming FIRST would close the ring FIRST, SECOND, THIRD, FIRST, so the check has to
  // follow the whole chain and not just the direct neighbour.
  EXPECT_EQ(Update("THIRD", back), 323);
  EXPECT_EQ(back.errorDetail, SS_PA_NEXTSTGPOOL);
  EXPECT_EQ(NextPoolOf("THIRD"), 0) << "the aborted update left no next pool";
  // The query above reads the catalogue and this the descriptor in memory; the refusal must leave
  // both unchanged.
  EXPECT_EQ(SsFindPoolByName("THIRD")->nextPoolId, 0);

  PoolAttribs high{};
  high.givenMask = SS_PA_HIGHMIG;
  high.highMig = 60;  // below the stored LOWMIG of 70
  // LOWMIG is not given, so the new HIGHMIG is held against the stored value: 60 is below 70.
  EXPECT_EQ(Update("FIRST", high), 327);
  PoolAttribs alone{};
  // FIRST has no copy pools, and setting COPYCONTINUE for it without giving a list is refused.
  alone.givenMask = SS_PA_COPYCONTINUE;
  alone.copyContinue = 0;
  EXPECT_EQ(Update("FIRST", alone), 343);

  // A pool that another names is kept; so is a copy pool in a list and a
  // pool with volumes.
  ASSERT_EQ(Define("COPY1", "FILECLASS", 1, Seq()), 0);
  const char* copies[] = {"COPY1", ""};
  PoolAttribs withCopy{};
  withCopy.givenMask = SS_PA_COPYSTGPOOLS | SS_PA_RECLAIMSTGPOOL;
  withCopy.copyPools = copies;
  withCopy.reclaimPool = "SECOND";
  ASSERT_EQ(Update("THIRD", withCopy), 0);
  EXPECT_EQ(SsFindPoolByName("THIRD")->numCopyPools, 1);
  // Copy pools are numbered downwards from -1, so the first one defined has this id.
  EXPECT_EQ(SsFindPoolByName("THIRD")->copyPoolIds[0], -1);
  EXPECT_EQ(SsFindPoolByName("THIRD")->reclaimPoolId, SsFindPoolByName("SECOND")->poolId);
  // SECOND is held from two sides, as the next pool of FIRST and the reclamation pool of THIRD.
  EXPECT_EQ(Run([](tmTxnDesc* t) { return ssDeletePool(t, "SECOND"); }), 324) << "next and reclamation pool";
  EXPECT_EQ(Run([](tmTxnDesc* t) { return ssDeletePool(t, "COPY1"); }), 341);
  EXPECT_EQ(Run([](tmTxnDesc* t) { return ssDeletePool(t, "NOPE"); }), 321);
  InTransaction([&](tmTxnDesc* t) {
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kSsPoolContents, &h), 0);
    // A row pairing the pool's id with 5 is enough to make the pool count as having volumes; no
    // volume is defined.
    ColumnVector row[2] = {tbInt32Column(SsFindPoolByName("FIRST")->poolId), tbInt32Column(5)};
    ASSERT_EQ(tbInsert(h, row), 0);
  });
  // No other pool names FIRST, so the contents row is the reason for this refusal, and the code is
  // 325 rather than 324.
  EXPECT_EQ(Run([](tmTxnDesc* t) { return ssDeletePool(t, "FIRST"); }), 325);
}

TEST_F(SsPoolsAndClasses, DescriptorsFollowTheEndOfTheirTransactions) {
  DefineClass("FILECLASS");
  // Defined then updated in one transaction and aborted: nothing is left.
  tmTxnDesc* t = nullptr;
  // Two operations have to share one transaction that is then aborted, which Run cannot do, so the
  // transaction is handled here directly.
  ASSERT_EQ(tmBegin(&t), 0);
  PoolAttribs a = Seq();
  ASSERT_EQ(ssDefinePool(t, "ADMIN", "POOLA", "FILECLASS", 0, &a), 0);
  EXPECT_EQ(SsFindPoolByName("POOLA"), nullptr) << "a pending pool is invisible";
  PoolAttribs high{};
  high.givenMask = SS_PA_HIGHMIG;
  high.highMig = 95;
  ASSERT_EQ(ssUpdatePool(t, "ADMIN", "POOLA", &high, nullptr, nullptr), 267) << "its descriptor is pending";
  tmAbort(t);
  // The slot reserved for the pending pool has to be free again after the abort.
  for (ssPoolDesc* p : SsAnchor()->pools) EXPECT_EQ(p, nullptr);
  // The class's count of pools went back to 0 with the abort too; otherwise the class could not be
  // deleted later.
  EXPECT_EQ(ClassRows()[1], "FILECLASS id=1 strategy=30 pools=0 admin=ADMIN 0=FILE");

  ASSERT_EQ(Define("POOLA", "FILECLASS", 0, Seq(7)), 0);
  ssPoolDesc* p = SsFindPoolByName("POOLA");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->poolId, 2) << "id 1 went to the aborted definition";
  EXPECT_EQ(p->maxScratch, 7);
  // Seq gives MAXSCRATCH and nothing else, so these four values are the defaults of a sequential
  // pool.
  EXPECT_EQ(p->reclaim, 60);
  EXPECT_EQ(p->highMig, 90);
  EXPECT_EQ(p->migContinue, 1);
  EXPECT_EQ(p->verifyData, 1);
  Log().events.clear();
  ASSERT_EQ(Update("POOLA", high), 0);
  // p was fetched before the update, so this also shows that the commit changes the descriptor in
  // place. The rename below is checked through the same pointer.
  EXPECT_EQ(p->highMig, 95);
  ASSERT_EQ(Run([](tmTxnDesc* x) { return ssRenamePool(x, "ADMIN", "POOLA", "POOLB"); }), 0);
  EXPECT_STREQ(p->name, "POOLB");
  int32_t id = 0;
  InTransaction([&](tmTxnDesc* x) {
    EXPECT_EQ(ssGetPoolId(x, "POOLB", &id), 0);
    EXPECT_EQ(ssGetPoolId(x, "POOLA", &id), 321);
    char name[SS_POOL_NAME_SIZE];
    // Id 2 is the pool renamed above. For an id that no pool has, such as 44, the name becomes the
    // number in brackets.
    ssGetPoolName(x, 2, name);
    EXPECT_STREQ(name, "POOLB");
    ssGetPoolName(x, 44, name);
    EXPECT_STREQ(name, "(44)");
  });
  ASSERT_EQ(Run([](tmTxnDesc* x) { return ssDeletePool(x, "POOLB"); }), 0);
  // A rename is passed on as an update under the new name. The definition is missing here because
  // the log was cleared after it.
  EXPECT_EQ(Log().events,
            (std::vector<std::string>{"asUpdatePool POOLA", "asUpdatePool POOLB", "asDeletePool POOLB"}));
  for (ssPoolDesc* q : SsAnchor()->pools) EXPECT_EQ(q, nullptr);
}

TEST_F(SsPoolsAndClasses, PoolIdsMoveTheirMarksAndSurviveARestart) {
  DefineClass("FILECLASS");
  ASSERT_EQ(Define("PRIMARY", "FILECLASS", 0, Seq()), 0);
  ASSERT_EQ(Define("COPY", "FILECLASS", 1, Seq()), 0);
  InTransaction([](tmTxnDesc* t) {
    // Primary ids count up and copy ids count down, each kind with a mark of its own that holds
    // the next id: after 1 the mark is 2, after -1 it is -2.
    EXPECT_EQ(Mark(t, 2), 2);
    EXPECT_EQ(Mark(t, 4), -2);
  });
  // Stopping and starting the services drops what was held in memory, so the pools found next must
  // come from the catalogue, and the new ids from the marks.
  ss::Term();
  ASSERT_EQ(ssInit(0), 0);
  ASSERT_NE(SsFindPoolByName("PRIMARY"), nullptr);
  EXPECT_EQ(SsFindPoolByName("COPY")->poolId, -1);
  ASSERT_EQ(Define("PRIMARY2", "FILECLASS", 0, Seq()), 0);
  ASSERT_EQ(Define("COPY2", "FILECLASS", 1, Seq()), 0);
  EXPECT_EQ(SsFindPoolByName("PRIMARY2")->poolId, 2);
  EXPECT_EQ(SsFindPoolByName("COPY2")->poolId, -2);

  // Matching names: the patterns are upper-cased; none matching is 321.
  InTransaction([](tmTxnDesc* t) {
    char** list = nullptr;
    ASSERT_EQ(ssMatchPools(t, "copy*,primary2", &list), 0);
    std::vector<std::string> names;
    // The names are copied into the vector before the list is freed. PRIMARY is not among them, as
    // a pattern without a star has to match the whole name.
    for (int i = 0; list[i] != nullptr; ++i) names.emplace_back(list[i]);
    PK_FREE(list);
    EXPECT_EQ(names, (std::vector<std::string>{"COPY", "COPY2", "PRIMARY2"}));
    EXPECT_EQ(ssMatchPools(t, "NONE*", &list), 321);
    // list still holds the freed address from above, so the call has to set it to null when
    // nothing matches.
    EXPECT_EQ(list, nullptr);
  });
}

TEST_F(SsPoolsAndClasses, TheThousandthPoolIsRefused) {
  DefineClass("FILECLASS");
  ssVars* v = SsAnchor();
  std::vector<ssPoolDesc> fillers(SS_POOL_SLOTS);
  for (int i = 0; i < SS_POOL_SLOTS; ++i) {
    // Look-ups by name pass over pending descriptors, so the otherwise empty fillers occupy the
    // slots without being taken for pools.
    fillers[static_cast<size_t>(i)].pending = 1;
    v->pools[i] = &fillers[static_cast<size_t>(i)];
  }
  std::string text = Console([&] { EXPECT_EQ(Define("ONEMORE", "FILECLASS", 0, Seq()), 267); });
  EXPECT_NE(text.find("Maximum pools per server (999) exceeded."), std::string::npos) << text;
  // The slots point into the local vector. They must be emptied before it goes out of scope, or
  // the services would be left with dangling pointers when they are stopped.
  for (ssPoolDesc*& p : v->pools) p = nullptr;
  InTransaction([](tmTxnDesc* t) {
    int32_t id = 0;
    // The refused definition must not have left a row in the catalogue either.
    EXPECT_EQ(ssGetPoolId(t, "ONEMORE", &id), 321);
  });
}

TEST_F(SsPoolsAndClasses, AgentsPoolCountersAreServedForSequentialPoolsOnly) {
  DefineClass("FILECLASS");
  ss::SetNeighboursForTest(nullptr);  // the counters live in sequential storage's extension
  ASSERT_EQ(Define("SEQPOOL", "FILECLASS", 0, Seq(12)), 0);
  ASSERT_EQ(Define("DISKPOOL", "DISK", 0, PoolAttribs{}), 0);
  int32_t seq = SsFindPoolByName("SEQPOOL")->poolId;
  int32_t disk = SsFindPoolByName("DISKPOOL")->poolId;
  // Action 1 is sent twice and the others once; after these six calls the last five values read
  // below stand at 1.
  for (uint32_t action : {0u, 1u, 1u, 2u, 3u, 5u}) EXPECT_EQ(ssNetUpdateStgPoolInfo(seq, action), 0);
  int32_t f[7] = {};
  // Starting from 9 proves that the zeros expected below were written by the call.
  uint16_t access = 9, format = 9;
  ASSERT_EQ(ssNetGetStgPoolInfo(seq, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &access, &format), 0);
  // The 12 is the MAXSCRATCH that the pool was defined with.
  EXPECT_EQ((std::vector<int32_t>(f, f + 7)), (std::vector<int32_t>{0, 12, 1, 1, 1, 1, 1}));
  EXPECT_EQ(access, 0);
  EXPECT_EQ(format, 0);
  std::string text = Console([&] {
    // An unknown pool gives 321, while a known pool of the wrong kind gives 267, the same code as
    // an unknown action. The messages checked at the end tell those two apart.
    EXPECT_EQ(ssNetGetStgPoolInfo(99, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &access, &format), 321);
    EXPECT_EQ(ssNetGetStgPoolInfo(disk, &f[0], &f[1], &f[2], &f[3], &f[4], &f[5], &f[6], &access, &format), 267);
    EXPECT_EQ(ssNetUpdateStgPoolInfo(seq, 8), 267);
    EXPECT_EQ(ssNetUpdateStgPoolInfo(disk, 0), 267);
  });
  EXPECT_NE(text.find("Pool id 99 not found."), std::string::npos) << text;
  EXPECT_NE(text.find("Pool id " + std::to_string(disk) + " not sequential"), std::string::npos) << text;
  EXPECT_NE(text.find("Unknown update stgpool info action 8"), std::string::npos) << text;
}

}  // namespace
