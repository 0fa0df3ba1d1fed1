// The output forms of device classes read from the catalogue of the storage
// services on a local database: the device configuration writer's class
// lines, and QUERY DEVCLASS in its three formats. The attribute rules and
// names are those of the device type of the tests.
#include <memory>
#include <string>

#include "contract/adm.h"
#include "device/pvr.h"
#include "devadmin/devadmin.h"
#include "kernel/tm.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "contract/sm.h"
#include "startup/adm_init_int.h"
#include "contract/admstart.h"
#include "storage/ss.h"
#include "tests/kernel/out_test_support.h"
#include "tests/storage/ss_local_fixture.h"
#include "tests/storage/ss_library_teardown.h"
#include "tests/support/process.h"
#include "tests/support/test_device_type.h"

namespace {

using namespace sstest;

class DevClassCatalogue : public StartedStorageFixture {
 protected:
  void SetUp() override {
    StartedStorageFixture::SetUp();
    if (HasFatalFailure()) return;
    if (admGetVars() == nullptr) {
      madeAdm_ = true;
      ASSERT_EQ(admInitPart1(0, DATE_NONE), 0);
    }
    device_ = std::make_unique<testdev::TestDeviceType>(dir_.path());
    device_->ServeAttributesFor(DEVTYPE_FILE, "FILE");
    int32_t tape = testdev::kRow, file = DEVTYPE_FILE, limit = 3;
    Define("TAPEC", {{PVR_ATTR_DEVTYPE, 4, Bytes(&tape)}, {PVR_ATTR_LIBRARY, 4, Text("LIB1")}});
    Define("FILEC", {{PVR_ATTR_DEVTYPE, 4, Bytes(&file)}, {PVR_ATTR_MOUNTLIMIT, 4, Bytes(&limit)}});
  }
  void TearDown() override {
    device_.reset();
    if (madeAdm_) adm::DropVarsForTest();
    StartedStorageFixture::TearDown();
  }
  unsigned char* Bytes(int32_t* v) { return reinterpret_cast<unsigned char*>(v); }
  unsigned char* Text(const char* t) {
    texts_.push_back(t);
    return reinterpret_cast<unsigned char*>(texts_.back().data());
  }
  void Define(const char* name, std::vector<DevClassAttrib> items) {
    int32_t id = 0;
    ASSERT_EQ(ssAssignClassId(&id), 0);
    InTransaction([&](tmTxnDesc* t) {
      ASSERT_EQ(ssDefineDevClass(t, "ADMIN", name, id, items.data(), static_cast<int>(items.size()), nullptr), 0);
    });
  }
  // QUERY DEVCLASS with `words` after the verb: its return code and output.
  int Query(const std::string& words, std::string* output) {
    std::string text = "QUERY DEVCLASS " + words;
    auto cmd = std::make_unique<admCmdDesc>();
    int32_t count = 0;
    admParseCommand(text.c_str(), static_cast<int32_t>(text.size()), cmd->tokenBuffer, cmd->tokens, cmd->values,
                    &count, ADM_TOKEN_BUFFER_SIZE);
    cmd->tokenCount = count;
    int positional = 0;
    while (positional < count && cmd->values[positional] == nullptr) ++positional;
    cmd->positionalCount = positional;
    cmd->firstKeyword = positional;
    std::snprintf(cmd->commandName, sizeof cmd->commandName, "QUERY DEVCLASS");
    cmd->outputStream = outtest::Open(0, 1);
    int rc = -1;
    InTransaction([&](tmTxnDesc* t) {
      cmd->transaction = t;
      rc = pvrQueryDevClass(cmd.get());
    });
    outFlush(cmd->outputStream, 0, 0);
    *output = outtest::ReadCommandOutput(cmd->outputStream);
    outCloseStream(cmd->outputStream);
    return rc;
  }

