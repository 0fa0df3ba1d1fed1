// The library operations of a 661X library against the simulated library
// manager: every function code and parameter block byte for byte, the
// sense rules of one operation (retries, busy waits, the mount's demount
// and second try), the completion waits, and the activity gate.
#include <atomic>

#include "tests/library/flag_lib_support.h"

namespace flagtest {
namespace {

using dbtest::ConsoleDuring;

// The block starts as zeros, so a comparison with a recorded request also proves that every byte
// not set by the test was sent as zero.
std::vector<uint8_t> Block(int size) { return std::vector<uint8_t>(static_cast<size_t>(size), 0); }
// Numbers are stored in the byte order of the machine and not in a fixed one. The caller must make
// sure that the field fits, because nothing here checks the offset against the block size.
void Host32(std::vector<uint8_t>& b, int at, int32_t v) { std::memcpy(b.data() + at, &v, 4); }
void Host16(std::vector<uint8_t>& b, int at, uint16_t v) { std::memcpy(b.data() + at, &v, 2); }
// The field is eight characters, padded with blanks and without a terminator: "VOL001" is followed
// by two blanks, and an empty name gives eight blanks. A name longer than eight would run into the
// next field.
void Name8(std::vector<uint8_t>& b, int at, const char* name) {
  std::memset(b.data() + at, ' ', 8);
  std::memcpy(b.data() + at, name, std::strlen(name));
}

class FlagOps : public FlagLibFixture {};

// The test is one sequence and its steps depend on each other: volumes mounted or moved early on
// are what the later queries report. ClearRequests separates the steps so that the positions in
// the records start again at 0.
TEST_F(FlagOps, FunctionCodesAndBlocksAreByteExact) {
  sim->AddVolume("VOL001", kPrivate, 0x20);
  sim->AddVolume("VOLUME00", kScratch);  // the library knows names of 8 characters at most
  // Mount by name, then its completion query.
  ASSERT_EQ(LibMount(drives[0], "VOL001", kPrivate), 0);
  {
    // In the mount block the device number is at 8, the category the volume comes from at 18 and
    // the name at 20.
    auto mount = Block(76);
    Host32(mount, 8, kDev0);
    Host16(mount, 18, kPrivate);
    Name8(mount, 20, "VOL001");
    ASSERT_EQ(RecordsOf(Sim661xLibrary::kMount).size(), 1u);
    EXPECT_EQ(RecordsOf(Sim661xLibrary::kMount)[0], mount);
    auto completion = Block(88);
    Host32(completion, 8, kDev0);
    Host32(completion, 12, 0x100);  // the simulator's first request identifier
    ASSERT_EQ(RecordsOf(Sim661xLibrary::kCompletion).size(), 1u);
    EXPECT_EQ(RecordsOf(Sim661xLibrary::kCompletion)[0], completion);
    EXPECT_EQ(drives[0]->state, MMS_DRIVE_LOADED);
    EXPECT_STREQ(drives[0]->ownerVolume, "VOL001");
  }
  // A mount from a category: blanks for the name.
  sim->ClearRequests();
  ASSERT_EQ(LibMount(drives[1], nullptr, kScratch), 0);
  {
    auto mount = Block(76);
    Host32(mount, 8, kDev1);
    // With a blank name this category alone decides what is mounted. Only VOLUME00 is scratch at
    // this point, so it is the cartridge that goes into the second drive.
    Host16(mount, 18, kScratch);
    Name8(mount, 20, "");
    EXPECT_EQ(RecordsOf(Sim661xLibrary::kMount).at(0), mount);
  }
  // Category changes: no-wait 1 for the library's categories, 0 and a
  // completion wait for an ejection; names cut to 8 characters.
  sim->ClearRequests();
  // The name is cut to "VOLUME00", which is the volume the library holds. This moves the volume
  // mounted in the second drive to the private category, and the device query further down relies
  // on that.
  ASSERT_EQ(LibSetVolCat(lib, "VOLUME0009", 0, kPrivate), 0);
  EXPECT_EQ(sim->Count(Sim661xLibrary::kCompletion), 0);
  ASSERT_EQ(LibSetVolCat(lib, "VOL001", kPrivate, FLAG_CAT_EJECT), 0);
  {
    auto keep = Block(80);
    Host32(keep, 12, 1);
    Host16(keep, 16, kPrivate);
    Name8(keep, 20, "VOLUME00");
    // The word at 12 stays 0 for an ejection, which asks the library to report completion, and the
    // source category is filled in. The change before it has 1 there and a source of 0.
    auto eject = Block(80);
    Host16(eject, 16, FLAG_CAT_EJECT);
    Host16(eject, 18, kPrivate);
    Name8(eject, 20, "VOL001");
    auto records = RecordsOf(Sim661xLibrary::kSetVolCat);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], keep);
    EXPECT_EQ(records[1], eject);
    ASSERT_EQ(sim->Count(Sim661xLibrary::kCompletion), 1);
    auto completion = RecordsOf(Sim661xLibrary::kCompletion)[0];
    int32_t device = -1;
    std::memcpy(&device, completion.data() + 8, 4);
    // A category change belongs to no drive, so its completion is asked for under device 0. The
    // start value -1 makes sure that the 0 was really read from the record.
    EXPECT_EQ(device, 0);
    EXPECT_FALSE(sim->Has("VOL001"));
  }
  // The device category.
  sim->ClearRequests();
  ASSERT_EQ(LibSetDevCat(drives[0], 777), 0);
  {
    auto b = Block(64);
    Host32(b, 8, kDev0);
    Host32(b, 12, 128);
    Host16(b, 16, 777);
    EXPECT_EQ(RecordsOf(Sim661xLibrary::kSetDevCat).at(0), b);
    EXPECT_EQ(sim->DeviceCategory(kDev0), 777);
  }
  // The four queries and what their replies give.
  sim->ClearRequests();
  // The type byte 0x10 given to the simulator must come back from the query translated to the 6720
  // device type.
  sim->AddVolume("VOL002", kScratch, 0x10);
  uint16_t category = 0;
  int type = 0;
  ASSERT_EQ(LibQueryVolData(lib, "VOL002", &category, &type), 0);
  EXPECT_EQ(category, kScratch);
  EXPECT_EQ(type, FLAG_DEVTYPE_6720);
  ASSERT_EQ(TestLibReady(lib), 0);
  // Seven bytes hold a six-character name and its terminator. The question mark lets a query that
  // writes nothing be noticed.
  char volume[7] = "?";
  uint8_t status = 0;
  ASSERT_EQ(LibQueryDevData(drives[1], volume, &status, &category), 0);
  EXPECT_STREQ(volume, "VOLUME");  // the library's six characters
  EXPECT_EQ(status, 0x40);
  EXPECT_EQ(category, kPrivate);
  FlagInvList list{};
  ASSERT_EQ(BuildCatInv(lib, kScratch, 0, &list), 0);
  // The list is filled by BuildCatInv and has to be released by its caller, even though only the
  // request it caused is of interest here.
  DestroyInvList(&list);
  {
    // All four queries share one block of 1116 bytes and are told apart by the code at offset 16:
    // 1 for a volume, 2 for the library, 6 for a device and 5 for the volumes of a category. The
    // records are in the order of the calls above.
    auto records = RecordsOf(Sim661xLibrary::kQuery);
    ASSERT_EQ(records.size(), 4u);
    auto vol = Block(1116);
    Host32(vol, 16, 1);
    Name8(vol, 32, "VOL002");
    auto libData = Block(1116);
    Host32(libData, 16, 2);
    auto dev = Block(1116);
    Host32(dev, 8, kDev1);
    Host32(dev, 16, 6);
    auto inv = Block(1116);
    Host32(inv, 16, 5);
    Host16(inv, 20, kScratch);
    EXPECT_EQ(records[0], vol);
    EXPECT_EQ(records[1], libData);
    EXPECT_EQ(records[2], dev);
    EXPECT_EQ(records[3], inv);
  }
}

