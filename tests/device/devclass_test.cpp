// Device classes: the two-phase define, update and delete, the rings of
// classes that share drives, the look-ups, the mount limit and the
// attribute conversion of the other byte order.
#include "tests/device/device_test_support.h"

namespace {

using pvrtest::Define;
using pvrtest::DefineTest;
using pvrtest::Items;
using pvrtest::Ring;

// Runs the class calls of the device layer against a test device type, with a fresh set of classes
// for each test. SetUp brings up the layer and serves attributes for the four built-in types used
// here; TearDown destroys the classes, so ids and names may repeat between tests. Classes come
// into being through the helpers, which define and commit in one go, or through the raw two-phase
// calls where the step between matters. Results are read back through the public look-ups or,
// under the layer's lock, from the descriptor itself.
class DevClass : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messages_.ok());
    pvrtest::LayerUp();
    device_.ServeAttributesFor(DEVTYPE_FILE, "FILE");
    device_.ServeAttributesFor(DEVTYPE_OPTICAL, "OPTICAL");
    device_.ServeAttributesFor(DEVTYPE_WORM, "WORM");
    device_.ServeAttributesFor(DEVTYPE_NAS, "NAS");
  }
  // Drops a test's library vector before the classes go. Both act on state shared by the whole
  // process, so anything left here would reach the next test.
  void TearDown() override {
    pvr::SetLibraryVectorForTest(nullptr);
    PvrDestroyDevClasses();
  }
  // Defines and commits a class of a built-in type, giving null if the define fails. The mount
  // limit is left out, and only a NAS class gets a mount retention, an explicit 0.
  static pvrClassDesc* DefineType(int32_t id, const char* name, int devType, const std::string& library) {
    Items items;
    items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, devType).Text(PVR_ATTR_LIBRARY, library);
    if (devType == DEVTYPE_NAS) items.Int(PVR_ATTR_MOUNTRETENTION, 0);
    return Define(id, name, items);
  }

  // Members are built in this order and destroyed in reverse: the message service outlives the
  // device type, and the directory must exist before device_ takes its path.
  outtest::OutputService messages_{pvrtest::LayerMessages()};
  zoztest::TempDir dir_;
  testdev::TestDeviceType device_{dir_.path()};
};

TEST_F(DevClass, DefineCommittedAndAborted) {
  Items items;
  items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_DEVTYPE, testdev::kRow).Text(PVR_ATTR_LIBRARY, "LIB1");
  items.Int(PVR_ATTR_FORMAT, 0x40).Int(PVR_ATTR_MOUNTLIMIT, 3);
  void* desc = nullptr;
  // The first phase returns a descriptor but leaves the name unknown to look-ups. The last
  // argument of the end call decides: 1 makes the class active, 0 discards it.
  ASSERT_EQ(pvrDefineDevClass(11, "TAPES", items.data(), items.count(), &desc), 0);
  ASSERT_NE(desc, nullptr);
  EXPECT_EQ(pvrTestActiveDevClass("TAPES"), 0);  // not before the commit
  pvrEndDefineDevClass(11, desc, 1);
  EXPECT_EQ(pvrTestActiveDevClass("TAPES"), 11);
  auto* c = static_cast<pvrClassDesc*>(desc);
  EXPECT_EQ(c->devType, testdev::kRow);
  EXPECT_EQ(c->mountLimit, 3);
  EXPECT_EQ(c->mountWait, 60);  // the type's default
  EXPECT_EQ(c->format, static_cast<int32_t>(testdev::kFormat2));  // the older value converted
  EXPECT_STREQ(c->prefix, "ORVA");
  EXPECT_STREQ(c->library, "LIB1");
  EXPECT_STREQ(c->name, "TAPES");

  int32_t id = 0, type = 0, twoSided = -1;
  char library[31], prefix[9], server[65];
  EXPECT_EQ(pvrGetDevClassAttribs("TAPES", &id, &type, library, prefix, server, &twoSided), 0);
  EXPECT_EQ(id, 11);
  EXPECT_STREQ(library, "LIB1");
  // An unknown name gives 21, while pvrTestActiveDevClass answers such a name with 0 in place of
  // an id.
  EXPECT_EQ(pvrGetDevClassAttribs("NONE", &id, &type, nullptr, nullptr, nullptr, nullptr), 21);

  // The same attribute list serves a second define under another id and name; ended with 0, it
  // never becomes visible.
  void* other = nullptr;
  ASSERT_EQ(pvrDefineDevClass(12, "GONE", items.data(), items.count(), &other), 0);
  pvrEndDefineDevClass(12, other, 0);
  EXPECT_EQ(pvrTestActiveDevClass("GONE"), 0);

  // The device type is required in a define: a list with just a library is refused in the first
  // phase, so there is no end call to make.
  Items noType;
  noType.Int(PVR_ATTR_NONE, 0).Text(PVR_ATTR_LIBRARY, "LIB1");
  EXPECT_EQ(pvrDefineDevClass(13, "X", noType.data(), noType.count(), &other), 21);
}

