// Remote transfers through data movers in the server role over a local
// catalogue: the openings refused while no storage plug-in is loaded (as in
// the storage agent), the NAS descriptor codes and frame sizes handed to the
// plug-in of the tests, a pool of another data format, the code tables and
// the server-free extent list.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "san/na.h"
#include "san/na_int.h"
#include "contract/admstart.h"
#include "storage/ss_mover.h"
#include "tests/database/db_test_support.h"
#include "tests/storage/ss_test_support.h"
#include "tests/support/fake_storage_plugin.h"
#include "tests/table/local_db_fixture.h"
#include "storage/ss_records.h"

namespace {

// Drives remote store and retrieve openings against two NAS movers and three pools seeded by the
// fixture. One session stays open for a whole test and links the init call of a transfer to its
// define call. Without a plug-in the openings must fail; with the double loaded, the define
// functions copy each descriptor into gDefined, beside what the caller gets back. The code tables
// and the extent list are checked without the fixture.
constexpr int32_t kNas1Pool = 2, kNas3Pool = 3, kNativePool = 4;

// The plug-in of the tests leaves the define slots empty: these take the
// descriptors handed to them.
std::vector<ssRemoteObjDesc> gDefined;
// Copies the descriptor by value, so it can be checked after the caller's object is gone. The
// vector outlives a test, so a test that counts its entries must clear it first.
int DefineStoreDoubleForTest(void*, const void* description) {
  gDefined.push_back(*static_cast<const ssRemoteObjDesc*>(description));
  return 0;
}
int DefineRtrvDoubleForTest(void*, const void* description) {
  gDefined.push_back(*static_cast<const ssRemoteObjDesc*>(description));
  return 0;
}

// NAS1 is handed over as 100 and recorded as 101, NAS3 the other way round, so mixing up the two
// numberings still gives a valid code, but for the wrong format.
TEST(SsMoverCodes, DescriptorCodesAndStoredCodesAreTwoNumberings) {
  struct Case {
    int32_t moverType, moverFormat;
    int descriptor;   // handed to the plug-in
    int32_t stored;   // recorded with the bitfile
    int32_t frame;    // a retrieve's frame size of the stored code
  };
  for (const Case& c : {Case{SS_MOVER_NAS, SS_MOVER_FORMAT_NAS1, 100, 101, 65536},
                        Case{SS_MOVER_NAS, SS_MOVER_FORMAT_NAS3, 101, 100, 32768},
                        Case{SS_MOVER_SERVERFREE, SS_MOVER_FORMAT_SF, -1, 103, 0}}) {
    SCOPED_TRACE(c.moverFormat);
    EXPECT_EQ(SsRemoteDescriptorCode(c.moverFormat), c.descriptor);
    EXPECT_EQ(SsRemoteStoredFormat(c.moverType, c.moverFormat), c.stored);
    // The frame size goes by the stored code: 101 gives 65536, while the NAS1 descriptor code 100
    // would give 32768.
    EXPECT_EQ(SsRemoteFrameSize(c.stored), c.frame);
  }
}

TEST(SsMoverCodes, TheExtentListGrowsByTenAndKeepsItsRecords) {
  dbtest::Console::Get();
  SsExtentList* list = nullptr;
  unsigned char record[SS_SF_EXTENT_SIZE];
  for (int i = 0; i < 25; ++i) {
    // Filling record i with the byte i + 1 makes a record lost or shifted during growth visible
    // below.
    std::memset(record, i + 1, sizeof record);
    // Growing may move the list, so the returned pointer has to replace the old one; the first
    // call starts from null.
    list = ssAddSFExtent(list, record);
    ASSERT_NE(list, nullptr);
  }
  EXPECT_EQ(list->used, 25);
  // Room is added ten records at a time: 25 records need three steps, hence 30.
  EXPECT_EQ(list->capacity, 30);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(SsExtentAt(list, i)[SS_SF_EXTENT_SIZE - 1], i + 1) << i;
  // A missing record leaves the list as it was.
  EXPECT_EQ(ssAddSFExtent(list, nullptr), list);
  EXPECT_EQ(list->used, 25);
  PK_FREE(list);
}

class SsMoverTest : public localdb::LocalDbFixture {
 protected:
  void SetUp() override {
    localdb::LocalDbFixture::SetUp();
    // A fatal failure in the base SetUp returns from that function alone, so without this check
    // the set-up would go on without a database.
    if (HasFatalFailure()) return;
    mark_ = dbtest::Console::Get().mark();
    savedAdmin_ = pkGetAnchor(ANCHOR_ADMIN);
    admin_ = std::make_unique<admVars>();
    pkCreateMutex(&admin_->mutex);
    std::snprintf(admin_->serverName, sizeof admin_->serverName, "%s", "SRV1");
    // The anchor borrows memory owned by admin_, so TearDown must put the saved anchor back before
    // the fixture is destroyed.
    pkSetAnchor(ANCHOR_ADMIN, admin_.get());
    savedSan_ = pkGetAnchor(ANCHOR_SAN);
    pkSetAnchor(ANCHOR_SAN, nullptr);
    ASSERT_EQ(naInit(0), 0);
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(naInstall(t, DATE_NONE), 0); });
    Mover("NAS1", 1, 1);
    Mover("NAS3", 3, 2);
    ASSERT_EQ(naLoadLists(), 0);
    ss::Term();
    sstest::InstallNeighboursDouble();
    InTransaction([](tmTxnDesc* t) { ASSERT_EQ(ssInstall(t, sstest::InstallDate(), 0), 0); });
    InTransaction([](tmTxnDesc* t) {
      using namespace sstest;
      ASSERT_EQ(SeedClass(t, "FILECLASS", 1, SS_STRATEGY_SEQ, {{PVR_ATTR_DEVTYPE, DevTypeValue(DEVTYPE_FILE)}}), 0);
      ASSERT_EQ(SeedPool(t, Pool("NASPOOL1", kNas1Pool, SS_STRATEGY_SEQ, 1)), 0);
      ASSERT_EQ(SeedPool(t, Pool("NASPOOL3", kNas3Pool, SS_STRATEGY_SEQ, 1)), 0);
      ASSERT_EQ(SeedPool(t, Pool("NATIVE", kNativePool, SS_STRATEGY_SEQ, 1)), 0);
      // The first two marks stand just above the seeded ids: class 1 gives 2, and pools 2 to 4
      // give 5.
      ASSERT_EQ(SetMarks(t, 2, 5, 200, -1), 0);
    });
    ASSERT_EQ(ssInit(0), 0);
    // The formats are set on the descriptors in memory, so this has to come after ssInit.
    SsFindPool(kNas1Pool)->dataFormat = 1;
    SsFindPool(kNas3Pool)->dataFormat = 3;
    SsFindPool(kNativePool)->dataFormat = 0;
    ASSERT_EQ(ssBeginSession(8, nullptr, &s_), 0);
  }
  void TearDown() override {
    // s_ is still null when the set-up stopped early; otherwise the session has to end while the
    // storage services are up.
    if (s_ != nullptr) ssEndSession(s_);
    ss::Term();
    ss::SetNeighboursForTest(nullptr);
    if (naVars* v = NaGetVars()) {
      while (narEngineAdr* m = v->movers) {
        // The entry is unlinked first, because its next pointer cannot be read once it is freed.
        v->movers = m->next;
        if (m->capabilities != nullptr) PK_FREE(m->capabilities);
        PK_FREE(m);
      }
      pkSetAnchor(ANCHOR_SAN, nullptr);
      PK_FREE(v);
    }
    pkSetAnchor(ANCHOR_SAN, savedSan_);
    pkSetAnchor(ANCHOR_ADMIN, savedAdmin_);
    localdb::LocalDbFixture::TearDown();
  }
  static void Mover(const char* name, int format, int handle) {
    InTransaction([&](tmTxnDesc* t) {
      TableHandle* h = nullptr;
      ASSERT_EQ(tbOpen(t, "NA.DataMover", &h), 0);
      // tbInsert is given no count, so the array has to cover the table's columns; those not set
      // here stay zero-initialised.
      ColumnVector row[14] = {};
      row[0] = localdb::Str(name);
      row[1] = localdb::Int32(NA_DM_NAS);
      row[2] = localdb::Str("nas.example");
      row[3] = localdb::Int32(10000);
      row[4] = localdb::Str("ndmp");
      // Two tests search for this word, one on the console and one in the plug-in. Changed here
      // alone, it would let the console check pass without checking anything.
      row[5] = localdb::Str("secret");
      row[8] = localdb::Int32(format);
      row[9] = tbInt16Column(1);
      row[10] = localdb::Int32(handle);
      ASSERT_EQ(tbInsert(h, row), 0);
    });
  }
  std::string Console() {
    std::string text = dbtest::Console::Get().since(mark_);
    for (char& c : text)
      if (c == '\n') c = ' ';
    return text;
  }

  size_t mark_ = 0;
  void* savedAdmin_ = nullptr;
  void* savedSan_ = nullptr;
  std::unique_ptr<admVars> admin_;
  ssSession* s_ = nullptr;
};