// The fourth sense byte selects the rule for a failed request, and the function decides along with
// it: 0x68 means one more try for a mount or a category change, but none for a demount.
TEST_F(FlagOps, SenseOutcomes) {
  struct Case {
    const char* name;
    uint32_t function;
    // Rows with fewer than four bytes have no usable code and count as no sense, which allows one
    // repeat. For a demount with 0x68 the bytes '#' and 3 or 4 at positions 7 and 8 mean that the
    // drive is already empty, so the operation counts as done, while 5 is a failure.
    std::vector<uint8_t> sense;
    // This can be more than the requests that will be sent. In "other sense, twice" three failures
    // are prepared, but the operation stops with 153 after its second request.
    int failures;       // times the request fails
    int wait;
    int rc;
    int issued;         // requests of the function
    const char* message;
    const char* absent;  // a message that must not appear
    // Each repeat is preceded by a wait of 15 seconds. Three busy answers to a mount therefore
    // make four requests and at least 3 x 15000 = 45000 milliseconds.
    int64_t minMs;      // program time at least spent
  } cases[] = {
      {"command reject", Sim661xLibrary::kQuery, {0, 0, 0, 0x27}, 1, 0, 153, 1, "BQX8301E", nullptr, 0},
      {"mount refused", Sim661xLibrary::kMount, {0, 0, 0, 0x29}, 1, 1, 153, 1, "BQX8750E", "BQX8301E", 0},
      {"library operation", Sim661xLibrary::kSetVolCat, {0, 0, 0, 0x62}, 1, 1, 153, 1, "BQX8444E", nullptr, 0},
      {"volume busy", Sim661xLibrary::kSetVolCat, {0, 0, 0, 0x64}, 1, 1, 180, 1, nullptr, nullptr, 0},
      {"cannot mount", Sim661xLibrary::kMount, {0, 0, 0, 0x65}, 1, 1, 187, 1, "BQX8301E", nullptr, 0},
      {"cannot mount 0x75", Sim661xLibrary::kMount, {0, 0, 0, 0x75}, 1, 1, 187, 1, nullptr, nullptr, 0},
      {"not in library", Sim661xLibrary::kQuery, {0, 0, 0, 0x66}, 1, 0, 179, 1, "BQX8301E", nullptr, 0},
      {"no sense, once", Sim661xLibrary::kSetDevCat, {0, 0}, 1, 1, 0, 2, nullptr, nullptr, 15000},
      {"no sense, twice", Sim661xLibrary::kSetDevCat, {}, 2, 1, 153, 2, nullptr, nullptr, 15000},
      {"other sense, twice", Sim661xLibrary::kSetDevCat, {0, 0, 0, 0x99}, 3, 1, 153, 2, nullptr, nullptr, 15000},
      {"mount 0x68 once", Sim661xLibrary::kMount, {0, 0, 0, 0x68}, 1, 1, 0, 2, nullptr, nullptr, 15000},
      {"mount 0x68 twice", Sim661xLibrary::kMount, {0, 0, 0, 0x68}, 2, 1, 153, 2, "BQX8749E", nullptr, 15000},
      {"demount 0x68 drive empty", Sim661xLibrary::kDemount, {0, 0, 0, 0x68, 0, 0, 0, '#', 3}, 1, 1, 0, 1, nullptr,
       "BQX8749E", 0},
      {"demount 0x68 drive empty 4", Sim661xLibrary::kDemount, {0, 0, 0, 0x68, 0, 0, 0, '#', 4}, 1, 1, 0, 1, nullptr,
       nullptr, 0},
      {"demount 0x68 otherwise", Sim661xLibrary::kDemount, {0, 0, 0, 0x68, 0, 0, 0, '#', 5}, 1, 1, 153, 1,
       "BQX8749E", nullptr, 0},
      {"category change 0x68 once", Sim661xLibrary::kSetVolCat, {0, 0, 0, 0x68}, 1, 1, 0, 2, nullptr, nullptr, 15000},
      {"category change 0x68 always", Sim661xLibrary::kSetVolCat, {0, 0, 0, 0x68}, 10, 1, 153, 2, nullptr, nullptr,
       15000},
      {"busy during mount", Sim661xLibrary::kMount, {0, 0, 0, 0x69}, 3, 1, 0, 4, "BQX8446W", nullptr, 45000},
      {"busy 0x73 during mount", Sim661xLibrary::kMount, {0, 0, 0, 0x73}, 1, 1, 0, 2, "BQX8446W", nullptr, 15000},
      {"busy 0x81 during mount", Sim661xLibrary::kMount, {0, 0, 0, 0x81}, 1, 1, 0, 2, "BQX8446W", nullptr, 15000},
      {"busy 0x85 during mount", Sim661xLibrary::kMount, {0, 0, 0, 0x85}, 1, 1, 0, 2, "BQX8446W", nullptr, 15000},
      {"busy during query", Sim661xLibrary::kQuery, {0, 0, 0, 0x69}, 1, 0, 153, 1, nullptr, "BQX8446W", 0},
      {"busy 0x73 during query", Sim661xLibrary::kQuery, {0, 0, 0, 0x73}, 1, 0, 153, 1, nullptr, "BQX8446W", 0},
      {"busy 0x81 during query", Sim661xLibrary::kQuery, {0, 0, 0, 0x81}, 1, 0, 153, 1, nullptr, "BQX8446W", 0},
      {"busy 0x85 during query", Sim661xLibrary::kQuery, {0, 0, 0, 0x85}, 1, 0, 153, 1, nullptr, "BQX8446W", 0},
  };
  sim->AddVolume("VOL001", kPrivate);
  // One control point serves all cases, and it has to be given back with MmsReleaseAuto after the
  // loop.
  MmsAutoDesc* cp = ControlPoint();
  ASSERT_NE(cp, nullptr);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim->ClearRequests();
    sim->Fail({k.function, k.failures, k.sense, 1, 0});
    std::vector<uint8_t> block;
    // The block is well formed for its function, so the only failures are those prepared above and
    // the return code can be traced to the sense bytes.
    switch (k.function) {
      case Sim661xLibrary::kMount:
      case Sim661xLibrary::kDemount:
        block = Block(76);
        Host32(block, 8, kDev0);
        Name8(block, 20, k.function == Sim661xLibrary::kMount ? "VOL001" : "");
        break;
      case Sim661xLibrary::kSetVolCat:
        block = Block(80);
        Host32(block, 12, 1);
        Host16(block, 16, kPrivate);
        Name8(block, 20, "VOL001");
        break;
      case Sim661xLibrary::kSetDevCat:
        block = Block(64);
        Host32(block, 8, kDev0);
        Host32(block, 12, 128);
        break;
      default:
        block = Block(1116);
        Host32(block, 16, 1);
        Name8(block, 32, "VOL001");
        break;
    }
    const int64_t start = zoztest::ClockMs();
    int rc = -1;
    std::string console = ConsoleDuring([&] {
      // The busy codes show the effect of the wait argument: in the mount rows, which pass 1, the
      // request is repeated until it succeeds, and in the query rows, which pass 0, it ends at
      // once with 153.
      rc = ExecuteLibOp(cp, k.function, block.data(), static_cast<int>(block.size()), k.wait, 0);
    });
    EXPECT_EQ(rc, k.rc);
    EXPECT_EQ(sim->Count(k.function), k.issued);
    EXPECT_GE(zoztest::ClockMs() - start, k.minMs);
    if (k.message != nullptr) {
      EXPECT_NE(console.find(k.message), std::string::npos) << console;
    }
    if (k.absent != nullptr) {
      EXPECT_EQ(console.find(k.absent), std::string::npos) << console;
    }
    // The function is tested first. The rows with empty sense belong to another function, so the
    // fourth byte is never read from a vector that has none.
    if (k.function == Sim661xLibrary::kMount && k.sense[3] == 0x68) {
      // One demount of the drive between the two tries.
      auto demounts = RecordsOf(Sim661xLibrary::kDemount);
      ASSERT_EQ(demounts.size(), 1u);
      auto expected = Block(76);
      Host32(expected, 8, kDev0);
      Name8(expected, 20, "");
      EXPECT_EQ(demounts[0], expected);
    }
    // A busy library gives message 8446 once.
    size_t first = console.find("BQX8446W");
    if (first != std::string::npos) {
      EXPECT_EQ(console.find("BQX8446W", first + 1), std::string::npos);
    }
    // Failures that were prepared but not used up, such as eight of the ten in "category change
    // 0x68 always", would otherwise strike the next case.
    sim->ClearFaults();
  }
  MmsReleaseAuto(cp, CloseControlPoint);
}