TEST_F(DevClass, UpdateCommittedAndAborted) {
  ASSERT_NE(DefineTest(21, "C21", "LIB1", 2), nullptr);
  Items items;
  items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_MOUNTLIMIT, 7).Int(PVR_ATTR_MOUNTRETENTION, 5);
  void* record = nullptr;
  ASSERT_EQ(pvrUpdateDevClass(21, items.data(), items.count(), &record), 0);
  // An aborted update must leave the limit at 2; the same list committed below turns it into 7.
  // Each update call yields its own record, which is handed to one end call.
  pvrEndUpdateDevClass(21, record, 0);
  int32_t limit = 0;
  EXPECT_EQ(pvrGetMountLimit(21, &limit, nullptr), 0);
  EXPECT_EQ(limit, 2);
  ASSERT_EQ(pvrUpdateDevClass(21, items.data(), items.count(), &record), 0);
  pvrEndUpdateDevClass(21, record, 1);
  EXPECT_EQ(pvrGetMountLimit(21, &limit, nullptr), 0);
  EXPECT_EQ(limit, 7);
  {
    // The descriptor is read under the lock, and the block ends before the next layer calls so
    // that they do not run with it held.
    pvr::VarsLock lock;
    EXPECT_EQ(FindDevClass(21)->mountRetention, 5);
    EXPECT_STREQ(FindDevClass(21)->library, "LIB1");  // not given: kept
  }
  EXPECT_EQ(pvrUpdateDevClass(99, items.data(), items.count(), &record), 21);
  EXPECT_EQ(pvrGetMountLimit(99, &limit, nullptr), 21);
}

TEST_F(DevClass, DeleteCommitted) {
  ASSERT_NE(DefineTest(31, "C31", "LIB1", 2), nullptr);
  ASSERT_NE(DefineTest(32, "C32", "LIB1", 2), nullptr);
  // Classes 31 and 32 share LIB1 and so form one ring. Deleting 31 must unlink it, leaving 32
  // pointing at itself, which is how a ring of one looks.
  pvrCommitDeleteDevClass(31);
  EXPECT_EQ(pvrTestActiveDevClass("C31"), 0);
  EXPECT_EQ(pvrTestActiveDevClass("C32"), 32);
  pvr::VarsLock lock;
  pvrClassDesc* c = FindDevClass(32);
  EXPECT_EQ(c->compatNext, c);  // the ring lost its other member
}

TEST_F(DevClass, DeleteWaitsForTheMountPoints) {
  ASSERT_NE(DefineTest(33, "C33", "LIB1", 2), nullptr);
  pvrMountDesc* mp = nullptr;
  // The mount point in use is what holds the delete back; the delete therefore needs a thread of
  // its own, or this test would block itself.
  ASSERT_EQ(pvrAcquireMountPoint(33, 1, MPUSE_BITFILE, &mp, nullptr), 0);
  std::atomic<bool> deleted{false};
  std::thread deleter([&] {
    pvrCommitDeleteDevClass(33);
    deleted = true;
  });
  // Polls for 200 milliseconds to see that the delete has not finished. The release that follows
  // is what lets it go on.
  EXPECT_FALSE(outtest::PollUntil([&] { return deleted.load(); }, 200));
  pvrReleaseMountPoint(33, mp);
  // EXPECT rather than ASSERT: returning before the join would destroy a joinable thread, which
  // terminates the process.
  EXPECT_TRUE(outtest::PollUntil([&] { return deleted.load(); }));
  deleter.join();
  EXPECT_EQ(pvrTestActiveDevClass("C33"), 0);
}

