// Test support: the road on a simulated tape library, for the system tests
// and the benchmarks. The simulated target holds a changer "lib" with two
// drives "d0" and "d1" (elements 500 and 501), ten slots from 1000 and an
// entry/exit port, and cartridges of a given capacity with their barcodes
// in the first slots. The program in either role is this test program
// started again: its child half (RunWithSimDevices) puts the simulated
// devices of its environment on the device seam, the changer and drives as
// /sim/lib0, /sim/drv0 and /sim/drv1 (the agent as an initiator of its
// own), and runs the program. Never linked into the program.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "device/pvr_tape.h"
#include "kernel/ps.h"
#include "tests/support/server_role.h"
#include "tests/support/sim_scsi_seam.h"
#include "tests/support/sim_scsi_target.h"

int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

namespace zoztest {

constexpr uint16_t kSimTapeFirstSlot = 1000;

// The label group a drive writes at the start of a cartridge named `name`:
// VOL1, HDR1 and HDR2 in EBCDIC, then a tape mark.
inline std::vector<std::string> TapeLabelRecords(const std::string& name) {
  char vol1[kLabelSize], hdr1[kLabelSize], hdr2[kLabelSize], uhl1[kLabelSize];
  PvrTapeBuildVolumeLabels(name.c_str(), vol1, uhl1);
  std::memset(hdr1, ' ', sizeof hdr1);
  std::memset(hdr2, ' ', sizeof hdr2);
  PvrTapeSetLabels(vol1, hdr1, hdr2, " ", 0, 262144);
  std::vector<std::string> records;
  for (char* label : {vol1, hdr1, hdr2}) {
    ConvertToEbcdic(reinterpret_cast<unsigned char*>(label), kLabelSize);
    records.emplace_back(label, kLabelSize);
  }
  records.emplace_back("FM");
  return records;
}

// The first record of a cartridge as text: its VOL1 label ("" for none).
inline std::string TapeVol1(const std::vector<std::string>& records) {
  if (records.empty() || records[0].size() < 10) return "";
  std::string text = records[0].substr(0, kLabelSize);
  ConvertToAscii(reinterpret_cast<unsigned char*>(text.data()), static_cast<int>(text.size()));
  return text;
}

// The changer, its drives and the cartridges `barcodes` in the first slots,
// each of `capacity` bytes (early warning 1 MiB before the end); `labelled`:
// each already holds the label of its barcode.
inline bool BuildSimTapeLibrary(SimScsiTarget& target, const std::vector<std::string>& barcodes, uint64_t capacity,
                                bool labelled) {
  SimChangerLayout layout;
  layout.drives = {"d0", "d1"};
  layout.firstSlot = kSimTapeFirstSlot;
  layout.ieports = 1;
  // Every load ready at once: the drive's unit attention after a load,
  // and the polling interval the program waits after it, are the SCSI
  // library tests' (tests/library).
  layout.loadAttention = false;
  if (!target.AddDrive("d0", "Ultrium 2", "DRV0000001", 0x5000000000000001ull) ||
      !target.AddDrive("d1", "Ultrium 2", "DRV0000002", 0x5000000000000002ull) ||
      !target.AddChanger("lib", "Scalar 24", layout))
    return false;
  for (size_t i = 0; i < barcodes.size(); ++i) {
    SimCartridge c;
    c.capacity = capacity;
    c.earlyWarning = capacity > (2u << 20) ? capacity - (1u << 20) : capacity / 2;
    c.volumeTag = barcodes[i];
    if (!target.CreateCartridge(barcodes[i], c) ||
        (labelled && !target.SetRecords(barcodes[i], TapeLabelRecords(barcodes[i]))) ||
        !target.PutInElement("lib", static_cast<uint16_t>(kSimTapeFirstSlot + i), barcodes[i]))
      return false;
  }
  return true;
}

// What the programs' environments say for the devices.
inline void SimTapeEnvironment(const SimScsiTarget& target, bool agent, ServerRoleConfig* config) {
  config->setEnv[kSimScsiDirEnv] = target.directory();
  config->setEnv[kSimScsiDevicesEnv] =
      agent ? "/sim/drv0=d0:I1,/sim/drv1=d1:I1" : "/sim/lib0=lib,/sim/drv0=d0,/sim/drv1=d1";
}

// The server's commands for the library: the SCSI library shared with its
// library clients, its drives, this server's paths and those of `agent` to
// both drives, a tape device class and a pool of `scratch` volumes on it;
// each with the message that ends its answer.
inline std::vector<std::pair<std::string, std::string>> SimTapeLibraryCommands(const std::string& server,
                                                                                const std::string& agent,
                                                                                int scratch) {
  std::vector<std::pair<std::string, std::string>> lines = {
      {"define library lib1 libtype=scsi shared=yes", "BQX8400I"},
      {"define path " + server + " lib1 srctype=server desttype=library device=/sim/lib0", "BQX1720I"},
  };
  for (const char* n : {"0", "1"}) {
    lines.push_back({std::string("define drive lib1 drive") + n + " element=50" + n, "BQX8404I"});
    lines.push_back({"define path " + server + " drive" + n +
                         " srctype=server desttype=drive library=lib1 device=/sim/drv" + n,
                     "BQX1720I"});
  }
  lines.push_back({"define devclass tapec devtype=lto library=lib1", "BQX2203I"});
  lines.push_back({"define stgpool tapepool tapec maxscratch=" + std::to_string(scratch), "BQX2200I"});
  for (const char* n : {"0", "1"})
    lines.push_back({"define path " + agent + " drive" + n +
                         " srctype=server desttype=drive library=lib1 device=/sim/drv" + n,
                     "BQX1720I"});
  return lines;
}

// The child half: the program in the server role, or the storage agent on
// the option file of its working directory, with the simulated devices of
// the environment. Does not return.
[[noreturn]] inline void RunWithSimDevices(bool agent) {
  static std::unique_ptr<SimScsiSeam> seam = SimScsiSeam::FromEnvironment();
  char program[4096];
  ssize_t n = readlink("/proc/self/exe", program, sizeof(program) - 1);
  program[n > 0 ? n : 0] = '\0';
  std::string options = std::filesystem::current_path().string() + "/kvosta.opt";
  char role[] = "-serverrole";
  char flag[] = "-o";
  char* serverArgv[] = {program, role, nullptr};
  char* agentArgv[] = {program, flag, options.data(), nullptr};
  if (agent) kvoservExit(kvoservMain(3, agentArgv));
  kvoservExit(kvoservMain(2, serverArgv));
}

}  // namespace zoztest
