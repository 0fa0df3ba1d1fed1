// The SNMP subagent link: each input is what a subagent answers on its
// connections, handed out as the link asks for it (registration
// confirmation, port confirmation; past the end of the input a receive fails
// as a closed connection does). The link runs with its own threads through
// snmpInit; the target waits until the input is used up, then halts it.
#include <atomic>
#include <cstdint>
#include <cstring>

#include "contract/snmp.h"
#include "fuzz/fuzz_support.h"
#include "kernel/opt.h"
#include "kernel/pk.h"
#include "contract/comm.h"

namespace {

const uint8_t* gInput = nullptr;
std::atomic<size_t> gLeft{0};
std::atomic<size_t> gAt{0};
std::atomic<int> gDried{0};  // receives that found the input used up
std::atomic<int64_t> gLastRecv{0};
int gHandle = 1;

int Begin(void*, int32_t) { return 0; }
int Send(void*, const void*, int32_t) { return 0; }
int Flush(void*) { return 0; }
void Abort(void*) {}
const char* Method(void*) { return "Tcp/Ip"; }
int Recv(void*, void* buffer, int32_t length) {
  gLastRecv = pkMonotonicMs();
  size_t at = gAt.load();
  if (length < 0 || static_cast<size_t>(length) > gLeft.load() - at) {
    ++gDried;
    return -1;
  }
  std::memcpy(buffer, gInput + at, static_cast<size_t>(length));
  gAt += static_cast<size_t>(length);
  return 0;
}
int Open(const char*, const char*, CommMethodVector* vector) {
  *vector = CommMethodVector{&gHandle, Begin, Send, Recv, Flush, Abort, Method,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return 0;
}

PlatformOptions gOptions{};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = [] {
    if (!FuzzInitKernel()) return false;
    pkSetAnchor(ANCHOR_PLATFORM_OPTIONS, &gOptions);
    psOptionsDefaults();
    gOptions.snmpHeartbeatInterval = 0;
    smOutBoundRegisterOpenRtn(COMM_METHOD_TCPIP, Open);
    return true;
  }();
  if (!ready) return 0;
  gInput = data;
  gAt = 0;
  gLeft = size;
  gDried = 0;
  if (snmpInit() != 0) return 0;
  // The link's thread reads until the input is used up or its exchange is
  // over (it waits for nothing with a heartbeat interval of 0: 50 ms without
  // a receive mean it has ended); a bound keeps any input from hanging the
  // target.
  gLastRecv = pkMonotonicMs();
  for (int i = 0; i < 2000 && gDried.load() == 0 && gAt.load() < size && pkMonotonicMs() - gLastRecv.load() < 50;
       ++i)
    pkDelayThread(1);
  snmpHalt();
  return 0;
}