TEST_F(SsMoverTest, EveryOpeningIsRefusedWhileNoPlugInIsLoaded) {
  for (bool store : {true, false}) {
    SCOPED_TRACE(store ? "store" : "retrieve");
    // A mark per round keeps the retrieve from passing on the message that the store printed.
    const size_t mark = dbtest::Console::Get().mark();
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    int rc = store ? ssInitStoreRemote(s_, t, kNas1Pool, "NAS1", SS_MOVER_NAS, 0, nullptr)
                   : ssInitRtrvRemote(s_, t, "NAS1", SS_MOVER_NAS, 1, nullptr);
    EXPECT_EQ(rc, 267);
    std::string said = dbtest::Console::Get().since(mark);
    // A message broken over two lines still matches the search text once its newlines are spaces.
    for (char& c : said)
      if (c == '\n') c = ' ';
    EXPECT_NE(said.find("Unable to get global handle of type 1.  Server plug-in is not loaded."), std::string::npos)
        << said;
    // The mover's password reaches no message.
    EXPECT_EQ(said.find("secret"), std::string::npos);
    tmAbort(t);
  }
}

TEST_F(SsMoverTest, NasDescriptorsCarryTheCodeAndFrameSizeOfTheMoversFormat) {
  fakespi::FakeStoragePlugin plugin(SPI_TYPE_NAS);
  spiGetFuncs(SPI_TYPE_NAS)->spiDefineStore = DefineStoreDoubleForTest;
  spiGetFuncs(SPI_TYPE_NAS)->spiDefineRtrv = DefineRtrvDoubleForTest;
  // The vector is global and the count of four below includes whatever an earlier test left in it.
  gDefined.clear();
  struct Case {
    const char* mover;
    int32_t pool;
    int storeCode, storeFrame;
    int32_t stored;  // the code a store records
  };
  for (const Case& c : {Case{"NAS1", kNas1Pool, 100, 65536, 101}, Case{"NAS3", kNas3Pool, 101, 32768, 100}}) {
    SCOPED_TRACE(c.mover);
    tmTxnDesc* t = nullptr;
    ASSERT_EQ(tmBegin(&t), 0);
    ASSERT_EQ(ssInitStoreRemote(s_, t, c.pool, c.mover, SS_MOVER_NAS, 0, nullptr), 0) << Console();
    ssRemoteObjDesc object{};
    ASSERT_EQ(ssDefineStoreRemote(s_, &object), 0) << Console();
    EXPECT_EQ(object.descriptorCode, c.storeCode);
    EXPECT_EQ(object.frameSize, c.storeFrame);
    // The digit in the mover's name picks the format: NAS1 gives 1, NAS3 gives 3.
    EXPECT_EQ(SsRemoteStoredFormat(SS_MOVER_NAS, c.mover[3] == '1' ? 1 : 3), c.stored);
    tmAbort(t);
    // The retrieve of that bitfile is read with the frame size it was
    // written with.
    ASSERT_EQ(tmBegin(&t), 0);
    ASSERT_EQ(ssInitRtrvRemote(s_, t, c.mover, SS_MOVER_NAS, 1, nullptr), 0) << Console();
    ssRemoteObjDesc back{};
    SegmentDesc seg{11, 1, 0, HiLo64{1000, 0}};
    // The retrieve is given the stored code and must translate it back: 100 for NAS3 becomes
    // descriptor code 101 with frames of 32768.
    ASSERT_EQ(ssDefineRtrvRemote(s_, c.pool, HiLo64{0x55, 0}, &seg, 1, c.stored, &back), 0) << Console();
    EXPECT_EQ(back.descriptorCode, c.storeCode);
    EXPECT_EQ(back.frameSize, c.storeFrame);
    // The object chain hangs on the session, which goes on into the next round, so it is freed
    // here.
    FreeRemoteObjectChain(s_);
    tmAbort(t);
  }
  // The plug-in saw the descriptors and the mover's own credentials.
  ASSERT_EQ(gDefined.size(), 4u);
  EXPECT_EQ(gDefined[0].descriptorCode, 100);
  EXPECT_EQ(gDefined[3].frameSize, 32768);
  EXPECT_EQ(plugin.LastPassword(), "secret");
}