// A mount that the library accepts is not finished yet. The completion is asked for again while
// the answer is "in progress", and only then does the completion code decide the result.
TEST_F(FlagOps, CompletionWaits) {
  struct Case {
    const char* name;
    int progress;       // "in progress" answers first
    // State 3 is the one that means the operation is still running. Any other value, 5 in the last
    // row, ends the wait at the first answer with 195.
    uint8_t state;      // their progress state
    // The code is signed, so -1 is a plain failure like 7. The codes 0, 1 and 2 count as success,
    // 3 gives 197, and 10 and 12 give 187.
    int8_t result;      // the operation's completion code
    int rc;
    const char* message;
  } cases[] = {
      {"done at once", 0, 3, 0, 0, nullptr},
      {"in progress twice", 2, 3, 1, 0, nullptr},
      {"done with 2", 0, 3, 2, 0, nullptr},
      {"cancelled", 0, 3, 3, 197, nullptr},
      {"cannot mount 10", 0, 3, 10, 187, nullptr},
      {"cannot mount 12", 1, 3, 12, 187, nullptr},
      {"failed", 0, 3, 7, 153, nullptr},
      {"failed negative", 0, 3, -1, 153, nullptr},
      {"unknown progress state", 1, 5, 0, 195, "BQX8824E"},
  };
  sim->AddVolume("VOL001", kPrivate);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    sim->ClearRequests();
    sim->Progress(k.progress, k.state);
    sim->CompletionResult(k.result);
    const int64_t start = zoztest::ClockMs();
    int rc = -1;
    std::string console = ConsoleDuring([&] { rc = LibMount(drives[0], "VOL001", kPrivate); });
    EXPECT_EQ(rc, k.rc);
    // One query is needed for each "in progress" answer and one more for the result. Two such
    // answers give three queries and at least 30 seconds of waiting.
    const int queries = k.state == 3 ? k.progress + 1 : 1;
    EXPECT_EQ(sim->Count(Sim661xLibrary::kCompletion), queries);
    if (k.state == 3) {
      EXPECT_GE(zoztest::ClockMs() - start, 15000 * k.progress);
    }
    if (k.message != nullptr) {
      EXPECT_NE(console.find(k.message), std::string::npos) << console;
    }
    // This compares two truth values: the drive must be loaded after a success and must not be
    // loaded after any failure.
    EXPECT_EQ(drives[0]->state == MMS_DRIVE_LOADED, rc == 0);
    // Without this the loaded state left by a success would still be there in the next case and
    // make a failed mount look loaded.
    drives[0]->state = MMS_DRIVE_EMPTY;
  }
  sim->CompletionResult(0);
}

