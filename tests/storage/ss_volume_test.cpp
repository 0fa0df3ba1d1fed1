// Storage pool volumes in the server role on a local catalogue: definition,
// access changes and deletion with the store's end, name resolution across
// classes, look-ups and lists, leases between sessions and VARY. The device
// layer's names and the stores are the in-process double of
// tests/storage/ss_test_support.h.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "device/pvr.h"
#include "kernel/tm.h"
#include "storage/ss.h"
#include "storage/ss_dbvol.h"
#include "storage/ss_int.h"
#include "table/tb.h"
#include "tests/database/db_test_support.h"
#include "tests/storage/ss_local_fixture.h"
#include "tests/storage/ss_test_support.h"
#include "tests/table/local_db_fixture.h"

namespace {

using namespace sstest;

// The catalogue the tests share: sequential pools SEQ1 to SEQ3 on classes FILE1 to FILE3, the copy
// pool COPY1 on FILE1 beside SEQ1, and DISKPOOL on DISK. Tests change it through Run and Define,
// which use one transaction per operation, then read it back in a later transaction, so what they
// check is committed state. Calls to the stores show up as text in Log().events, compared as a
// whole vector.
class SsVolumes : public StartedStorageFixture {
 protected:
  void SetUp() override {
    StartedStorageFixture::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this test the
    // definitions below would run against a server that had not started.
    if (HasFatalFailure()) return;
    // The order matters: the ids come out as FILE1 = 1, FILE2 = 2 and FILE3 = 3, and tests below
    // write 1 and 3 as literals.
    for (const char* c : {"FILE1", "FILE2", "FILE3"}) {
      int32_t id = 0;
      ASSERT_EQ(ssAssignClassId(&id), 0);
      InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(ssDefineDevClass(t, "A", c, id, nullptr, 0, nullptr), 0); });
    }
    PoolAttribs seq{};
    seq.givenMask = SS_PA_MAXSCRATCH;
    ASSERT_EQ(Run([&](tmTxnDesc* t) { return ssDefinePool(t, "A", "SEQ1", "FILE1", 0, &seq); }), 0);
    ASSERT_EQ(Run([&](tmTxnDesc* t) { return ssDefinePool(t, "A", "SEQ2", "FILE2", 0, &seq); }), 0);
    ASSERT_EQ(Run([&](tmTxnDesc* t) { return ssDefinePool(t, "A", "SEQ3", "FILE3", 0, &seq); }), 0);
    // The 1, where the other pools pass 0, makes this a copy pool. The tests need one because
    // access 3 and 4 are accepted or refused by the kind of pool.
    ASSERT_EQ(Run([&](tmTxnDesc* t) { return ssDefinePool(t, "A", "COPY1", "FILE1", 1, &seq); }), 0);
    ASSERT_EQ(Run([](tmTxnDesc* t) { return ssDefinePool(t, "A", "DISKPOOL", "DISK", 0, nullptr); }), 0);
    // Tests compare the complete event list, so anything logged while the pools were made would
    // break their equality checks.
    Log().events.clear();
  }
  // Commits when op returns 0 and aborts otherwise, so a refused operation leaves nothing for the
  // next one. The result is op's own code; a failed commit is reported by EXPECT but does not
  // change it. ASSERT cannot be used here, since it needs a function returning void.
  int Run(const std::function<int(tmTxnDesc*)>& op) {
    tmTxnDesc* t = nullptr;
    EXPECT_EQ(tmBegin(&t), 0);
    int rc = op(t);
    if (rc == 0) EXPECT_EQ(tmEnd(t), 0);
    else tmAbort(t);
    return rc;
  }
  int Define(const char* pool, const char* name, int32_t access = 0) {
    return Run([&](tmTxnDesc* t) { return ssDefineVolume(t, "A", pool, name, access, "", nullptr, nullptr); });
  }
  // Takes over the null-terminated list: the strings are copied before the one PK_FREE, and the
  // caller's pointer must not be used afterwards. A null list gives an empty vector.
  static std::vector<std::string> Names(char** list) {
    std::vector<std::string> out;
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i) out.emplace_back(list[i]);
    if (list != nullptr) PK_FREE(list);
    return out;
  }
};

