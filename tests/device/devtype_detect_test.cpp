// Identification of a drive's device type through a scripted device on the
// platform device seam: FILE by name, the maker's candidates before the
// identity requests, busy answers retried, LTO requests tried as both LTO
// codes, missing read/write capabilities, and the descriptor closed.
#include <cerrno>
#include <map>

#include "device/ps_dev.h"
#include "tests/device/device_test_support.h"

namespace {

// Drives PvrGetModel with a device whose answers are scripted, and checks which device types it
// tries, in which order and with what result. Two sets of doubles work together: a handler on the
// device seam answers opens, closes and identity requests, and replaced GetModel services for
// three types decide whether the drive is recognised. Both read and update one global script,
// which SetUp resets and each table case then adjusts.
constexpr const char* kDevice = "/sim/detect0";

// The scripted drive: how often each identity request answers busy, and
// which device type's GetModel service recognises it with which masks.
struct Script {
  int opens = 0, closes = 0;
  std::map<unsigned long, int> busy;      // request -> busy answers left
  std::map<unsigned long, int> requests;  // request -> calls
  int recogniser = -1;                    // the row whose GetModel recognises the drive
  uint32_t readMask = 1, writeMask = 1;
  std::vector<int> tried;                 // rows whose GetModel was called
};
// Global because the GetModel services receive just a probe and the handler sets no context, so
// neither has another way to reach the script.
Script gScript;

PsDevHandler ScriptedDriveDoubleForTest() {
  PsDevHandler h{};
  h.open = [](void*, const char*, int, int) {
    ++gScript.opens;
    return 0;
  };
  h.close = [](void*, int) {
    ++gScript.closes;
    return 0;
  };
  // Counts the request before looking at the busy counter, so busy answers are included: one busy
  // answer followed by success makes two calls. A request missing from the map starts at 0 and
  // succeeds at once.
  h.ioctl = [](void*, int, unsigned long request, void*) {
    ++gScript.requests[request];
    if (gScript.busy[request] > 0) {
      --gScript.busy[request];
      errno = EBUSY;
      return -1;
    }
    return 0;
  };
  return h;
}

// One instance for each type: the services have the same signature, so the row number has to be
// part of the function itself to be recorded.
template <int Row>
int GetModelDoubleForTest(void* probe) {
  gScript.tried.push_back(Row);
  // 30 stands for a drive that is not recognised; the caller may then go on to its next candidate.
  if (gScript.recogniser != Row) return 30;
  auto* p = static_cast<PvrModelRecord*>(probe);
  p->readFormats = gScript.readMask;
  p->writeFormats = gScript.writeMask;
  p->model = 58;
  return 0;
}

class Detect : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(messages_.ok());
    pvrtest::LayerUp();
    gScript = Script{};
    handler_ = ScriptedDriveDoubleForTest();
    ASSERT_EQ(psDevSetHandlerForTest(kDevice, &handler_), 0);
    // The replacement rows are empty apart from GetModel.
    rows_[0].GetModel = GetModelDoubleForTest<DEVTYPE_LTO_NATIVE>;
    rows_[1].GetModel = GetModelDoubleForTest<DEVTYPE_LTO_OTHER>;
    rows_[2].GetModel = GetModelDoubleForTest<DEVTYPE_DLT>;
    // Installing a row returns the one it replaces. TearDown puts these back, since the table is
    // shared with every other test in the process.
    saved_[0] = PvrSetGenRowForTest(DEVTYPE_LTO_NATIVE, &rows_[0]);
    saved_[1] = PvrSetGenRowForTest(DEVTYPE_LTO_OTHER, &rows_[1]);
    saved_[2] = PvrSetGenRowForTest(DEVTYPE_DLT, &rows_[2]);
  }
  void TearDown() override {
    PvrSetGenRowForTest(DEVTYPE_LTO_NATIVE, saved_[0]);
    PvrSetGenRowForTest(DEVTYPE_LTO_OTHER, saved_[1]);
    PvrSetGenRowForTest(DEVTYPE_DLT, saved_[2]);
    psDevSetHandlerForTest(kDevice, nullptr);
  }
  struct Answer {
    int rc;
    int32_t devType;
    int32_t model;
  };
  // Descriptor -1 leaves opening the device to PvrGetModel. The type field goes both ways: the
  // requested type in, the found type out, unchanged if nothing is found.
  static Answer Ask(const char* device, int32_t requested) {
    PvrModelQuery q{};
    q.device = device;
    q.fd = -1;
    q.devType = requested;
    int rc = PvrGetModel(&q);
    return {rc, q.devType, q.model};
  }
  std::string Console() { return outtest::Unwrap(messages_.console()); }

  outtest::OutputService messages_{srcmsg::WithSourceMessages({8779, 8838, 9999})};
  PsDevHandler handler_{};
  PvrCallVectorGen rows_[3]{};
  const PvrCallVectorGen* saved_[3]{};
};