// The state is a set of bits. 0x0080 and 0x0200 each make the library unready, while 0x8000 and
// 0x0800 are harmless alone and refused only together, as 0x8800.
TEST_F(FlagOps, LibraryStateAndControlDevices) {
  struct Case {
    uint16_t state;
    int rc;
  } cases[] = {{0x0000, 0}, {0x0080, 153}, {0x0200, 153}, {0x8000, 0}, {0x0800, 0}, {0x8800, 153}, {0x4001, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.state);
    sim->LibraryState(k.state);
    int rc = -1;
    std::string console = ConsoleDuring([&] { rc = TestLibReady(lib); });
    EXPECT_EQ(rc, k.rc);
    EXPECT_EQ(console.find("BQX8305E") != std::string::npos, k.rc != 0) << console;
  }
  sim->LibraryState(0);
  EXPECT_EQ(ValidateDevices(lib, nullptr), 0);
  // A control point the daemon refuses.
  MmsAutoDesc other = *lib->autoHead;
  // Only the local copy gets the bad name, so the library's own list of control points stays as it
  // was. Clearing next limits the check to this one entry.
  std::snprintf(other.dev, sizeof other.dev, "%s", "NOSUCH");
  other.next = nullptr;
  EXPECT_EQ(ValidateDevices(lib, &other), 153);
}