TEST_F(DevClass, RingsOfCompatibleClasses) {
  // Sharing needs both a matching library and compatible types: 41 and 42 meet in LIBA, and
  // OPTICAL and WORM meet in LIBO, but FILE and NAS stay apart although both name LIBN.
  pvrClassDesc* t1 = DefineTest(41, "T1", "LIBA", 2);
  pvrClassDesc* t2 = DefineTest(42, "T2", "LIBA", 2);
  pvrClassDesc* t3 = DefineTest(43, "T3", "LIBB", 2);
  pvrClassDesc* opt = DefineType(44, "OPT", DEVTYPE_OPTICAL, "LIBO");
  pvrClassDesc* worm = DefineType(45, "WRM", DEVTYPE_WORM, "LIBO");
  pvrClassDesc* file = DefineType(46, "FIL", DEVTYPE_FILE, "LIBN");
  pvrClassDesc* nas = DefineType(47, "NS", DEVTYPE_NAS, "LIBN");
  pvrClassDesc* alone = DefineType(48, "NOLIB", DEVTYPE_FILE, "");
  // Ring reads through its argument at once, so a failed define has to stop the test here.
  ASSERT_TRUE(t1 && t2 && t3 && opt && worm && file && nas && alone);
  EXPECT_EQ(Ring(t1), (std::vector<int32_t>{41, 42}));
  EXPECT_EQ(Ring(t3), (std::vector<int32_t>{43}));
  EXPECT_EQ(Ring(opt), (std::vector<int32_t>{44, 45}));
  EXPECT_EQ(Ring(file), (std::vector<int32_t>{46}));
  EXPECT_EQ(Ring(nas), (std::vector<int32_t>{47}));
  EXPECT_EQ(Ring(alone), (std::vector<int32_t>{48}));

  // An update into another library moves the class into that ring.
  Items items;
  // The update names only the library; the type is kept, and that is why 42 still fits the ring of
  // 43.
  items.Int(PVR_ATTR_NONE, 0).Text(PVR_ATTR_LIBRARY, "LIBB");
  void* record = nullptr;
  ASSERT_EQ(pvrUpdateDevClass(42, items.data(), items.count(), &record), 0);
  pvrEndUpdateDevClass(42, record, 1);
  EXPECT_EQ(Ring(t1), (std::vector<int32_t>{41}));
  // Ring starts at 43 but sorts the ids, so the result does not show the order of the links.
  EXPECT_EQ(Ring(t3), (std::vector<int32_t>{42, 43}));
  // And back, alone into the first compatible class's ring.
  Items back;
  back.Int(PVR_ATTR_NONE, 0).Text(PVR_ATTR_LIBRARY, "LIBA");
  ASSERT_EQ(pvrUpdateDevClass(42, back.data(), back.count(), &record), 0);
  pvrEndUpdateDevClass(42, record, 1);
  EXPECT_EQ(Ring(t1), (std::vector<int32_t>{41, 42}));
  EXPECT_EQ(Ring(t3), (std::vector<int32_t>{43}));
}

TEST_F(DevClass, NameTests) {
  ASSERT_NE(DefineType(51, "OPT", DEVTYPE_OPTICAL, "LIBO"), nullptr);
  ASSERT_NE(DefineType(52, "WRM", DEVTYPE_WORM, "LIBO"), nullptr);
  ASSERT_NE(DefineType(53, "NS", DEVTYPE_NAS, "LIBN"), nullptr);
  EXPECT_EQ(pvrTestNasDevType("NS"), 1);
  EXPECT_EQ(pvrTestNasDevType("OPT"), 0);
  EXPECT_EQ(pvrTestNasDevType("NONE"), 0);
  // WORM is the exception that answers 0; an unknown name answers 1 like any reclaimable class, so
  // this call cannot tell whether a class exists.
  EXPECT_EQ(pvrTestDevClassReclaim("WRM"), 0);
  EXPECT_EQ(pvrTestDevClassReclaim("OPT"), 1);
  EXPECT_EQ(pvrTestDevClassReclaim("NONE"), 1);
  EXPECT_EQ(pvrIsOpticalWormDevClass("OPT"), 1);
  EXPECT_EQ(pvrIsOpticalWormDevClass("NS"), 0);
  // Starting from -1 shows that the call really stores its answer, even for a null name.
  int yes = -1;
  EXPECT_EQ(pvrSERVERClassDefined(nullptr, &yes), 0);
  EXPECT_EQ(yes, 0);
  int isServer = -1;
  EXPECT_EQ(pvrGetServerName(nullptr, 0, &isServer, nullptr), 0);
  EXPECT_EQ(isServer, 0);
  EXPECT_EQ(pvrGetServerName("NONE", 5, &isServer, nullptr), 30);
  EXPECT_EQ(pvrClassSupportsInputScratch(51, &yes), 0);
  EXPECT_EQ(yes, 0);
  // No class has id 59, so this look-up by id fails with 21 instead of answering no.
  EXPECT_EQ(pvrClassSupportsInputScratch(59, &yes), 21);
  int32_t ids[1];
  (void)ids;
  int count = 0;
  int32_t* list = nullptr;
  // The call allocates the id list and the caller frees it with PK_FREE. Both LIBO classes are
  // counted; the NAS class in LIBN is not.
  EXPECT_EQ(pvrGetLibraryDevClasses("LIBO", &count, &list), 0);
  EXPECT_EQ(count, 2);
  PK_FREE(list);
}

