// A SCSI library in the server role, in real processes: this test program
// started as the program with the simulated changer (two drives, ten slots,
// an entry/exit port, barcoded cartridges) on its device seam takes DEFINE
// LIBRARY, the library's DEFINE PATH over the changer, and DEFINE DRIVE and
// the drives' DEFINE PATH (a drive keeps the element it was defined with) on
// its console, and then checks in, audits and checks out cartridges by their
// barcodes, labels them, and mounts and dismounts them for a test session
// of the device layer inside the program.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "device/pvr.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "contract/sm.h"
#include "tests/support/process.h"
#include "tests/support/request_watch.h"
#include "tests/support/road_child.h"
#include "tests/support/server_role.h"
#include "tests/support/sim_scsi_seam.h"
#include "tests/support/sim_scsi_target.h"
#include "tests/support/terminal_program.h"
#include "tests/support/test_clock.h"

namespace {

constexpr int kBoundMs = 60000;
constexpr const char* kServerEnv = "ZOZTEST_SCSI_SERVER";

// The child's test session of the device layer, asked through files of
// its working directory (no command mounts a volume): "mount-ask" with a
// device class, a volume ("-" for scratch) and the access mode opens the
// volume, as empty (nothing written on it yet), on a mount point of its
// own (the answer in "mounted": the code
// and the volume's name); "close-ask" closes it and gives the mount point
// back (the answer in "closed").
struct HeldMount {
  int32_t classId = 0;
  pvrMountDesc* mp = nullptr;
};
HeldMount gHeld;
std::atomic<int> gBusy{0};

int MountAsked(void*) {
  std::string cls, volume;
  int mode = 1;
  {
    std::ifstream in("mount-ask");
    in >> cls >> volume >> mode;
  }
  std::remove("mount-ask");
  int rc = pvrGetDevClassAttribs(cls.c_str(), &gHeld.classId, nullptr, nullptr, nullptr, nullptr, nullptr);
  if (rc == 0) rc = pvrAcquireMountPoint(gHeld.classId, 1, MPUSE_BITFILE, &gHeld.mp, nullptr);
  std::vector<char> name(PVR_MAX_VOLNAME + 2, 0);
  if (rc == 0) {
    if (volume != "-") std::snprintf(name.data(), name.size(), "%s", volume.c_str());
    int length = static_cast<int>(std::strlen(name.data()));
    int twoSided = 0, attrLen = 0;
    HiLo64 capacity{0, 0};
    char attr[PVR_VOLATTR_SIZE] = {};
    rc = pvrOpen(gHeld.classId, gHeld.mp, name.data(), &length, 1, mode, MPUSE_BITFILE, 1, 0, &twoSided, &capacity,
                 attr, &attrLen, "", 0, 0, 0, "");
    if (rc != 0) {
      pvrReleaseMountPoint(gHeld.classId, gHeld.mp);
      gHeld.mp = nullptr;
    }
  }
  zoztest::TellFile("mounted", std::to_string(rc) + " " + name.data() + "\n");
  gBusy = 0;
  return 0;
}

int CloseAsked(void*) {
  std::remove("close-ask");
  if (gHeld.mp != nullptr) {
    pvrClose(gHeld.classId, gHeld.mp, 0);
    pvrReleaseMountPoint(gHeld.classId, gHeld.mp);
    gHeld.mp = nullptr;
  }
  zoztest::TellFile("closed", "0\n");
  gBusy = 0;
  return 0;
}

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
  std::thread([] {
    // A request is written by a rename into the working directory: the
    // watch wakes for it at once. A request that came while another ran,
    // or before the start-up ended, is taken at the next wake, at the
    // latest a second later.
    zoztest::WatchRequests(std::chrono::minutes(20), [] {
      if (gBusy != 0 || !smInitializationIsComplete()) return;
      struct stat st;
      int number = 0;
      if (stat("mount-ask", &st) == 0) {
        gBusy = 1;
        pkBeginNamedThread(MountAsked, nullptr, nullptr, &number, "MountAsked");
      } else if (stat("close-ask", &st) == 0) {
        gBusy = 1;
        pkBeginNamedThread(CloseAsked, nullptr, nullptr, &number, "CloseAsked");
      }
    });
  }).detach();
  zoztest::RunServerRole();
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