TEST_F(Detect, FileDrivesAreKnownByNameWithoutOpeningAnything) {
  for (const char* name : {"file", "FILE", "File"}) {
    Answer a = Ask(name, 0xFFFF);
    EXPECT_EQ(a.rc, 0) << name;
    EXPECT_EQ(a.devType, DEVTYPE_FILE) << name;
    EXPECT_EQ(a.model, 999) << name;
  }
  // A request for FILE does not make a file drive of any name: FILE1 is refused.
  EXPECT_EQ(Ask("FILE1", DEVTYPE_FILE).rc, 30);
  // FILE1 is a device to open, and none of that name exists.
  Answer other = Ask("FILE1", 0xFFFF);
  EXPECT_EQ(other.rc, 154);
  EXPECT_NE(Console().find("FILE1"), std::string::npos) << Console();
  EXPECT_EQ(Ask("", 0xFFFF).rc, 30);
  // Counts opens of the scripted device; the attempt on FILE1 goes to the system, as that name has
  // no handler.
  EXPECT_EQ(gScript.opens, 0);
}

TEST_F(Detect, CandidatesAndIdentityRequests) {
  struct Case {
    const char* name;
    int32_t requested;
    int recogniser;
    uint32_t writeMask;
    int iocinfoBusy;
    int rc;
    int32_t found;
    int identityCalls;  // IOCINFO requests issued
    std::vector<int> tried;
  };
  // Types 20, 22 and 9 are the native LTO, other LTO and DLT rows. With 0xFFFF, 20 is tried before
  // any identity request and the others after it. Four busy answers end the search with 30 before
  // 22 is tried. An LTO request stops after 20 and 22, even when the DLT row would recognise the
  // drive. A recognised drive with an empty write mask gives 46.
  const Case cases[] = {
      {"maker's drive found first", 0xFFFF, DEVTYPE_LTO_NATIVE, 1, 0, 0, DEVTYPE_LTO_NATIVE, 0, {20}},
      {"other drive after the identity requests", 0xFFFF, DEVTYPE_DLT, 1, 0, 0, DEVTYPE_DLT, 1, {20, 22, 9}},
      {"busy once, then answered", 0xFFFF, DEVTYPE_LTO_OTHER, 1, 1, 0, DEVTYPE_LTO_OTHER, 2, {20, 22}},
      {"busy four times", 0xFFFF, DEVTYPE_LTO_OTHER, 1, 4, 30, 0xFFFF, 4, {20}},
      {"LTO asked: tried as 20 and 22", DEVTYPE_LTO, DEVTYPE_LTO_OTHER, 1, 0, 0, DEVTYPE_LTO_OTHER, 1, {20, 22}},
      {"LTO asked, recognised by neither", DEVTYPE_LTO, DEVTYPE_DLT, 1, 0, 30, DEVTYPE_LTO, 1, {20, 22}},
      {"no write capabilities", 0xFFFF, DEVTYPE_LTO_NATIVE, 0, 0, 46, 0xFFFF, 0, {20}},
      {"a maker's type asked of another drive", DEVTYPE_6720, DEVTYPE_DLT, 1, 0, 46, DEVTYPE_6720, 0, {}},
  };
  for (const Case& c : cases) {
    gScript.busy.clear();
    gScript.requests.clear();
    gScript.tried.clear();
    gScript.recogniser = c.recogniser;
    gScript.writeMask = c.writeMask;
    gScript.busy[pvr::IOCINFO] = c.iocinfoBusy;
    // The open and close counts run on through the table, so each case compares against its own
    // starting values.
    const int opens = gScript.opens, closes = gScript.closes;
    Answer a = Ask(kDevice, c.requested);
    EXPECT_EQ(a.rc, c.rc) << c.name;
    EXPECT_EQ(a.devType, c.found) << c.name;
    EXPECT_EQ(gScript.requests[pvr::IOCINFO], c.identityCalls) << c.name;
    EXPECT_EQ(gScript.tried, c.tried) << c.name;
    EXPECT_EQ(gScript.opens, opens + 1) << c.name;
    EXPECT_EQ(gScript.closes, closes + 1) << c.name;  // opened here, closed on every exit
  }
  EXPECT_NE(Console().find(kDevice), std::string::npos) << Console();  // 8838 names the device
}

TEST_F(Detect, ADescriptorOfTheCallerStaysOpen) {
  gScript.recogniser = DEVTYPE_DLT;
  const int fd = psDevOpen(kDevice, 0);
  ASSERT_GE(fd, 3);
  PvrModelQuery q{};
  q.device = kDevice;
  q.fd = fd;
  q.devType = 0xFFFF;
  EXPECT_EQ(PvrGetModel(&q), 0);
  EXPECT_EQ(q.devType, DEVTYPE_DLT);
  // The single open is the test's own: given a descriptor, PvrGetModel neither opens the device
  // again nor closes it, and the caller remains its owner.
  EXPECT_EQ(gScript.opens, 1);
  EXPECT_EQ(gScript.closes, 0);
  EXPECT_EQ(psDevClose(fd), 0);
}

}  // namespace
