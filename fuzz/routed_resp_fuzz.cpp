// Fuzz target of the reader of the records that another server sends back
// for a routed command: each input is the record stream as it arrives. The
// records are read until the stream ends, an end record comes or one is
// refused; a read past any buffer, or a table left open, is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "server/srvroute.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at;
};

int Get(void* context, unsigned char* into, uint32_t n) {
  auto* in = static_cast<Input*>(context);
  if (n > in->size - in->at) return 8;
  std::memcpy(into, in->data + in->at, n);
  in->at += n;
  return 0;
}

int gOpenTables = 0;
void Text(void*, int, int, const char* text, uint32_t length) {
  if (length > ADM_RESP_VALUE_MAX || text[length] != '\0') std::abort();
}
void Begin(void*, int) { ++gOpenTables; }
void Column(void*, int, int alignment, const char*, uint32_t length) {
  if (alignment < 1 || alignment > 3 || length > ADM_RESP_VALUE_MAX) std::abort();
}
void Value(void*, int, int, const unsigned char*, uint32_t length) {
  if (length > ADM_RESP_VALUE_MAX) std::abort();
}
void End(void*) { --gOpenTables; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size, 0};
  AdmRespSource source{Get, nullptr, &in};
  AdmRespSink sink{Text, Begin, Column, Value, End, nullptr};
  gOpenTables = 0;
  for (;;) {
    int kind = 0;
    int32_t rc = 0;
    if (admReadRespRecord(&source, &sink, &kind, &rc) != 0 || kind == ADM_RESP_END) break;
  }
  if (gOpenTables != 0) std::abort();
  return 0;
}