TEST_F(FlagOps, DeviceTypesAndSenseText) {
  EXPECT_EQ(TranslateDevType(0x00), FLAG_DEVTYPE_CARTRIDGE);
  EXPECT_EQ(TranslateDevType(0x10), FLAG_DEVTYPE_6720);
  EXPECT_EQ(TranslateDevType(0x20), FLAG_DEVTYPE_6742);
  EXPECT_EQ(TranslateDevType(0x3F), FLAG_DEVTYPE_UNKNOWN);
  const uint8_t sense[] = {0x01, 0xAB, 0x00, 0x68, 0x7F};
  char text[12];
  // Five bytes are offered, but the buffer holds 12 characters. Four bytes written as
  // "01.AB.00.68" take 11 and the terminator the last, so the fifth byte is dropped.
  BuildSenseString(sense, 5, text, sizeof text);
  EXPECT_STREQ(text, "01.AB.00.68");
  BuildSenseString(sense, 1, text, sizeof text);
  EXPECT_STREQ(text, "01");
  char small[6];
  // The text is cut between bytes and never inside one: "01.AB" and its terminator fill the six
  // characters, and no dangling dot is left.
  BuildSenseString(sense, 4, small, sizeof small);
  EXPECT_STREQ(small, "01.AB");
}

TEST_F(FlagOps, DeviceNumberIsFoundOnceAndTheDriveGetsTheScratchCategory) {
  // The cartridge driver cannot tell the number here: 174 from the query.
  DrivePart(drives[1])->deviceNumber = -1;
  char volume[7];
  EXPECT_EQ(LibQueryDevData(drives[1], volume, nullptr, nullptr), 174);
  // Without a device number no block can be addressed to the drive, so the query must fail before
  // anything is sent to the library.
  EXPECT_EQ(sim->Count(Sim661xLibrary::kQuery), 0);
  int32_t number = 0, second = 0;
  EXPECT_EQ(FindDevNo(drives[1], &number, &second, -1), 154);
  // The driver tells the number: the drive is asked for once, gets the
  // library's scratch category, and is queried under that number.
  libtest::WithDrive("/sim/f1", [](libtest::DriveDoubleForTest& d) { d.deviceNumber = kDev1; });
  number = 0;
  EXPECT_EQ(FindDevNo(drives[1], &number, &second, -1), 0);
  EXPECT_EQ(number, kDev1);
  EXPECT_EQ(second, 0);  // the driver answers no probe
  sim->AddVolume("DEVN01", kPrivate);
  sim->AddDrive(kDev1, "DEVN01");
  sim->ClearRequests();
  // The number in the drive's part is still unset here. This one call finds it, stores it, sends
  // the scratch category for the drive and then makes the query that was asked for.
  ASSERT_EQ(LibQueryDevData(drives[1], volume, nullptr, nullptr), 0);
  EXPECT_STREQ(volume, "DEVN01");
  EXPECT_EQ(DrivePart(drives[1])->deviceNumber, kDev1);
  auto devcat = RecordsOf(Sim661xLibrary::kSetDevCat);
  ASSERT_EQ(devcat.size(), 1u);
  int32_t device = 0;
  uint16_t category = 0;
  std::memcpy(&device, devcat[0].data() + op::DEVCAT_DEVICE, 4);
  std::memcpy(&category, devcat[0].data() + op::DEVCAT_CATEGORY, 2);
  EXPECT_EQ(device, kDev1);
  EXPECT_EQ(category, kScratch);
  ASSERT_EQ(LibQueryDevData(drives[1], volume, nullptr, nullptr), 0);
  // The second query finds the number stored in the drive's part, so the count stays at the single
  // request from the first. Setting the category on every query would show as 2.
  EXPECT_EQ(sim->Count(Sim661xLibrary::kSetDevCat), 1);
}

