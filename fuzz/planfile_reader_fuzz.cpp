// Fuzz target of the reader of a recovery plan object read back from a
// target server: the first two input bytes give the object header size the
// inventory would report and the third the size of the pieces the retrieve
// delivers; the rest is the stored object. Each piece is copied into a heap
// block of exactly its size, and the plan text the reader passes on goes to
// the display of the plan's lines with every stanza requested, the way
// QUERY RPFCONTENT uses it. A read or write past a block is a sanitizer
// report.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "recovery/rvx_plan_int.h"
#include "recovery/rvx_rpf_int.h"

namespace {

struct Context {
  PlanFileQuery* text;
  PlanFileStanzaList stanzas;
};

int Send(void* c, const unsigned char* data, int length) {
  return smRvxSendPlanfile(data, length, static_cast<Context*>(c)->text);
}

int Header(void* c, const char* platform) {
  auto* x = static_cast<Context*>(c);
  std::snprintf(x->text->platform, sizeof x->text->platform, "%s", platform);
  int all[RVX_STANZA_ROWS];
  for (int i = 0; i < RVX_STANZA_ROWS; ++i) all[i] = i;
  return RvxBuildStanzaList(all, RVX_STANZA_ROWS, platform, &x->stanzas);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FuzzStartKernelUnchecked();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const int headerSize = (data[0] << 8 | data[1]) % 64;
  const size_t piece = data[2] == 0 ? 1 : data[2];
  data += 3;
  size -= 3;
  static RvxPlanReader reader;
  RvxPlanReaderInit(&reader, headerSize, size);
  reader.onHeader = Header;
  static PlanFileQuery text;
  std::memset(&text, 0, sizeof text);
  text.stream = nullptr;
  std::snprintf(text.sourceNode, sizeof text.sourceNode, "SRCS");
  Context c{&text, {}};
  text.stanzas = &c.stanzas;
  int rc = 0;
  for (size_t at = 0; at < size && rc == 0; at += piece) {
    const size_t n = piece < size - at ? piece : size - at;
    std::vector<unsigned char> block(data + at, data + at + n);
    rc = RvxPlanReaderFeed(&reader, block.data(), static_cast<int>(n), Send, &c);
  }
  if (rc == 0 && RvxPlanReaderEnd(&reader) == 0) smRvxSendPlanfile(nullptr, 0, &text);
  RvxFreeStanzaList(&c.stanzas, nullptr, "QUERY RPFCONTENT", 0);
  return 0;
}