// The volumes a library's device classes use: those of the pools of every
// class that names the library (the volume history records none here).
TEST_F(SsVolumes, TheVolumesOfALibrarysClasses) {
  ASSERT_EQ(Define("SEQ1", "vol1"), 0);
  ASSERT_EQ(Define("COPY1", "cvol"), 0);
  ASSERT_EQ(Define("SEQ2", "vol2"), 0);
  ASSERT_EQ(Define("SEQ3", "vol3"), 0);
  // The device layer's globals may already exist, and pvrInitPart1 is wanted just when they do
  // not.
  if (pvrVars() == nullptr) {
    ASSERT_EQ(pvrInitPart1(0), 0);
  }
  // FILE1 and FILE3 (ids 1 and 3) use library LIBV, FILE2 another one.
  std::string names[3] = {"FILE1", "FILE2", "FILE3"};
  pvrClassDesc classes[3];
  for (int i = 0; i < 3; ++i) {
    // Clearing comes before CreateLatch, as it would wipe a latch already made. The name member
    // points into names[], which therefore has to live as long as the descriptors.
    std::memset(&classes[i], 0, sizeof classes[i]);
    classes[i].name = names[i].data();
    classes[i].classId = i + 1;
    std::snprintf(classes[i].library, sizeof classes[i].library, "%s", i == 1 ? "OTHER" : "LIBV");
    CreateLatch(&classes[i].latch);
  }
  pkAcquireMutex(&pvrVars()->mutex);
  pvrClassDesc* saved = pvrVars()->classList;
  classes[0].next = &classes[1];
  classes[1].next = &classes[2];
  // The previous list stays reachable behind the three local classes, and the saved head is enough
  // to take them out again.
  classes[2].next = saved;
  pvrVars()->classList = &classes[0];
  pkReleaseMutex(&pvrVars()->mutex);
  char** list = nullptr;
  // From here until the old head is put back the checks are EXPECT, not ASSERT: an early return
  // would leave the global list pointing at stack descriptors.
  EXPECT_EQ(pvrGetLibraryVolumeList("LIBV", &list), 0);
  std::vector<std::string> got = Names(list);
  std::sort(got.begin(), got.end());
  // FILE1 gives VOL1 from SEQ1 and CVOL from COPY1, FILE3 gives VOL3; VOL2 is left out because
  // FILE2 names OTHER. Sorting keeps the check independent of the list's order.
  EXPECT_EQ(got, (std::vector<std::string>{"CVOL", "VOL1", "VOL3"}));
  EXPECT_EQ(pvrGetLibraryVolumeList("NOLIB", &list), 0);
  // An unknown library is no error. The pointer still held the list Names freed, so null here
  // shows that the call wrote it.
  EXPECT_EQ(list, nullptr);
  // The descriptors must be off the list before their latches are destroyed and the stack frame
  // ends.
  pkAcquireMutex(&pvrVars()->mutex);
  pvrVars()->classList = saved;
  pkReleaseMutex(&pvrVars()->mutex);
  for (pvrClassDesc& c : classes) DestroyLatch(&c.latch);
}