  zoztest::TempDir dir_;
  std::unique_ptr<testdev::TestDeviceType> device_;
  std::vector<std::string> texts_;
  bool madeAdm_ = false;
};

// The lines the device configuration writer takes for each class of the
// catalogue (the DISK class, without attributes, has none).
TEST_F(DevClassCatalogue, ALinePerClassOfTheCatalogue) {
  std::string text;
  InTransaction([&](tmTxnDesc* t) {
    auto q = std::make_unique<DevClassQuery>();
    ASSERT_EQ(ssOpenQueryDevClass(t, q.get()), 0);
    while (ssGetNextDevClass(q.get()) == 0) {
      char* buffer = nullptr;
      size_t size = 0;
      FILE* f = open_memstream(&buffer, &size);
      HiLo64 bytes{0, 0};
      EXPECT_EQ(pvrWriteDevClass(t, q.get(), f, &bytes), 0);
      std::fclose(f);
      EXPECT_EQ(bytes.lo, size);
      text += std::string(q->name) + ":" + std::string(buffer != nullptr ? buffer : "", size);
      std::free(buffer);
    }
    ssCloseQueryDevClass(q.get());
  });
  EXPECT_EQ(text,
            "DISK:"
            "FILEC:DEFINE DEVCLASS FILEC DEVTYPE=FILE FORMAT=DRIVE MAXCAPACITY=4096K MOUNTLIMIT=3\n"
            "TAPEC:DEFINE DEVCLASS TAPEC DEVTYPE=TESTDEV FORMAT=DRIVE MOUNTLIMIT=DRIVES MOUNTWAIT=60 "
            "MOUNTRETENTION=60 PREFIX=ORVA LIBRARY=LIB1\n");
}

// A utility mode's class sought is defined from its line of the device
// configuration file, with a new class id; other class lines are read past.
// The library the class names is defined in memory with its drives.
TEST_F(DevClassCatalogue, TheReaderDefinesTheClassSought) {
  if (MmsGetGlobals() == nullptr) {
    ASSERT_EQ(MmsInitPart1(1), 0);
  }
  dir_.write("dev.cfg", "DEFINE DEVCLASS OTHER DEVTYPE=TESTDEV LIBRARY=LIB8\n"
                        "DEFINE DEVCLASS NEWC DEVTYPE=TESTDEV LIBRARY=LIB9 MOUNTLIMIT=2 PREFIX=XY\n"
                        "DEFINE LIBRARY LIB8 LIBTYPE=FILE\nDEFINE LIBRARY LIB9 LIBTYPE=FILE\n"
                        "DEFINE DRIVE LIB8 D8\nDEFINE DRIVE LIB9 D9\n"
                        "DEFINE PATH S1 D9 SRCTYPE=SERVER DESTTYPE=DRIVE LIBRARY=LIB9 DEVICE=FILE\n");
  FILE* f = std::fopen(dir_.file("dev.cfg").c_str(), "r");
  ASSERT_NE(f, nullptr);
  PvrDevconfigKept kept;
  int32_t id = 0;
  EXPECT_EQ(pvrProcessDevconfig(&f, "dev.cfg", "newc", &id, &kept), 0);
  std::fclose(f);
  EXPECT_GT(id, 2);
  EXPECT_EQ(pvrTestActiveDevClass("NEWC"), id);
  EXPECT_EQ(pvrTestActiveDevClass("OTHER"), 0);
  char library[31] = "", prefix[9] = "", server[65] = "";
  int32_t classId = 0, devType = 0, twoSided = 0;
  ASSERT_EQ(pvrGetDevClassAttribs("NEWC", &classId, &devType, library, prefix, server, &twoSided), 0);
  EXPECT_STREQ(library, "LIB9");
  EXPECT_STREQ(prefix, "XY");
  int exists = -1, type = -1;
  ASSERT_EQ(MmsTestLibtype("LIB9", &exists, &type), 0);
  EXPECT_EQ(exists, 1);
  ASSERT_EQ(MmsTestLibtype("LIB8", &exists, &type), 0);
  EXPECT_EQ(exists, 0);
  MmsLockMutex();
  EXPECT_NE(MmsFindDriveDesc("LIB9", "D9"), nullptr);
  MmsUnlockMutex();
  DestroyLibraries();
  PvrDestroyDevClasses();
}

// The class sought names a library the file does not define: the file is
// in error and the class it defined is dropped again.
TEST_F(DevClassCatalogue, AClassSoughtWhoseLibraryHasNoLineFailsTheFile) {
  if (MmsGetGlobals() == nullptr) {
    ASSERT_EQ(MmsInitPart1(1), 0);
  }
  dir_.write("dev.cfg", "DEFINE DEVCLASS NEWC DEVTYPE=TESTDEV LIBRARY=LIB9\nDEFINE LIBRARY LIB8 LIBTYPE=FILE\n");
  FILE* f = std::fopen(dir_.file("dev.cfg").c_str(), "r");
  ASSERT_NE(f, nullptr);
  PvrDevconfigKept kept;
  int32_t id = 0;
  EXPECT_EQ(pvrProcessDevconfig(&f, "dev.cfg", "newc", &id, &kept), 12);
  std::fclose(f);
  EXPECT_EQ(pvrTestActiveDevClass("NEWC"), 0);
  int exists = -1, type = -1;
  ASSERT_EQ(MmsTestLibtype("LIB8", &exists, &type), 0);
  EXPECT_EQ(exists, 0);
  DestroyLibraries();
  PvrDestroyDevClasses();
}

TEST_F(DevClassCatalogue, QueryDevclassFormats) {
  std::string out;
  ASSERT_EQ(Query("TAPE*", &out), RC_OK) << out;
  EXPECT_NE(out.find("Strategy"), std::string::npos) << out;
  EXPECT_NE(out.find("TAPEC"), std::string::npos) << out;
  EXPECT_EQ(out.find("FILEC"), std::string::npos) << out;
  EXPECT_EQ(out.find("Label Prefix"), std::string::npos) << out;
  ASSERT_EQ(Query("* FORMAT=DETAILED", &out), RC_OK) << out;
  EXPECT_NE(out.find("Label Prefix"), std::string::npos) << out;
  EXPECT_NE(out.find("ORVA"), std::string::npos) << out;
  EXPECT_NE(out.find("FILEC"), std::string::npos) << out;
  EXPECT_EQ(out.find("Code"), std::string::npos) << out;
  ASSERT_EQ(Query("FILEC F=G", &out), RC_OK) << out;
  EXPECT_NE(out.find("Code"), std::string::npos) << out;
  EXPECT_EQ(Query("NOSUCH", &out), RC_NOTFOUND);
  EXPECT_NE(out.find("2034E"), std::string::npos) << out;
}

}  // namespace
