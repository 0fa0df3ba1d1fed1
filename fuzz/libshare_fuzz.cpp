// Fuzz target of the library manager's side of a library-sharing session:
// each input is the byte stream a library client sends, read by the
// manager's verb loop through the session layer's verb reader and check,
// and handed to the request handlers. The manager's device-layer services
// answer from the input's first byte (0, 20, 46, 71 or 21), so every
// answer path runs; the handlers' answers are drained on a thread of their
// own. The loop ends with SignOff, a failed handler or the end of input.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "kernel/pk.h"
#include "library/mm.h"
#include "library/mms_share_int.h"
#include "contract/sm_desc.h"

namespace {

int gRc = 0;

int FdSend(void* handle, const void* bytes, int32_t length) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
  const auto* p = static_cast<const char*>(bytes);
  for (int32_t done = 0; done < length;) {
    ssize_t n = send(fd, p + done, static_cast<size_t>(length - done), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<int32_t>(n);
  }
  return 0;
}
int FdRecv(void* handle, void* buffer, int32_t length) {
  const int fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
  auto* p = static_cast<char*>(buffer);
  for (int32_t done = 0; done < length;) {
    ssize_t n = recv(fd, p + done, static_cast<size_t>(length - done), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    done += static_cast<int32_t>(n);
  }
  return 0;
}
int FdFlush(void*) { return 0; }
void FdAbort(void* handle) { shutdown(static_cast<int>(reinterpret_cast<intptr_t>(handle)), SHUT_RDWR); }
const char* FdMethod(void*) { return "Tcp/Ip"; }

// Services that answer the chosen code; the mount names a drive.
mm::share::ManagerServices Services() {
  mm::share::ManagerServices v{};
  v.querySharedLibrary = [](const char* library, SmLibDesc** out) {
    *out = nullptr;
    if (gRc != 0) return gRc;
    auto* lib = static_cast<SmLibDesc*>(PK_ALLOC(sizeof(SmLibDesc)));
    if (lib == nullptr) return 20;
    std::memset(lib, 0, sizeof(*lib));
    std::snprintf(lib->name, sizeof(lib->name), "%s", library);
    *out = lib;
    return 0;
  };
  v.querySharedLibVols = [](const char*, const char* volume, slist* list) {
    *list = volume != nullptr ? AddString(volume, nullptr) : nullptr;
    return gRc;
  };
  v.acquireSharedLibVol = [](const char*, const char*, const char*) { return gRc; };
  v.checkSharedLibVolOwner = [](const char*, const char*, const char*) { return gRc; };
  v.getLibraryDevClasses = [](const char*, int* count, int32_t** ids) {
    *count = 0;
    *ids = nullptr;
    return gRc;
  };
  v.deleteVolume = [](int32_t, const char*, int32_t) { return gRc; };
  v.mountSharedLibVol = [](const char*, char* volume, const char*, int, int, int, int32_t, int, slist, char* drive,
                           const char*, uint32_t, uint32_t, uint32_t, uint32_t, int, SessionDescriptor*,
                           char* device, const char*) {
    if (volume[0] == '\0') std::snprintf(volume, MMS_VOLNAME_SIZE, "SCRATCH1");
    std::snprintf(drive, 31, "DRIVE1");
    std::snprintf(device, 65, "/dev/null");
    return gRc;
  };
  v.dismountSharedLibVol = [](const char*, const char*, const char*, const char*) { return gRc; };
  v.freeSharedLibDrives = [](const char*, const char*) { return gRc; };
  v.confirmSharedDriveOwner = [](const char*, const char*, const char*) { return gRc; };
  v.checkoutSharedLibVol = [](const char*, const char*, int, int, int, int) { return gRc; };
  v.changeSharedMpStatus = [](const char*, const char*, const char*, int32_t, int, int, const char*) { return gRc; };
  v.testAnyDrivePath = [](tmTxnDesc*, const char*, const char*, int* exists) {
    *exists = 1;
    return gRc;
  };
  v.ownServerName = []() { return std::string("MGR1"); };
  return v;
}

SmAnchor gAnchor{};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (!FuzzInitKernel()) return 1;
  pkCreateMutex(&gAnchor.mutex);
  pkCreateCondition(&gAnchor.abortDoneCond);
  pkSetAnchor(ANCHOR_SESSION, &gAnchor);
  mm::share::ManagerServices v = Services();
  mm::share::SetServicesForTest(&v);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int codes[] = {0, 20, 46, 71, 21};
  gRc = codes[data[0] % 5];
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  // The client's bytes, then the end of its side for writing.
  std::thread writer([&] {
    FdSend(reinterpret_cast<void*>(static_cast<intptr_t>(fds[1])), data + 1, static_cast<int32_t>(size - 1));
    shutdown(fds[1], SHUT_WR);
    char sink[4096];
    while (recv(fds[1], sink, sizeof(sink), 0) > 0) {
    }
  });
  SessionDescriptor s{};
  std::memcpy(s.eyeCatcher, "SESSDESC", 8);
  s.sessType = 16;
  s.sessNum = 1;
  s.state = SESS_STATE_RUNNING;
  s.dataPending = -1;
  s.crcMode = SM_CRC_NO;
  s.clientKind = SM_CLIENT_SERVER;
  std::snprintf(s.nodeName, sizeof(s.nodeName), "AGENT1");
  s.verbBufPtr = static_cast<unsigned char*>(PK_ALLOC(512));
  s.verbBufSize = 512;
  s.pushBufPtr = static_cast<unsigned char*>(PK_ALLOC(512));
  s.pushBufSize = 512;
  s.comm = CommMethodVector{reinterpret_cast<void*>(static_cast<intptr_t>(fds[0])), nullptr, FdSend, FdRecv,
                            FdFlush, FdAbort, FdMethod, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  SmLibraryServerSession(&s);
  shutdown(fds[0], SHUT_RDWR);
  writer.join();
  PK_FREE(s.verbBufPtr);
  PK_FREE(s.pushBufPtr);
  close(fds[0]);
  close(fds[1]);
  return 0;
}