TEST_F(SsVolumes, VolumesAreDefinedChangedAndDeletedWithTheirStore) {
  char full[SS_VOL_NAME_SIZE] = {};
  char cls[32] = {};
  ASSERT_EQ(Run([&](tmTxnDesc* t) { return ssDefineVolume(t, "ADMIN", "SEQ1", "vol1", 0, "", full, cls); }), 0);
  EXPECT_STREQ(full, "VOL1");
  EXPECT_STREQ(cls, "FILE1");
  EXPECT_EQ(Log().events, (std::vector<std::string>{"asEndVolume 4 VOL1 access 0 commit"}));
  int32_t volId = 0;
  InTransaction([&](tmTxnDesc* t) {
    ASSERT_EQ(ssGetVolId(t, "VOL1", &volId), 0);
    EXPECT_EQ(volId, 2) << "the first volume id of a new catalogue";
    char buffer[SS_VOL_NAME_SIZE];
    ASSERT_EQ(ssGetVolPoolName(t, "VOL1", buffer), 0);
    EXPECT_STREQ(buffer, "SEQ1");
    ASSERT_EQ(ssGetVolName(t, volId, buffer), 0);
    EXPECT_STREQ(buffer, "VOL1");
    TableHandle* h = nullptr;
    ASSERT_EQ(tbOpen(t, kSsPoolContents, &h), 0);
    ColumnVector row[2] = {tbInt32Column(1), tbInt32Column(volId)};
    // The key is pool id and volume id; a fetch that returns 0 is proof enough that the row
    // exists, so no column is asked for.
    EXPECT_EQ(tbFetch(h, row, nullptr, 0), 0);
    char** list = nullptr;
    // The temporary vector lives until the call's full expression ends, so data() is valid
    // throughout the call. SEQ3 of class 3 has no volume and adds nothing.
    ASSERT_EQ(ssGetVolListForDevClass(t, std::vector<int32_t>{1, 3}.data(), 2, &list), 0);
    EXPECT_EQ(Names(list), (std::vector<std::string>{"VOL1"}));
    ASSERT_EQ(ssGetVolListForDevClass(t, std::vector<int32_t>{7}.data(), 1, &list), 0);
    EXPECT_EQ(list, nullptr) << "no pool uses class 7";
  });
  int32_t poolId = 0;
  ASSERT_EQ(ssGetVolPoolId(volId, &poolId), 0);
  EXPECT_EQ(poolId, 1);

  ASSERT_EQ(Define("COPY1", "cvol"), 0);
  struct Case {
    const char* what;
    std::function<int(tmTxnDesc*)> op;
    int rc;
  };
  // Access 3 is refused for a primary pool both at definition and at change (160), and access 4
  // for a copy pool volume (161). VOL1 and CVOL must exist by now, or those changes would end in
  // 145 instead.
  const Case cases[] = {
      {"the same name again", [](tmTxnDesc* t) { return ssDefineVolume(t, "A", "SEQ1", "vol1", 0, "", nullptr, nullptr); },
       142},
      {"an unknown pool", [](tmTxnDesc* t) { return ssDefineVolume(t, "A", "NOPE", "x", 0, "", nullptr, nullptr); },
       321},
      {"offsite in a primary pool",
       [](tmTxnDesc* t) { return ssDefineVolume(t, "A", "SEQ1", "x", 3, "", nullptr, nullptr); }, 160},
      {"a primary pool volume changed to offsite",
       [](tmTxnDesc* t) { return ssUpdateVolAccess(t, "A", "VOL1", 3, nullptr, nullptr, 0); }, 160},
      {"a copy pool volume changed to destroyed",
       [](tmTxnDesc* t) { return ssUpdateVolAccess(t, "A", "CVOL", 4, nullptr, nullptr, 0); }, 161},
      {"an access change of no volume",
       [](tmTxnDesc* t) { return ssUpdateVolAccess(t, "A", "NONE", 1, nullptr, nullptr, 0); }, 145},
      {"a deletion of no volume", [](tmTxnDesc* t) { return ssDeleteVolume(t, "NONE"); }, 145},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.op), c.rc);
  }
  Log().events.clear();
  ASSERT_EQ(Run([](tmTxnDesc* t) { return ssUpdateVolAccess(t, "OTHER", "VOL1", 1, nullptr, nullptr, 0); }), 0);
  EXPECT_EQ(Log().events, (std::vector<std::string>{"asEndVolume 6 VOL1 access 1 commit"}));

  EXPECT_EQ(Run([](tmTxnDesc* t) { return ssDeletePool(t, "SEQ1"); }), 325) << "the pool has a volume";
  Log().events.clear();
  ASSERT_EQ(Run([](tmTxnDesc* t) { return ssDeleteVolume(t, "VOL1"); }), 0);
  // The deletion's event carries access 0 although the volume was just set to access 1.
  EXPECT_EQ(Log().events, (std::vector<std::string>{"asEndVolume 5 VOL1 access 0 commit"}));
  InTransaction([&](tmTxnDesc* t) {
    int32_t id = 0;
    // A new transaction looks after the deletion has committed, by name and by the id remembered
    // from before; both must miss.
    EXPECT_EQ(ssGetVolId(t, "VOL1", &id), 145);
    char buffer[SS_VOL_NAME_SIZE];
    EXPECT_EQ(ssGetVolName(t, volId, buffer), 145) << "nothing of it is cached";
  });
  // The same call gave 325 while VOL1 was in the pool.
  EXPECT_EQ(Run([](tmTxnDesc* t) { return ssDeletePool(t, "SEQ1"); }), 0);
}

