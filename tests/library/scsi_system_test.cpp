// A SCSI library in the server role, in real processes: this test program
// started as the program with the simulated changer (two drives, ten slots,
// an entry/exit port, barcoded cartridges) on its device seam takes DEFINE
// LIBRARY, the library's DEFINE PATH over the changer, and DEFINE DRIVE and
// the drives' DEFINE PATH (a drive keeps the element it was defined with) on
// its console, and then checks in, audits and checks out cartridges by their
// barcodes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/ps.h"
#include "tests/support/process.h"
#include "tests/support/server_role.h"
#include "tests/support/sim_scsi_seam.h"
#include "tests/support/sim_scsi_target.h"
#include "tests/support/terminal_program.h"
#include "tests/support/test_clock.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace {

constexpr int kBoundMs = 60000;
constexpr const char* kServerEnv = "ZOZTEST_SCSI_SERVER";

// The child: the program in the server role with the simulated devices of
// its environment on the device seam.
TEST(ScsiServerChild, DISABLED_Serve) {
  if (std::getenv(kServerEnv) == nullptr) GTEST_SKIP() << "runs only as the server of ScsiSystem";
  static std::unique_ptr<zoztest::SimScsiSeam> seam = zoztest::SimScsiSeam::FromEnvironment();
  ASSERT_NE(seam, nullptr);
  // The drives' ready waits (a loaded cartridge first answers a unit
  // attention) poll every 8 seconds of the program's clock: a faster clock
  // keeps a run of several loads short.
  zoztest::ClockSpeed(8);
  char program[4096];
  ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
  program[n > 0 ? n : 0] = '\0';
  char role[] = "-serverrole";
  char* argv[] = {program, role, nullptr};
  kvoservExit(kvoservMain(2, argv));
}

class ScsiSystem : public ::testing::Test {
 protected:
  void SetUp() override {
    target_ = std::make_unique<zoztest::SimScsiTarget>(dir_.file("target"));
    zoztest::SimChangerLayout layout;
    layout.drives = {"d0", "d1"};
    layout.ieports = 1;
    ASSERT_TRUE(target_->AddDrive("d0", "Ultrium 2", "DRV0000001"));
    ASSERT_TRUE(target_->AddDrive("d1", "Ultrium 2", "DRV0000002"));
    ASSERT_TRUE(target_->AddChanger("lib", "Scalar 24", layout));
    for (int i = 0; i < 4; ++i) {
      zoztest::SimCartridge c;
      c.volumeTag = "VOL00" + std::to_string(i);
      const std::string name = "C" + std::to_string(i);
      ASSERT_TRUE(target_->CreateCartridge(name, c));
      ASSERT_TRUE(target_->PutInElement("lib", static_cast<uint16_t>(1000 + i), name));
    }
    zoztest::ServerRoleConfig config;
    config.serverName = "SERVER1";
    config.program = zoztest::SelfPath();
    config.args = {"--gtest_filter=ScsiServerChild.DISABLED_Serve", "--gtest_also_run_disabled_tests"};
    config.setEnv[kServerEnv] = "1";
    config.setEnv[zoztest::kSimScsiDirEnv] = target_->directory();
    config.setEnv[zoztest::kSimScsiDevicesEnv] = "/sim/lib0=lib,/sim/drv0=d0,/sim/drv1=d1";
    server_ = std::make_unique<zoztest::ServerRole>();
    ASSERT_TRUE(server_->Start(config)) << server_->output();
  }
  void TearDown() override {
    if (HasFailure() && server_ != nullptr) std::fprintf(stderr, "SERVER OUTPUT:\n%s\n", server_->output().c_str());
    if (server_ != nullptr && server_->process() != nullptr) server_->Halt();
  }

  // The command typed and its output up to `end` (bounded).
  std::string Answer(const std::string& command, const std::string& end) {
    const size_t from = server_->process()->out().size();
    EXPECT_TRUE(server_->process()->writeInput(command + "\n") && server_->process()->waitForOutput(end, kBoundMs, from))
        << command << "\n"
        << server_->output().substr(from);
    const std::string& out = server_->process()->out();
    return from < out.size() ? out.substr(from) : std::string();
  }

  // DEFINE LIBRARY, the library's path over the changer, the two drives
  // and their paths.
  void DefineLibrary() {
    Answer("define library lib1 libtype=scsi", "BQX8400I");
    // The path's definition builds the element configuration through the
    // changer it names.
    Answer("define path server1 lib1 srctype=server desttype=library device=/sim/lib0", "BQX1720I");
    for (int i = 0; i < 2; ++i) {
      const std::string drive = "drive" + std::to_string(i);
      Answer("define drive lib1 " + drive + " element=" + std::to_string(500 + i), "BQX8404I");
      Answer("define path server1 " + drive + " srctype=server desttype=drive library=lib1 device=/sim/drv" +
                 std::to_string(i),
             "BQX1720I");
    }
  }

