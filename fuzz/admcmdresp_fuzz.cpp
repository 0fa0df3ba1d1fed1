// Fuzz target of the reader of command responses on the in-process
// administrative session of an import: each input is the body of a stream of
// AdmCmdResp verbs, cut into verbs at lengths taken from the input. The
// session side of an in-memory connection sends the verbs and lets go; the
// import side reads responses with XiGetCmdResponse until the reading fails.
// A read past any buffer, or a wait that never ends, is a finding.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "exportimport/ex_int.h"
#include "fuzz/fuzz_support.h"
#include "kernel/pk.h"

namespace {

const uint8_t* g_data = nullptr;
size_t g_size = 0;

int Feed(void* endpoint) {
  size_t at = 0;
  while (at < g_size) {
    size_t slice = 1 + g_data[at] % 200;
    at++;
    if (slice > g_size - at) slice = g_size - at;
    std::vector<unsigned char> verb(4 + slice);
    verb[0] = static_cast<unsigned char>((4 + slice) >> 8);
    verb[1] = static_cast<unsigned char>(4 + slice);
    verb[2] = 241;
    verb[3] = 0xA5;
    std::memcpy(verb.data() + 4, g_data + at, slice);
    at += slice;
    if (xiSend(endpoint, verb.data(), static_cast<int32_t>(verb.size())) != 0) break;
  }
  xiFlush(endpoint);
  xiEndSessionSide(endpoint);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return FuzzInitKernel() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  g_data = data;
  g_size = size;
  void* e = xiInitSessionWith("ADMIN1", Feed);
  if (e == nullptr) return 0;
  for (int n = 0; n < 64; n++) {
    XiRespHandle* h = nullptr;
    int rc = XiGetCmdResponse(e, &h);
    XiFreeRespHandle(&h);
    if (rc < -1) break;
  }
  xiAbort(e);
  return 0;
}