TEST_F(SsVolumes, ANameIsResolvedAcrossTheClassesAndQueried) {
  ASSERT_EQ(Define("SEQ1", "v1"), 0);
  InTransaction([](tmTxnDesc* t) {
    char full[SS_VOL_NAME_SIZE] = {};
    // FILE1 and FILE3 both give V1, the same volume.
    ASSERT_EQ(ssResolveVolName(t, "v1", full), 0);
    EXPECT_STREQ(full, "V1");
    EXPECT_EQ(ssResolveVolName(t, "none", full), 145);
  });
  ASSERT_EQ(Define("SEQ2", "v1"), 0);  // V1.B in FILE2
  InTransaction([](tmTxnDesc* t) {
    char full[SS_VOL_NAME_SIZE] = {};
    // The short name now fits two different volumes, V1 and V1.B, so it is refused as ambiguous
    // instead of one being picked.
    EXPECT_EQ(ssResolveVolName(t, "v1", full), 141);
  });
  ASSERT_EQ(Define("DISKPOOL", "/disk/a"), 0);
  InTransaction([](tmTxnDesc* t) {
    VolumeQuery* q = new VolumeQuery{};
    q->classPattern = "FILE*";
    ASSERT_EQ(ssOpenQueryVolume(t, q), 0);
    std::vector<std::string> rows;
    while (ssGetNextVolume(q) == 0)
      rows.push_back(std::string(q->volName) + " " + q->poolName + " " + q->className + " " +
                     std::to_string(q->strategy) + " " + q->admin);
    ssCloseQueryVolume(q);
    // The class pattern drops the DISK volume. The final A is the administrator that Define
    // passes.
    EXPECT_EQ(rows, (std::vector<std::string>{"V1 SEQ1 FILE1 30 A", "V1.B SEQ2 FILE2 30 A"}));
    *q = VolumeQuery{};
    q->poolPattern = "DISK*";
    ASSERT_EQ(ssOpenQueryVolume(t, q), 0);
    ASSERT_EQ(ssGetNextVolume(q), 0);
    EXPECT_STREQ(q->volName, "/disk/a");
    EXPECT_STREQ(q->className, "DISK");
    // The loop above stops on any nonzero code; this pins the end of the rows to 260.
    EXPECT_EQ(ssGetNextVolume(q), 260);
    delete q;
  });
}

TEST_F(SsVolumes, AVolumeIsLeasedToOneSessionAtATime) {
  ASSERT_EQ(Define("SEQ1", "v1"), 0);
  int32_t volId = 0;
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(ssGetVolId(t, "V1", &volId), 0); });
  ssSession *first = nullptr, *second = nullptr;
  ASSERT_EQ(ssBeginSession(1, nullptr, &first), 0);
  ASSERT_EQ(ssBeginSession(1, nullptr, &second), 0);
  InTransaction([&](tmTxnDesc* t) {
    int32_t holder = 0;
    ASSERT_EQ(ssLeaseVolId(first, t, volId, 0, 11, &holder), 0);
    EXPECT_EQ(ssLeaseVolId(second, t, volId, 0, 22, &holder), 155);
    // The refused session learns the holder's tag, 11, not its own 22.
    EXPECT_EQ(holder, 11);
  });
  int32_t tag = 0;
  // The lease outlives the transaction it was taken in. After the release the same look-up gives
  // 156 and resets tag from 11 to 0.
  EXPECT_EQ(ssGetVolLeaseTag(volId, &tag), 0);
  EXPECT_EQ(tag, 11);
  ssUnleaseVolId(first, 0);
  EXPECT_EQ(first->leasedVols, nullptr);
  EXPECT_EQ(ssGetVolLeaseTag(volId, &tag), 156);
  EXPECT_EQ(tag, 0);

  // A lease the store refuses leaves nothing behind.
  Log().leaseResult = 33;
  InTransaction([&](tmTxnDesc* t) {
    int32_t holder = 0;
    EXPECT_EQ(ssLeaseVolId(second, t, volId, 1, 22, &holder), 33);
  });
  // Both lists are checked, the session's and the anchor's, since a lease entered in either before
  // the store refused would block the volume.
  EXPECT_EQ(second->leasedVols, nullptr);
  EXPECT_EQ(SsAnchor()->leasedVols, nullptr);
  Log().leaseResult = 0;
  InTransaction([&](tmTxnDesc* t) {
    int32_t holder = 0;
    EXPECT_EQ(ssLeaseVolId(second, t, volId, 1, 22, &holder), 0);
  });
  // The end of a session ends its leases.
  ssEndSession(second);
  // Checked before first ends, so it is the end of second alone that emptied the anchor's list.
  EXPECT_EQ(SsAnchor()->leasedVols, nullptr);
  ssEndSession(first);
}