  // The command, which starts a background process, and its output up to
  // the process's end.
  // Lines the console broke are joined again.
  std::string Process(const std::string& command) {
    const size_t from = server_->process()->out().size();
    Answer(command, "BQX0985I");
    // The end's outcome: "successfully" or "unsuccessfully".
    const size_t end = server_->process()->out().find("BQX0985I", from);
    EXPECT_TRUE(server_->process()->waitForOutput("successfully", kBoundMs, end));
    std::string out = server_->process()->out().substr(from);
    for (char& c : out)
      if (c == '\n') c = ' ';
    return out;
  }

  zoztest::TempDir dir_;
  std::unique_ptr<zoztest::SimScsiTarget> target_;
  std::unique_ptr<zoztest::ServerRole> server_;
};

TEST_F(ScsiSystem, TheLibraryAndItsDrivesAreDefinedOverTheChanger) { DefineLibrary(); }

// The library's own road on the changer's barcodes: the cartridges checked
// in as scratch where they lie (found through the paths defined from this
// server by its name), an audit that deletes the row of a cartridge taken out
// behind the server's back (8455), and a check-out that leaves the cartridge
// in its slot.
TEST_F(ScsiSystem, CheckinAuditAndCheckoutByBarcode) {
  DefineLibrary();
  std::string out = Process("checkin libvolume lib1 search=yes checklabel=barcode status=scratch");
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(out.find("BQX8430I Volume VOL00" + std::to_string(i) + " was found and checked into library LIB1"),
              std::string::npos)
        << out;
  EXPECT_EQ(out.find("BQX8470W"), std::string::npos) << out;
  EXPECT_EQ(out.find("BQX8870E"), std::string::npos) << out;
  EXPECT_NE(out.find("ended successfully"), std::string::npos) << out;
  out = Answer("query libvolume lib1", "VOL003        Scratch");
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(out.find("VOL00" + std::to_string(i) + "        Scratch      "), std::string::npos) << out;
  EXPECT_EQ(target_->ElementVolume("lib", 1000), "C0");

  // The cartridge of VOL002 leaves its slot without the server.
  ASSERT_TRUE(target_->PutInElement("lib", 1002, ""));
  out = Process("audit library lib1 checklabel=barcode");
  EXPECT_NE(out.find("BQX8455W Volume VOL002 was not found in library LIB1"), std::string::npos) << out;
  EXPECT_EQ(out.find("BQX8455W Volume VOL00", out.find("BQX8455W") + 1), std::string::npos) << out;
  EXPECT_NE(out.find("ended successfully"), std::string::npos) << out;

  out = Process("checkout libvolume lib1 VOL001 checklabel=no remove=no");
  EXPECT_NE(out.find("BQX8438I Volume VOL001 is checked out of library LIB1."), std::string::npos) << out;
  EXPECT_NE(out.find("ended successfully"), std::string::npos) << out;
  EXPECT_EQ(target_->ElementVolume("lib", 1001), "C1");

  out = Answer("query libvolume lib1", "VOL003        Scratch");
  EXPECT_NE(out.find("VOL000"), std::string::npos) << out;
  EXPECT_EQ(out.find("VOL001"), std::string::npos) << out;
  EXPECT_EQ(out.find("VOL002"), std::string::npos) << out;
}

// LABEL LIBVOLUME over the storage slots by barcode: each cartridge is
// loaded into a drive borrowed for it, labelled with its barcode and checked
// in as scratch; the simulated media then begin with their labels (in
// EBCDIC).
TEST_F(ScsiSystem, LabelBySearchWritesTheBarcodesAndChecksIn) {
  DefineLibrary();
  // A cartridge put into the first drive by hand: the changer has no
  // record of it, so the move that empties the drive when the drive is
  // first taken finds its source empty (314) and asks for an audit (8358).
  ASSERT_TRUE(target_->CreateCartridge("CX", zoztest::SimCartridge()));
  ASSERT_TRUE(target_->Insert("d0", "CX"));
  std::string out =
      Process("label libvolume lib1 search=yes labelsource=barcode checkin=scratch overwrite=yes");
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(out.find("BQX8810I Volume VOL00" + std::to_string(i) + " in library LIB1 was labelled."),
              std::string::npos)
        << out;
  EXPECT_EQ(out.find("Unsupported device class"), std::string::npos) << out;
  EXPECT_NE(out.find("BQX8358W The inventory of library LIB1 may be wrong"), std::string::npos) << out;
  EXPECT_NE(out.find("ended successfully"), std::string::npos) << out;
  for (int i = 0; i < 4; ++i) {
    const std::vector<std::string> records = target_->Records("C" + std::to_string(i));
    ASSERT_FALSE(records.empty()) << i;
    std::string label = records[0];
    ConvertToAscii(reinterpret_cast<unsigned char*>(label.data()), static_cast<int>(label.size()));
    EXPECT_EQ(label.rfind("VOL1VOL00" + std::to_string(i), 0), 0u) << label;
    EXPECT_EQ(target_->ElementVolume("lib", static_cast<uint16_t>(1000 + i)), "C" + std::to_string(i));
  }
  out = Answer("query libvolume lib1", "VOL003        Scratch");
  for (int i = 0; i < 3; ++i)
    EXPECT_NE(out.find("VOL00" + std::to_string(i) + "        Scratch      "), std::string::npos) << out;
}

}  // namespace