TEST_F(DevClass, LibraryOfTwentyFiveClassesGrowsTheArray) {
  // Ids run from 100 to 124, so after sorting the first and last prove that both ends of the grown
  // array survived.
  for (int i = 0; i < 25; ++i) ASSERT_NE(DefineTest(100 + i, "M" + std::to_string(i), "BIG", 1), nullptr);
  int count = 0;
  int32_t* list = nullptr;
  ASSERT_EQ(pvrGetLibraryDevClasses("BIG", &count, &list), 0);
  ASSERT_EQ(count, 25);
  std::vector<int32_t> ids(list, list + count);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids.front(), 100);
  EXPECT_EQ(ids.back(), 124);
  PK_FREE(list);
}

// The drive count of a library that is not SHARED: its failure is the
// library layer's code, never a limit of 0 with 0.
TEST_F(DevClass, MountLimitOfDrivesAsksTheLibraryLayer) {
  ASSERT_NE(DefineTest(61, "D61", "LIBD", PVR_MOUNTLIMIT_DRIVES), nullptr);
  // Static, so that the lambdas below can read it without a capture; a capturing lambda would not
  // convert to a plain function pointer.
  static int answer;
  // Starts from the current vector and replaces two entries, leaving the other library calls as
  // they were.
  pvr::LibraryVector v = pvr::Library();
  v.libraryType = [](const char*, int* type) {
    *type = MMS_LIBTYPE_SCSI;
    return 0;
  };
  // The count is stored even when the call fails, so the caller has to go by the return code: 0
  // gives a limit of 3, 145 is passed on unchanged.
  v.availableDrives = [](const char*, int, int* count, const PvrRemoteSource*) {
    *count = 3;
    return answer;
  };
  pvr::SetLibraryVectorForTest(&v);
  int32_t limit = -1;
  answer = 0;
  EXPECT_EQ(pvrGetMountLimit(61, &limit, nullptr), 0);
  EXPECT_EQ(limit, 3);
  answer = 145;
  EXPECT_EQ(pvrGetMountLimit(61, &limit, nullptr), 145);
  // Without a library found (the agent's SHARED libraries are not checked
  // either) the limit stays DRIVES.
  pvr::SetLibraryVectorForTest(nullptr);
  EXPECT_EQ(pvrGetMountLimit(61, &limit, nullptr), 0);
  EXPECT_EQ(limit, PVR_MOUNTLIMIT_DRIVES);
}

TEST_F(DevClass, AttributesOfTheOtherByteOrder) {
  Items items;
  items.Int(PVR_ATTR_NONE, 0).Int(PVR_ATTR_MOUNTLIMIT, 0x01020304).Text(PVR_ATTR_LIBRARY, "LIB1");
  HiLo64 capacity{0x11223344, 0x55667788};
  DevClassAttrib* list = items.data();
  // Items has no setter for eight-byte values, so the fourth entry is filled by hand. Its value
  // place already exists, but count() still says 3, hence the literal 4 in the calls.
  list[3].index = PVR_ATTR_ESTCAPACITY;
  list[3].length = 8;
  std::memcpy(list[3].value, &capacity, 8);
  ASSERT_EQ(pvrConvDevClassAttribs(list, 4), 0);
  int32_t limit;
  std::memcpy(&limit, list[1].value, 4);
  // Conversion works in place: the integer 0x01020304 becomes 0x04030201, while the text keeps its
  // byte order.
  EXPECT_EQ(limit, 0x04030201);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(list[2].value), 4), "LIB1");
  HiLo64 swapped;
  std::memcpy(&swapped, list[3].value, 8);
  // Bytes are reversed within each half: 0x55667788 is read from lo as 0x88776655, and 0x11223344
  // from hi as 0x44332211.
  EXPECT_EQ(swapped.lo, 0x88776655u);
  EXPECT_EQ(swapped.hi, 0x44332211u);
  // A capacity must be eight bytes long; with length 4 the list is refused with 21.
  list[3].length = 4;
  EXPECT_EQ(pvrConvDevClassAttribs(list, 4), 21);
  list[3].index = 17;
  EXPECT_EQ(pvrConvDevClassAttribs(list, 4), 21);
}

}  // namespace
