// Fuzz target of the option file reader: each input is the content of an
// option file, read by ReadOptions into a fresh server options record with
// the platform options beside it, as the entry point reads kvosta.opt. The
// output service is up (messages 900 to 908 and the line display go to a
// sink). The fuzzer runs in a directory of its own, since option lines may
// name files (a trace file, for one).
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"

namespace {

std::string gPath;
ServerOptions* gOptions = nullptr;

bool InitOnce() {
  setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
  char pattern[] = "/tmp/options-fuzz-XXXXXX";
  if (mkdtemp(pattern) == nullptr || chdir(pattern) != 0) return false;
  gPath = std::string(pattern) + "/kvosta.opt";
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  PkShmInit();
  if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
  TrInitMem();
  if (PkThreadInit(nullptr) != 0) return false;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (outInit("AMENG", 3000) != 0) return false;
  static FILE* sink = std::fopen("/dev/null", "w");
  outChangeStdOut(sink, "/dev/null");
  static PlatformOptions platform{};
  pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, &platform);
  gOptions = static_cast<ServerOptions*>(std::calloc(1, sizeof(ServerOptions)));
  if (gOptions == nullptr) return false;
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, gOptions);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = InitOnce();
  if (!ready) std::abort();
  FILE* file = std::fopen(gPath.c_str(), "wb");
  if (file == nullptr) std::abort();
  std::fwrite(data, 1, size, file);
  std::fclose(file);
  // The record's mutex lives across inputs; everything else starts anew.
  MutexHandle mutex = gOptions->mutex;
  std::memset(static_cast<void*>(gOptions), 0, sizeof(ServerOptions));
  gOptions->mutex = mutex;
  ReadOptions(gPath.c_str(), gOptions);
  return 0;
}
