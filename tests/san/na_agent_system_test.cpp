// The storage agent (this process) against the program in the server role
// on loopback: a path from the agent to a drive in the server's catalogue is
// found by the agent's path test, its device is read, and the device layer
// answers that a LAN-free path exists to the library of a device class.
#include <cstring>
#include <memory>
#include <string>

#include "device/pvr.h"
#include "san/na.h"
#include "san/na_int.h"
#include "tests/device/device_test_support.h"
#include "tests/support/path_rows_support.h"
#include "tests/session/dbserver_test_support.h"

namespace {

using dbservertest::RealServerFixture;

class NaAgent : public RealServerFixture {
 protected:
  void SetUp() override {
    RealServerFixture::SetUp();
    if (HasFatalFailure()) return;
    savedSan_ = pkGetAnchor(ANCHOR_SAN);
    pkSetAnchor(ANCHOR_SAN, nullptr);
    ASSERT_EQ(naInit(0), 0);
    // The device layer (and the test device type) once the kernel is up.
    device_ = std::make_unique<testdev::TestDeviceType>(devices_.path());
  }
  void TearDown() override {
    PvrDestroyDevClasses();
    device_.reset();
    if (naVars* v = NaGetVars()) {
      pkSetAnchor(ANCHOR_SAN, nullptr);
      PK_FREE(v);
    }
    pkSetAnchor(ANCHOR_SAN, savedSan_);
    RealServerFixture::TearDown();
  }
  // Writes a path row through the agent's table interface, committed on
  // the database server.
  static void PathRow(const char* source, const char* dest, int handle, const char* library, const char* device) {
    pathtest::Row(source, NA_SOURCE_SERVER, dest, NA_DEST_DRIVE, library, device, handle);
  }

  zoztest::TempDir devices_;
  std::unique_ptr<testdev::TestDeviceType> device_;
  void* savedSan_ = nullptr;
};

TEST_F(NaAgent, APathInTheServersCatalogueServesTheAgent) {
  PathRow(outboundtest::kThisServer, "LANLIB:DRV1", 101, "LANLIB", "/dev/agentdrv1");

  char source[65] = "";
  int sourceType = 0, destType = NA_DEST_DRIVE, online = -1;
  ASSERT_EQ(naTestPath(nullptr, "drv1", source, "LANLIB", &sourceType, &destType, 1, &online), 0)
      << Server().output();
  EXPECT_STREQ(source, outboundtest::kThisServer);
  EXPECT_EQ(sourceType, NA_SOURCE_SERVER);
  EXPECT_EQ(online, 1);

  char device[65] = "";
  EXPECT_EQ(naGetDevice(nullptr, outboundtest::kThisServer, "drv1", "LANLIB", NA_SOURCE_SERVER, NA_DEST_DRIVE, device,
                        sizeof device, 1),
            0);
  EXPECT_STREQ(device, "/dev/agentdrv1");
  EXPECT_EQ(naGetDevice(nullptr, outboundtest::kThisServer, "drv2", "LANLIB", NA_SOURCE_SERVER, NA_DEST_DRIVE,
                        device, sizeof device, 0),
            NA_RC_NO_PATH);

  ASSERT_NE(pvrtest::DefineTest(7, "LANCLASS", "LANLIB", 2), nullptr);
  ASSERT_NE(pvrtest::DefineTest(8, "OTHERCLASS", "OTHERLIB", 2), nullptr);
  int exists = -1;
  EXPECT_EQ(pvrTestLanFreePath(outboundtest::kThisServer, "LANCLASS", &exists), 0);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(pvrTestLanFreePath(outboundtest::kThisServer, "OTHERCLASS", &exists), 0);
  EXPECT_EQ(exists, 0);
}

}  // namespace
