// Fuzz target of the sign-on path: the input bytes are what the peer sends on
// a connection. The session runs on the fuzzer's thread through
// smExecuteSession with an in-memory connection (sends are dropped, a receive
// past the input fails like a closed connection), so every input goes through
// the verb reader, verb validation, Identify, SignOn, the extended sign-on and
// the session-type handlers with their DES exchanges. Administrator records
// are answered by a small directory, so the administrative handlers reach the
// exchanges instead of stopping at "not registered"; node sign-ons run the
// node services, which without a database refuse at the node's open.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "contract/adm.h"
#include "fuzz/fuzz_support.h"
#include "identity/ident.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "contract/sm.h"

namespace {

struct Input {
  const uint8_t* data;
  size_t size;
  size_t at;
};

int Send(void*, const void*, int32_t) { return 0; }
int Recv(void* handle, void* buffer, int32_t length) {
  auto* in = static_cast<Input*>(handle);
  if (length < 0 || in->size - in->at < static_cast<size_t>(length)) {
    in->at = in->size;
    return -1;
  }
  std::memcpy(buffer, in->data + in->at, static_cast<size_t>(length));
  in->at += static_cast<size_t>(length);
  return 0;
}
int Flush(void*) { return 0; }
void Abort(void* handle) {
  auto* in = static_cast<Input*>(handle);
  in->at = in->size;
}
const char* Method(void*) { return "Tcp/Ip"; }
void Address(void*, char* address, char* port) {
  std::strcpy(address, "127.0.0.1");
  std::strcpy(port, "1500");
}

AdmIdentityVector Directory() {
  AdmIdentityVector v{};
  v.openAdmin = [](const char*, char* password, int* length, int* expired, PackedDate* date, char* notice) {
    std::strcpy(password, "ADMINPW");
    *length = 7;
    *expired = 0;
    *date = PackedDate{125, 6, 7, 8, 9, 10};
    notice[0] = '\0';
    return 0;
  };
  v.closeAdmin = [](const char*) {};
  v.updateAdminSignOn = [](const char*, int) { return 0; };
  v.getAdminLogonAuths = [](tmTxnDesc*, const char*, int32_t, uint16_t* mask) {
    *mask |= 3;
    return 0;
  };
  return v;
}

bool InitOnce() {
  if (!FuzzInitKernel()) return false;
  static ServerOptions options{};
  std::strcpy(options.language, "AMENG");
  options.txnGroupMax = 256;
  options.commTimeout = 60;
  options.unicodeEnabled = 1;
  pkSetAnchor(ANCHOR_SERVER_OPTIONS, &options);
  AdmIdentityVector identity = Directory();
  admSetIdentityVector(&identity);
  SmTmClientVector server{};
  server.tmBegin = [](tmidx*) { return 0; };
  server.tmEnd = [](uint32_t, uint32_t, int) { return 0; };
  smSetTmClientVector(&server);
  if (tmInit(10, 0) != 0) return false;
  return smInit(4, 0, 0) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = InitOnce();
  if (!ready) std::abort();
  Input in{data, size, 0};
  smExecuteSession(&in, nullptr, Send, Recv, Flush, Abort, Method, Address, nullptr);
  return 0;
}