  // A request to the child's device-layer session and its answer (empty
  // when none came within the bound).
  std::string Ask(const std::string& request, const std::string& text, const std::string& answer) {
    const std::string dir = server_->dir();
    std::remove((dir + "/" + answer).c_str());
    zoztest::TellFile(dir + "/" + request, text + "\n");
    for (int i = 0; i < kBoundMs / 50; ++i) {
      std::ifstream in(dir + "/" + answer);
      std::string line;
      if (std::getline(in, line) && !line.empty()) return line;
      server_->process()->waitForOutput(std::string(1, '\x01'), 50);
    }
    return "";
  }
  // The console from `from` once `text` has shown (bounded), lines joined.
  std::string Console(const std::string& text, size_t from) {
    EXPECT_TRUE(server_->process()->waitForOutput(text, kBoundMs, from)) << text << "\n"
                                                                         << server_->output().substr(from);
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

// The device layer's mounts in the library: a scratch mount (a volume
// labelled and checked in as scratch), an audit refused while a drive is
// loaded (183), the dismount at the close (8468), a private mount of the
// volume the scratch mount took, a dismount that fails, is retried and is
// then given up at once when the changer finds the drive empty (314), and
// an audit refused while the cartridge stays in the drive (183).
TEST_F(ScsiSystem, MountsAndDismountsFromTheDeviceLayer) {
  DefineLibrary();
  std::string out = Process("label libvolume lib1 search=yes labelsource=barcode checkin=scratch overwrite=yes");
  ASSERT_NE(out.find("ended successfully"), std::string::npos) << out;
  Answer("define devclass ltoclass devtype=lto library=lib1 mountretention=0", "BQX2203I");
  // The class is there for the device layer once the command has ended
  // (its transaction committed): the console prompts again.
  ASSERT_TRUE(server_->process()->waitForOutput(
      "SERVER1> ", kBoundMs, server_->process()->out().find("BQX2203I", 0) + 8))
      << server_->output();

  size_t from = server_->process()->out().size();
  std::string mounted = Ask("mount-ask", "LTOCLASS - 1", "mounted");
  ASSERT_EQ(mounted.rfind("0 VOL00", 0), 0u) << mounted << "\n" << server_->output().substr(from);
  const std::string volume = mounted.substr(2);
  out = Console("BQX8337I", from);
  EXPECT_NE(out.find("volume " + volume + " mounted in drive"), std::string::npos) << out;

  from = server_->process()->out().size();
  EXPECT_EQ(Ask("close-ask", "", "closed"), "0");
  out = Console("BQX8468I", from);
  EXPECT_NE(out.find("volume " + volume + " dismounted from drive"), std::string::npos) << out;

  from = server_->process()->out().size();
  mounted = Ask("mount-ask", "LTOCLASS " + volume + " 1", "mounted");
  ASSERT_EQ(mounted, "0 " + volume) << server_->output().substr(from);
  out = Console("BQX8337I", from);
  EXPECT_NE(out.find("volume " + volume + " mounted in drive"), std::string::npos) << out;

  // The first move back fails with a hardware error and is retried; the
  // retry finds the drive empty.
  zoztest::SimFault hardware;
  hardware.opcode = 0xA5;
  hardware.kind = zoztest::SimFaultKind::kCheck;
  hardware.keyBits = 0x04;
  hardware.asc = 0x40;
  ASSERT_TRUE(target_->Inject("lib", hardware));
  zoztest::SimFault empty = hardware;
  empty.keyBits = 0x05;
  empty.asc = 0x3B;
  empty.ascq = 0x0E;
  ASSERT_TRUE(target_->Inject("lib", empty));
  from = server_->process()->out().size();
  EXPECT_EQ(Ask("close-ask", "", "closed"), "0");
  out = Console("BQX8469E", from);
  const size_t first = out.find("BQX8469E");
  out = Console("BQX8469E", from + first + 8);
  EXPECT_EQ(out.find("BQX8468I"), std::string::npos) << out;

  // The cartridge is still in the drive and the changer cannot move it
  // out: the audit reports the loaded drive (8834) and ends unsuccessfully
  // (183) without deleting a row.
  hardware.count = 50;
  ASSERT_TRUE(target_->Inject("lib", hardware));
  out = Process("audit library lib1 checklabel=barcode");
  ASSERT_TRUE(target_->ClearFaults("lib"));
  EXPECT_NE(out.find("BQX8834E Volume " + volume + " in library LIB1 could not be removed from drive"), std::string::npos)
      << out;
  EXPECT_NE(out.find("ended unsuccessfully"), std::string::npos) << out;
  EXPECT_EQ(out.find("BQX8455W"), std::string::npos) << out;
}

}  // namespace