TEST_F(SsVolumes, VaryReachesDiskStorageForADiskPoolVolumeOnly) {
  ASSERT_EQ(Define("DISKPOOL", "/disk/a"), 0);
  int32_t volId = 0;
  InTransaction([&](tmTxnDesc* t) { ASSERT_EQ(ssGetVolId(t, "/disk/a", &volId), 0); });
  Log().events.clear();
  char full[SS_VOL_NAME_SIZE];
  // Starting at -1 makes the 0 expected below proof that the call set kind.
  int32_t kind = -1, flag = 0;
  ASSERT_EQ(ssVaryOnline("/disk/a", full, &kind, &flag, nullptr), 0);
  EXPECT_EQ(kind, 0);
  ASSERT_EQ(ssVaryOffline("/disk/a", full, &kind, nullptr), 0);
  EXPECT_EQ(Log().events, (std::vector<std::string>{"dsVaryOnDisk " + std::to_string(volId),
                                                    "dsVaryOffDisk " + std::to_string(volId)}));
  // Neither a database, a log nor a disk pool volume.
  ASSERT_EQ(Define("SEQ1", "v1"), 0);
  // V1 exists, yet it gets the same 145 as a name that is not defined at all.
  EXPECT_EQ(ssVaryOnline("V1", full, &kind, &flag, nullptr), 145);
  EXPECT_EQ(ssVaryOffline("/nothing", full, &kind, nullptr), 145);
}

TEST_F(SsVolumes, DatabaseAndLogVolumesAreCheckedAgainstTheOtherKinds) {
  ss::SetNeighboursForTest(nullptr);  // names of the DISK class as the device layer makes them
  // No device stands behind the disk pool volume's name.
  SsNeighbourVector v = ss::Neighbours();
  // The table is copied after the reset above, so this one call is replaced and the other entries
  // stay as the reset left them.
  v.dsDefineVol = [](tmTxnDesc*, int32_t, int32_t, const char*, int32_t, const char*) { return 0; };
  ss::SetNeighboursForTest(&v);
  ASSERT_EQ(Define("DISKPOOL", "/d/pool1"), 0);
  std::string db, log;
  InTransaction([&](tmTxnDesc* t) {
    ssLvmQueryDesc q{};
    ASSERT_EQ(ssOpenQueryDbVolume(t, &q), 0);
    ASSERT_EQ(ssGetNextDbVolume(&q), 0);
    db = q.names[0];
    ssCloseQueryDbVolume(&q);
    q = ssLvmQueryDesc{};
    ASSERT_EQ(ssOpenQueryLogVolume(t, &q), 0);
    ASSERT_EQ(ssGetNextLogVolume(&q), 0);
    log = q.names[0];
    EXPECT_EQ(q.status[1], 0) << "a volume with one copy";
    EXPECT_STREQ(q.names[1], "");
    ssCloseQueryLogVolume(&q);
  });
  // With an empty name the cases below would be refused for that, with 140, and say nothing about
  // clashes between kinds.
  ASSERT_FALSE(db.empty());
  ASSERT_FALSE(log.empty());
  struct Case {
    const char* what;
    std::function<int(tmTxnDesc*)> op;
    int rc;
  };
  // The code tells which kind already owns the name: for a new volume 144 is a log, 143 a database
  // and 142 a disk pool volume, while copies use 181 and 183. 146 and 147 mean that the volume
  // addressed is of the wrong kind.
  const Case cases[] = {
      {"a database volume named as a log volume",
       [&](tmTxnDesc* t) { return ssDefineDbVolume(t, log.c_str(), nullptr); }, 144},
      {"a log volume named as a database volume",
       [&](tmTxnDesc* t) { return ssDefineLogVolume(t, db.c_str(), nullptr); }, 143},
      {"a database volume named as a disk pool volume",
       [&](tmTxnDesc* t) { return ssDefineDbVolume(t, "/d/pool1", nullptr); }, 142},
      {"a log copy of a database volume",
       [&](tmTxnDesc* t) { return ssDefineLogCopy(t, db.c_str(), "/d/copy", 0, nullptr, nullptr); }, 147},
      {"a database copy named as a disk pool volume",
       [&](tmTxnDesc* t) { return ssDefineDbCopy(t, db.c_str(), "/d/pool1", 0, nullptr, nullptr); }, 181},
      {"a database copy named as the log volume",
       [&](tmTxnDesc* t) { return ssDefineDbCopy(t, db.c_str(), log.c_str(), 0, nullptr, nullptr); }, 183},
      {"deleting a log volume as a database volume",
       [&](tmTxnDesc* t) { return ssDeleteDbVolume(t, log.c_str(), nullptr, nullptr); }, 146},
      {"an empty name", [&](tmTxnDesc* t) { return ssDefineDbVolume(t, "", nullptr); }, 140},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Run(c.op), c.rc);
  }
  InTransaction([](tmTxnDesc* t) {
    SsQueryLog q{};
    ASSERT_EQ(ssQueryLog(t, &q), 0);
    EXPECT_EQ(q.pageSize, 4096);
    // Still one volume: the refused definitions above added none to the log.
    EXPECT_EQ(q.volumes, 1);
    EXPECT_GT(q.usablePages, 0);
  });
}

}  // namespace
