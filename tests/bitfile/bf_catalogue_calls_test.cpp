// The calls of bitfile services up the floors (bitfile/bf_catalogue_calls.h):
// the start-up links every slot to its component's own call, an empty slot
// answers as for a catalogue that is not there instead of crashing, and the
// neighbours' existence test follows the vector in force when it is called.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "bitfile/bf_catalogue_calls.h"
#include "bitfile/bf_int.h"
#include "identity/ident.h"
#include "inventory/im.h"
#include "inventory/im_delete.h"
#include "inventory/im_objset.h"
#include "inventory/im_restore.h"
#include "inventory/im_xi.h"
#include "invmaint/im_maint.h"

namespace {

// Puts back the vector in force before each test.
class BfCatalogueLinks : public ::testing::Test {
 protected:
  // The vector is kept by value, so the copy does not change when a test installs another vector.
  // gtest runs TearDown after a failed assertion too, so a broken test does not pass its vector on
  // to the next one.
  void SetUp() override { saved_ = bf::Catalogue(); }
  void TearDown() override { bfSetCatalogueCalls(&saved_); }
  BfCatalogueCalls saved_{};
};

// The expected values are the addresses of the components' own functions, so the slots are
// compared without calling any of them.
TEST_F(BfCatalogueLinks, TheStartUpLinksEverySlotToItsComponentsCall) {
  const BfCatalogueCalls& c = saved_;
  EXPECT_EQ(c.imResolveObject, &imResolveObject);
  EXPECT_EQ(c.imResolveObjectAll, &imResolveObjectAll);
  EXPECT_EQ(c.imGetFsName, &imGetFsName);
  EXPECT_EQ(c.imTestRestoreCluster, &imTestRestoreCluster);
  EXPECT_EQ(c.imGetObjectSize, &imGetObjectSize);
  EXPECT_EQ(c.imAuditExistsObject, &imAuditExistsObject);
  EXPECT_EQ(c.imDeleteObject, &imDeleteObject);
  EXPECT_EQ(c.imAssignObjId, &imAssignObjId);
  EXPECT_EQ(c.imUpdateInventory, &imUpdateInventory);
  EXPECT_EQ(c.imQueueBackupUpdRecToken, &imQueueBackupUpdRecToken);
  EXPECT_EQ(c.imDestroyUpdateQueue, &imDestroyUpdateQueue);
  EXPECT_EQ(c.imIncludeObjInSet, &imIncludeObjInSet);
  EXPECT_EQ(c.imRecordObjInTOC, &imRecordObjInTOC);
  EXPECT_EQ(c.imPrepareReclaimTables, &imPrepareReclaimTables);
  EXPECT_EQ(c.imInsertReclaimSuspect, &imInsertReclaimSuspect);
  EXPECT_EQ(c.admNodeNameForId, &admNodeNameForId);
  EXPECT_EQ(c.admCloseNode, &admCloseNode);
}

TEST_F(BfCatalogueLinks, EmptySlotsAnswerAsForAnAbsentCatalogue) {
  // A null argument leaves no component linked. The slots can still be called through the vector
  // fetched next, and that is what this test depends on.
  bfSetCatalogueCalls(nullptr);
  const BfCatalogueCalls& c = bf::Catalogue();
  static ImResolvedObject names;
  // Three of the calls below receive this buffer as output. The seeded word shows afterwards that
  // none of them wrote to it.
  char text[IM_FS_NAME_MAX + 1] = "unchanged";
  unsigned char verb[16] = {};
  int32_t length = 0;
  int flag = 0, copyType = 0, count = 0;
  int32_t fsId = 0;
  uint64_t id = 0;
  HiLo64 size{};
  tmTxnDesc* txn = nullptr;
  // The slots have different signatures, so each call is wrapped in a closure of one common type.
  // The closures capture by reference and run only in the loop below.
  const struct {
    const char* slot;
    std::function<int()> call;
  } cases[] = {
      {"imResolveObject", [&] { return c.imResolveObject(nullptr, 1, &copyType, text, text, text, text, 1, &fsId); }},
      {"imResolveObjectAll", [&] { return c.imResolveObjectAll(nullptr, 1, 1, &names); }},
      {"imGetFsName", [&] { return c.imGetFsName(nullptr, 1, 1, text); }},
      {"imTestRestoreCluster", [&] { return c.imTestRestoreCluster(nullptr, 1, 1, nullptr, 0, nullptr, 0); }},
      {"imGetObjectSize", [&] { return c.imGetObjectSize(nullptr, HiLo64{}, &size, &length); }},
      {"imAuditExistsObject", [&] { return c.imAuditExistsObject(nullptr, 1, nullptr, &flag); }},
      {"imDeleteObject", [&] { return c.imDeleteObject(&txn, 1, 1, 1, &count, 0, nullptr); }},
      {"imAssignObjId", [&] { return c.imAssignObjId(&id); }},
      {"imUpdateInventory", [&] { return c.imUpdateInventory(nullptr, nullptr, nullptr); }},
      {"imQueueBackupUpdRecToken", [&] { return c.imQueueBackupUpdRecToken(nullptr, 1, verb, 4); }},
      {"imIncludeObjInSet", [&] { return c.imIncludeObjInSet(nullptr, 1, 0, verb, &length, &flag); }},
      {"imRecordObjInTOC", [&] { return c.imRecordObjInTOC(nullptr, verb, 4, 0, 0); }},
      {"imPrepareReclaimTables", [&] { return c.imPrepareReclaimTables(1, &flag); }},
      {"imInsertReclaimSuspect", [&] { return c.imInsertReclaimSuspect(1, 0, 0, 0); }},
      {"admNodeNameForId", [&] { return c.admNodeNameForId(nullptr, 1, text); }},
  };
  for (const auto& k : cases) EXPECT_EQ(k.call(), BF_CATALOGUE_ABSENT) << k.slot;
  EXPECT_STREQ(text, "unchanged");
  EXPECT_EQ(id, 0u);
  // The calls without a result do nothing; the queue is left null.
  void* queue = &names;
  // The queue holds a non-null address here, so the null found afterwards must have been written
  // by the call itself.
  c.imDestroyUpdateQueue(&queue);
  EXPECT_EQ(queue, nullptr);
  c.admCloseNode("NODE1");
}

TEST_F(BfCatalogueLinks, AVectorKeepsItsSlotsAndTheEmptyOnesAnswerAbsent) {
  // Value initialisation sets every slot to null, so the vector installed below has exactly one
  // call of its own.
  BfCatalogueCalls only{};
  only.imAssignObjId = [](uint64_t* objId) {
    *objId = 77;
    return 0;
  };
  bfSetCatalogueCalls(&only);
  uint64_t id = 0;
  EXPECT_EQ(bf::Catalogue().imAssignObjId(&id), 0);
  EXPECT_EQ(id, 77u);
  char name[IM_FS_NAME_MAX + 1] = "";
  // Absence is decided slot by slot: the same vector answers one call with its own function and
  // this one as absent.
  EXPECT_EQ(bf::Catalogue().imGetFsName(nullptr, 1, 1, name), BF_CATALOGUE_ABSENT);
}

// The replacement below must convert to a plain function pointer and so cannot capture, which is
// why it reports through a variable at namespace scope.
uint64_t gAskedFor = 0;

TEST_F(BfCatalogueLinks, TheNeighboursExistenceTestFollowsTheVectorInForce) {
  // The fixture restores only the catalogue vector. The neighbours' vector is returned here by the
  // call that replaces it, and the last line of the test puts it back.
  const BfNeighbourVector before = bf::SetNeighboursForTest(nullptr);
  BfCatalogueCalls calls = saved_;
  calls.imAuditExistsObject = [](tmTxnDesc*, uint64_t objId, void*, int* exists) {
    gAskedFor = objId;
    *exists = 1;
    return 0;
  };
  bfSetCatalogueCalls(&calls);
  int exists = 0;
  // The id has both halves set, 1 in the upper 32 bits and 2 in the lower. An id cut to 32 bits on
  // its way would arrive as 2 and fail the check below.
  EXPECT_EQ(bf::Neighbours().imAuditExistsObject(nullptr, 0x100000002ull, nullptr, &exists), 0);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(gAskedFor, 0x100000002ull);
  // Only the catalogue vector changes here. The neighbours' answer changes with it, so the
  // function is looked up at each call and not copied when the neighbours are set.
  bfSetCatalogueCalls(nullptr);
  EXPECT_EQ(bf::Neighbours().imAuditExistsObject(nullptr, 3, nullptr, &exists), BF_CATALOGUE_ABSENT);
  bf::SetNeighboursForTest(&before);
}

}  // namespace
