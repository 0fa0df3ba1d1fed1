// The simulated drive seen from two processes: a child process writes
// records through its own device record until it is killed; every record
// it was told was written is on the medium, in order, and the drive goes on.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/san/dd_fixture.h"

namespace zoztest {
namespace {

TEST(SimDriveChild, WritesUntilKilled) {
  const char* directory = std::getenv("ZOZ_SIM_DIR");
  if (directory == nullptr) GTEST_SKIP() << "runs only as the child of SimDrive.AKilledWriterLosesNothingAnswered";
  SimScsiTarget target(directory);
  auto device = std::make_unique<dev_info>();
  ASSERT_EQ(SimOpenDevice(device.get(), &target, "d0", "CHILD"), 0);
  dd_scsi_cmd(device.get(), DD_TEST_UNIT_READY, 2);  // the load's unit attention
  for (int i = 0; i < 1000000; ++i) {
    std::string record = "rec-" + std::to_string(i);
    DdRwArg rw{static_cast<int32_t>(record.size()), reinterpret_cast<uint8_t*>(record.data()), 0, 0};
    device->arg = &rw;
    ASSERT_EQ(dd_scsi_cmd(device.get(), DD_WRITE, 2), 0);
    std::printf("WROTE %d\n", i);
    std::fflush(stdout);
  }
}

TEST(SimDrive, AKilledWriterLosesNothingAnswered) {
  TempDir dir;
  SimScsiTarget target(dir.file("target"));
  ASSERT_TRUE(target.AddDrive("d0", "Ultrium 2"));
  ASSERT_TRUE(target.CreateCartridge("VOL001"));
  ASSERT_TRUE(target.Insert("d0", "VOL001"));
  ProcOptions options;
  options.dir = dir.path();
  options.setEnv["ZOZ_SIM_DIR"] = target.directory();
  options.timeoutMs = 60000;
  std::unique_ptr<Process> child = StartTestChild("SimDriveChild.WritesUntilKilled", options);
  ASSERT_TRUE(child->waitForOutput("WROTE 30\n", 60000)) << child->out() << child->err();
  child->signal(SIGKILL);
  ProcResult result = child->wait(20000);
  EXPECT_EQ(result.signal, SIGKILL);
  size_t last = result.out.rfind("WROTE ");
  ASSERT_NE(last, std::string::npos);
  const int answered = std::atoi(result.out.c_str() + last + 6);
  std::vector<std::string> records = target.Records("VOL001");
  ASSERT_GE(static_cast<int>(records.size()), answered + 1);
  for (size_t i = 0; i < records.size(); ++i) ASSERT_EQ(records[i], "rec-" + std::to_string(i));
  // This process takes the drive over where the child left it.
  auto device = std::make_unique<dev_info>();
  ASSERT_EQ(SimOpenDevice(device.get(), &target, "d0", "PARENT"), 0);
  std::string record = "after";
  DdRwArg rw{5, reinterpret_cast<uint8_t*>(record.data()), 0, 0};
  device->arg = &rw;
  EXPECT_EQ(dd_scsi_cmd(device.get(), DD_WRITE, 2), 0);
  records = target.Records("VOL001");
  EXPECT_EQ(records.back(), "after");
  EXPECT_GE(static_cast<int>(records.size()), answered + 2);
}

}  // namespace
}  // namespace zoztest
