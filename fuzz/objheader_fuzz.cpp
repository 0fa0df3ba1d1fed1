// Fuzz target of the stored object headers that a restore reads back from a
// volume: each input is one stored header. It is copied into a heap block of
// exactly its size, checked, and when the check passes it is rewritten for a
// peer of the same form (in place or rebuilt) and converted to the other
// backup form against fixed current names, the way the rewriters of a
// restore use it. A read or write past the block is a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "node/node_int.h"

namespace {

node::NhText Text(const char* t) { return {t, static_cast<uint32_t>(std::strlen(t))}; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzStartKernelUnchecked();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<unsigned char> block(data, data + size);
  if (node::NhCheckStoredHeader(block.data(), static_cast<uint32_t>(block.size())) != 0) return 0;
  node::NhCurrent cur{};
  cur.hl = Text("/home/user");
  cur.ll = Text("/a-rather-longer-low-level-name.txt");
  cur.owner = Text("owner");
  cur.objInfo = Text("attributes");
  cur.mc = Text("MGMTCLASS");
  cur.cg = Text("STANDARD");
  cur.alias = Text("/migrated/file");
  cur.invType = 9;
  cur.state = 1;
  cur.baseId = 42;
  int code = block[2];
  if (code == node::NH_BACKINSNORM || code == node::NH_BACKINSNORM_ENH) {
    unsigned char* converted = nullptr;
    uint32_t length = 0;
    int to = code == node::NH_BACKINSNORM ? node::NH_BACKINSNORM_ENH : node::NH_BACKINSNORM;
    if (node::NhConvert(block.data(), to, cur, "fuzz", &converted, &length) == 0) {
      if (node::NhCheckStoredHeader(converted, length) != 0) __builtin_trap();
      PK_FREE(converted);
    }
  }
  if (code != node::NH_ARCHINSNORM) {
    unsigned char* out = nullptr;
    uint32_t length = 0;
    if (node::NhRewrite(block.data(), cur, "fuzz", &out, &length) == 0 && out != block.data()) PK_FREE(out);
  }
  return 0;
}