// A store names its pool at the opening and is refused there. A retrieve names it when the object
// is defined, so its opening succeeds and the define call returns 336.
TEST_F(SsMoverTest, APoolOfAnotherDataFormatIsRefused) {
  fakespi::FakeStoragePlugin plugin(SPI_TYPE_NAS);
  spiGetFuncs(SPI_TYPE_NAS)->spiDefineRtrv = DefineRtrvDoubleForTest;
  tmTxnDesc* t = nullptr;
  ASSERT_EQ(tmBegin(&t), 0);
  EXPECT_EQ(ssInitStoreRemote(s_, t, kNativePool, "NAS1", SS_MOVER_NAS, 0, nullptr), 336);
  tmAbort(t);
  ASSERT_EQ(tmBegin(&t), 0);
  ASSERT_EQ(ssInitRtrvRemote(s_, t, "NAS1", SS_MOVER_NAS, 1, nullptr), 0);
  ssRemoteObjDesc back{};
  SegmentDesc seg{11, 1, 0, HiLo64{1000, 0}};
  // Stored code 101 is the NAS1 format and fits the mover; the pool, of format 3, is what does not
  // match.
  EXPECT_EQ(ssDefineRtrvRemote(s_, kNas3Pool, HiLo64{0x56, 0}, &seg, 1, 101, &back), 336);
  tmAbort(t);
}

}  // namespace
