// Volume writes through the device layer beside direct file writes: 256 KiB
// buffers written with pvrWrite, each handed to the mount point's I/O agent
// thread, to a volume file of the device type of the tests, and the same
// buffers written with write(2) to a file in the same directory. Each
// iteration writes 64 buffers (16 MiB) from the start of its file and ends
// with fdatasync, so both sides pay the same disk work; the ratio of their
// bytes per second is the cost of the hand-over to the agent.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "device/pvr.h"
#include "tests/support/test_device_type.h"

namespace {

constexpr int kBuffer = 256 * 1024;
constexpr int kBuffers = 64;
constexpr int32_t kClassId = 1;

struct Volume {
  std::string dir;
  std::unique_ptr<testdev::TestDeviceType> device;
  pvrMountDesc* mp = nullptr;
  std::string path;
  char home[PVR_POSITION_SIZE] = {};
  int homeLen = 0;
  bool ok = false;
};

// The device layer with one class of the test type and VOLB open on a mount
// point, once per process.
Volume& OpenVolume() {
  static Volume v = [] {
    Volume w;
    if (!benchsupport::StartKernel()) return w;
    w.dir = benchsupport::EnterScratchDir("volume_write_bench");
    if (w.dir.empty()) return w;
    w.device = std::make_unique<testdev::TestDeviceType>(w.dir);
    w.device->SetCapacity(uint64_t{1} << 40);
    int32_t devType = testdev::kRow, limit = 4;
    unsigned char none[4] = {}, type[4], mount[4];
    std::memcpy(type, &devType, 4);
    std::memcpy(mount, &limit, 4);
    DevClassAttrib items[3] = {{PVR_ATTR_NONE, 4, none}, {PVR_ATTR_DEVTYPE, 4, type}, {PVR_ATTR_MOUNTLIMIT, 4, mount}};
    void* desc = nullptr;
    if (pvrDefineDevClass(kClassId, "BENCH", items, 3, &desc) != 0) return w;
    pvrEndDefineDevClass(kClassId, desc, 1);
    if (pvrAcquireMountPoint(kClassId, 1, MPUSE_BITFILE, &w.mp, nullptr) != 0) return w;
    char name[8] = "VOLB";
    int nameLen = 4, twoSided = 0, attrLen = 0;
    HiLo64 capacity{};
    char attr[PVR_VOLATTR_SIZE];
    if (pvrOpen(kClassId, w.mp, name, &nameLen, 1, 1, MPUSE_BITFILE, 1, 1, &twoSided, &capacity, attr, &attrLen,
                nullptr, 0, 0, 0, "") != 0)
      return w;
    if (pvrGetHomePos(kClassId, w.mp, w.home, &w.homeLen) != 0) return w;
    w.path = w.device->VolumePath("VOLB", 1);
    w.ok = true;
    return w;
  }();
  return v;
}

std::vector<char> Data() {
  std::vector<char> data(kBuffer);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + 7);
  return data;
}

void VolumeWriteThroughAgent(benchmark::State& state) {
  Volume& v = OpenVolume();
  if (!v.ok) {
    state.SkipWithError("the device layer could not open the volume");
    return;
  }
  std::vector<char> data = Data();
  int sync = open(v.path.c_str(), O_WRONLY | O_CLOEXEC);
  for (auto _ : state) {
    if (pvrPos(kClassId, v.mp, v.home, v.homeLen, nullptr) != 0) {
      state.SkipWithError("position failed");
      break;
    }
    for (int i = 0; i < kBuffers; ++i) {
      int written = 0;
      if (pvrWrite(kClassId, v.mp, data.data(), kBuffer, &written) != 0 || written != kBuffer) {
        state.SkipWithError("write failed");
        break;
      }
    }
    fdatasync(sync);
  }
  if (sync >= 0) close(sync);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer * kBuffers);
}

void VolumeWriteDirect(benchmark::State& state) {
  Volume& v = OpenVolume();
  if (!v.ok) {
    state.SkipWithError("the device layer could not open the volume");
    return;
  }
  std::vector<char> data = Data();
  std::string path = v.dir + "/direct.file";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  for (auto _ : state) {
    off_t at = 0;
    for (int i = 0; i < kBuffers; ++i) {
      if (pwrite(fd, data.data(), kBuffer, at) != kBuffer) {
        state.SkipWithError("write failed");
        break;
      }
      at += kBuffer;
    }
    fdatasync(fd);
  }
  close(fd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBuffer * kBuffers);
}

}  // namespace

BENCHMARK(VolumeWriteDirect)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(VolumeWriteThroughAgent)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
