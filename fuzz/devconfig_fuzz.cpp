// Fuzz target of the device configuration reader: the input bytes are the
// contents of one device configuration file. Each input goes through the line
// reader (limits, continuation, zero bytes), the tokeniser of SET and DEFINE
// lines, both passes, the identity lines of the command processor, the
// DEFINE SERVER lines of the session core, the DEFINE LIBRARY and DEFINE
// DRIVE lines that media management defines in memory, and the lines kept
// for components not built. After each input the identity, the server list
// and the libraries are put back, as the choice among several files does for
// a file that failed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "device/pvr.h"
#include "devadmin/devadmin.h"
#include "fuzz/fuzz_support.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "library/mm.h"
#include "library/mm_int.h"
#include "contract/sm_srvdef.h"
#include "contract/admstart.h"

namespace {

bool InitOnce() {
  if (!FuzzInitKernel()) return false;
  static ServerOptions options{};
  std::strcpy(options.language, "AMENG");
  options.enableFileLibraries = 1;
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options);
  return admInitPart1(0, DATE_NONE) == 0 && MmsInitPart1(1) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = InitOnce();
  if (!ready) std::abort();
  if (size == 0) return 0;
  FILE* file = fmemopen(const_cast<uint8_t*>(data), size, "r");
  if (file == nullptr) return 0;
  AdmServerIdentity identity;
  admSaveServerIdentity(&identity);
  const admServerAttributes* mark = admServerListHead();
  PvrDevconfigKept kept;
  int32_t classId = 0;
  // Every other input looks for a class, as a utility mode does.
  const char* wanted = (data[0] & 1) != 0 ? "FILECLASS" : "";
  int rc = pvrProcessDevconfig(&file, "fuzz.cfg", wanted, &classId, &kept);
  if (rc != 0 && rc != 1 && rc != 12 && rc != 21 && rc != 267) std::abort();
  std::fclose(file);
  size_t lines = 0;
  for (const auto& kind : kept.lines) lines += kind.size();
  if (rc != 0 && lines != 0) std::abort();  // a failed file keeps nothing
  MmsLockMutex();
  // ... and defines no library.
  if (rc != 0 && MmsGetGlobals()->libHead != nullptr) std::abort();
  MmsDestroyDrives();
  while (MmsLibDesc* lib = MmsGetGlobals()->libHead) {
    RemoveFromLibList(lib);
    MmsUnlockMutex();
    MmsLtsEndDeleteLib(lib, 1);
    MmsLockMutex();
    DestroyLibDesc(lib);
  }
  MmsUnlockMutex();
  std::string masked = pvrMaskDevconfigLine(std::string(reinterpret_cast<const char*>(data), size));
  (void)masked;
  admRestoreServerIdentity(&identity);
  admServerListTruncate(mark);
  return 0;
}
