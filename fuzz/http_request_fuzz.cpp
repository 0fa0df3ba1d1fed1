// Fuzz target of the HTTP request reader: the input is what a browser sends
// on a connection, delivered in receive blocks whose sizes the first bytes
// choose. Each block goes through the reader's line assembly, request-line and
// header parsing, the body and the request limits; a complete request's
// trace copy is masked as the session would mask it.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "web/ht.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes: the largest receive block (1 to 32,768 bytes).
  size_t block = (static_cast<size_t>(data[0]) << 8 | data[1]) % HT_RECV_BLOCK + 1;
  data += 2;
  size -= 2;
  smHttpDesc* reader = BeginHttpRequest();
  if (reader == nullptr) return 0;
  size_t at = 0;
  int rc = 0;
  while (at < size && rc == 0) {
    size_t n = size - at < block ? size - at : block;
    std::memcpy(reader->receive, data + at, n);
    rc = HtTakeBlock(reader, static_cast<int>(n));
    at += n;
  }
  if (rc == 1) {
    std::string url = reader->request->url;
    HtMaskSecrets(url.data(), static_cast<int>(url.size()));
  }
  EndHttpRequest(reader);
  return 0;
}