// ---------------------------------------------------------------------------
// Activities
// ---------------------------------------------------------------------------

struct Started {
  // The value -1 means that BeginActivity has not returned yet. It is atomic because the started
  // thread writes it while the test reads it.
  std::atomic<int> rc{-1};
  // The thread must be joined before the structure goes out of scope, since destroying a joinable
  // std::thread ends the program.
  std::thread thread;
};

// The thread keeps the pointer s and writes the result through it, so the structure must stay in
// place until the join. A slot, if given, is where the waiter is published while it is queued.
void StartActivity(Started* s, int activity, FlagWaiter** slot = nullptr) {
  s->thread = std::thread([s, activity, slot] { s->rc = BeginActivity("LIB3", activity, slot); });
}

// The queue is walked under the mutex because other threads add and remove waiters. The caller
// must not hold the mutex already.
int Waiting(MmsLibDesc* lib) {
  MmsLockMutex();
  int n = 0;
  for (FlagWaiter* w = Config(lib)->waitHead; w != nullptr; w = w->next) ++n;
  MmsUnlockMutex();
  return n;
}

// The gate lets some activities run side by side, makes others wait, and lets no later arrival
// pass a waiting one, with DISMOUNT as the exception. Each activity that was begun has to be ended
// by the test, since BeginActivity only grants it.
TEST_F(FlagOps, ActivityGate) {
  lib->online = 1;
  // A DISMOUNT runs beside a running AUDIT.
  ASSERT_EQ(BeginActivity("LIB3", FLAG_ACT_AUDIT, nullptr), 0);
  EXPECT_EQ(BeginActivity("LIB3", FLAG_ACT_DISMOUNT, nullptr), 0);
  EndActivity("LIB3", FLAG_ACT_DISMOUNT);
  // A MOUNT waits while the AUDIT runs, and starts when it ends.
  Started mount;
  StartActivity(&mount, FLAG_ACT_MOUNT);
  // Waiting for the queue to show the entry makes the next check meaningful. Reading -1 right
  // after the start could just mean that the thread had not run yet.
  ASSERT_TRUE(Eventually([&] { return Waiting(lib) == 1; }));
  EXPECT_EQ(mount.rc.load(), -1);
  EndActivity("LIB3", FLAG_ACT_AUDIT);
  mount.thread.join();
  EXPECT_EQ(mount.rc.load(), 0);
  // An AUDIT waits while a volume is mounted; a MOUNT and a CHECKOUT that
  // come later wait behind it (no overtaking), in queue order.
  MmsLockMutex();
  Config(lib)->mountedVolumes = 1;
  MmsUnlockMutex();
  // The activity ends, but the volume stays mounted according to the count set above. It is that
  // count which keeps the AUDIT waiting from here on.
  EndActivity("LIB3", FLAG_ACT_MOUNT);
  Started audit, mount2, checkout;
  StartActivity(&audit, FLAG_ACT_AUDIT);
  ASSERT_TRUE(Eventually([&] { return Waiting(lib) == 1; }));
  StartActivity(&checkout, FLAG_ACT_CHECKOUT);
  // Each waiter must be seen in the queue before the next one is started. Otherwise the threads
  // could arrive in any order and the queue order would be left to chance.
  ASSERT_TRUE(Eventually([&] { return Waiting(lib) == 2; }));
  StartActivity(&mount2, FLAG_ACT_MOUNT);
  ASSERT_TRUE(Eventually([&] { return Waiting(lib) == 3; }));
  // A DISMOUNT still runs at once.
  EXPECT_EQ(BeginActivity("LIB3", FLAG_ACT_DISMOUNT, nullptr), 0);
  // A DISMOUNT has to pass the queue because the waiting AUDIT needs the mounted volumes gone. If
  // it queued up too, neither could ever proceed. The count is lowered by hand here as a dismount
  // would do it, and ending the activity lets the AUDIT start.
  MmsLockMutex();
  Config(lib)->mountedVolumes = 0;
  MmsUnlockMutex();
  EndActivity("LIB3", FLAG_ACT_DISMOUNT);
  audit.thread.join();
  EXPECT_EQ(audit.rc.load(), 0);
  // Only the AUDIT has left the queue. The CHECKOUT and the MOUNT remain until it ends.
  EXPECT_EQ(Waiting(lib), 2);
  EndActivity("LIB3", FLAG_ACT_AUDIT);
  // Both threads are joined before either activity is ended, which shows that a CHECKOUT and a
  // MOUNT can run at the same time.
  checkout.thread.join();
  mount2.thread.join();
  EXPECT_EQ(checkout.rc.load(), 0);
  EXPECT_EQ(mount2.rc.load(), 0);
  EndActivity("LIB3", FLAG_ACT_CHECKOUT);
  EndActivity("LIB3", FLAG_ACT_MOUNT);
  MmsLockMutex();
  // Each begin in this test has a matching end, so a count other than 0 would point to an activity
  // that was counted twice or never taken off.
  for (int a = 0; a < FLAG_ACTIVITIES; ++a) EXPECT_EQ(Config(lib)->activityCount[a], 0) << a;
  EXPECT_EQ(lib->referenceCount, 0);
  MmsUnlockMutex();
}

