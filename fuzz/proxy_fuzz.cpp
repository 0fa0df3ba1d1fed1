// Fuzz target of what a web proxy sends: the first input byte's low bits
// choose how many of the following bytes form the ProxyClient verb whose
// name is taken, and the rest arrives as the proxy's command, cut into
// receives by the second byte, read until it is whole, deciphered and split
// into its URL and options. A read or write past a buffer is a sanitizer
// report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "kernel/des.h"
#include "contract/sm_desc.h"
#include "web/ht_int.h"
#include "web/pxy.h"

namespace {

struct Feed {
  const uint8_t* data;
  size_t size;
  size_t at;
  size_t piece;
};

int Recv(void* handle, void* buffer, int32_t length) {
  auto* f = static_cast<Feed*>(handle);
  size_t n = f->size - f->at;
  if (n > f->piece) n = f->piece;
  if (length >= 0 && n > static_cast<size_t>(length)) n = static_cast<size_t>(length);
  std::memcpy(buffer, f->data + f->at, n);
  f->at += n;
  return static_cast<int>(n);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = FuzzInitKernel();
  if (!ready || size < 2) return 0;
  size_t verbLength = data[0] & 0x3F;
  size_t piece = 1 + data[1];
  data += 2;
  size -= 2;
  if (verbLength > size) verbLength = size;
  std::vector<uint8_t> verb(data, data + verbLength);
  char name[HT_NAME_SIZE];
  PxyAdminName(verb.data(), static_cast<uint32_t>(verb.size()), name);

  static DesKeySchedule* key = [] {
    DesKeySchedule* k = nullptr;
    desOpenKey(0x01234567, 0x89ABCDEF, &k);
    return k;
  }();
  if (key == nullptr) return 0;
  SessionDescriptor session{};
  Feed feed{data + verbLength, size - verbLength, 0, piece};
  session.comm.handle = &feed;
  session.comm.Recv = Recv;
  // A small maximum so that the full-buffer end is reached as well.
  constexpr int kMaximum = 4096;
  std::vector<char> buffer(kMaximum + 1, '\0');
  int n = recvCommand(&session, key, buffer.data(), kMaximum);
  if (n > 0) {
    char* url = nullptr;
    char* post = nullptr;
    char* proxyUrl = nullptr;
    PxyParseCommand(buffer.data(), &url, &post, &proxyUrl);
  }
  return 0;
}