TEST_F(FlagOps, WaitingAuditIsCancelledAndFailedInitialisationWakesEveryWaiter) {
  lib->online = 1;
  // This running MOUNT is there only to keep the AUDIT in the queue long enough to be cancelled.
  ASSERT_EQ(BeginActivity("LIB3", FLAG_ACT_MOUNT, nullptr), 0);
  MmsAuditReq request{};
  request.library = lib;
  Started audit;
  StartActivity(&audit, FLAG_ACT_AUDIT, &request.flagWait);
  // The slot is written by the other thread, so it is read under the mutex. Once it is set, the
  // waiter is known to be queued and can be cancelled.
  ASSERT_TRUE(Eventually([&] {
    MmsLockMutex();
    bool published = request.flagWait != nullptr;
    MmsUnlockMutex();
    return published;
  }));
  MmsLockMutex();
  // The call is made with the mutex held, so the waiter cannot be granted or removed between
  // reading the slot and cancelling it.
  CancelWaitingAudit(lib, request.flagWait);
  MmsUnlockMutex();
  audit.thread.join();
  EXPECT_EQ(audit.rc.load(), 196);
  // The waiter is gone once BeginActivity has returned, so the slot must no longer point to it. A
  // second cancellation would otherwise use a dead entry.
  EXPECT_EQ(request.flagWait, nullptr);
  EXPECT_EQ(Waiting(lib), 0);
  EndActivity("LIB3", FLAG_ACT_MOUNT);
  // A library whose initialisation fails (the daemon refuses the control
  // point): the first activity runs it, and it and every waiter get 173.
  lib->online = 0;
  daemon->Descriptor("ATL1", -1);
  int rc = -1;
  std::string console = ConsoleDuring([&] { rc = BeginActivity("LIB3", FLAG_ACT_MOUNT, nullptr); });
  EXPECT_EQ(rc, 173);
  EXPECT_NE(console.find("BQX8453E"), std::string::npos) << console;
  MmsLockMutex();
  EXPECT_EQ(lib->referenceCount, 0);
  // The initialisation is counted as an activity of its own. If its count stayed above 0 after the
  // failure, it would seem to be running still.
  EXPECT_EQ(Config(lib)->activityCount[FLAG_ACT_INIT], 0);
  MmsUnlockMutex();
  // Ending an activity of a library being deleted gives the mutex back.
  lib->changeState = MMS_LIB_BEING_DELETED;
  EndActivity("LIB3", FLAG_ACT_MOUNT);
  // This call needs the mutex again, so it would hang here if the EndActivity before it had kept
  // it. A new activity is refused with 242 while the library is being deleted.
  EXPECT_EQ(BeginActivity("LIB3", FLAG_ACT_MOUNT, nullptr), 242);
  lib->changeState = MMS_LIB_STABLE;
}

}  // namespace
}  // namespace flagtest
