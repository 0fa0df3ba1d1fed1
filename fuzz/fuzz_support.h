// Start-up and input helpers shared by the fuzz targets. FuzzInitKernel
// starts the kernel's shared memory, monitor pools and thread package, and
// the output service with its messages sent to /dev/null, so the fuzzer's own
// output stays readable. The message repository is the build's
// (ZOZ_BINARY_DIR). True when all of it is up.
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "contract/sm_desc.h"
#include "contract/verb.h"

inline bool FuzzInitKernel() {
  setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  PkShmInit();
  if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
  if (PkThreadInit(nullptr) != 0) return false;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (outInit("AMENG", 3000) != 0) return false;
  static FILE* sink = std::fopen("/dev/null", "w");
  outChangeStdOut(sink, "/dev/null");
  return true;
}

// The same start-up for the targets that go on when a step fails: the thread
// package is started before the repository folder is named, and the signal
// mask is left as the thread package sets it.
inline void FuzzStartKernelUnchecked() {
  PkShmInit();
  if (pkGetAnchor(ANCHOR_MONITOR_POOLS) == nullptr) PkMonInit();
  PkThreadInit(nullptr);
  setenv("ZOZUZAR_DIR", ZOZ_BINARY_DIR, 1);
  outInit("AMENG", 3000);
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink != nullptr) outChangeStdOut(sink, "/dev/null");
}

// An input read as a peer's bytes on an in-memory connection: a receive takes
// the next bytes, and one past the end fails as a closed connection does;
// sends are dropped.
struct FuzzInput {
  const uint8_t* data;
  size_t size;
  size_t at;
};

inline int FuzzRecv(void* handle, void* buffer, int32_t length) {
  auto* in = static_cast<FuzzInput*>(handle);
  if (length < 0 || in->size - in->at < static_cast<size_t>(length)) return -1;
  std::memcpy(buffer, in->data + in->at, static_cast<size_t>(length));
  in->at += static_cast<size_t>(length);
  return 0;
}

inline int FuzzSend(void*, const void*, int32_t) { return 0; }

// A session whose connection reads the input; the caller frees it.
inline SessionDescriptor* FuzzInputSession(FuzzInput* in) {
  auto* session = static_cast<SessionDescriptor*>(std::calloc(1, sizeof(SessionDescriptor)));
  session->comm.handle = in;
  session->comm.Recv = FuzzRecv;
  session->comm.Send = FuzzSend;
  return session;
}

// Cuts the next verb out of an input at *at: one byte choosing the verb code
// (modulo codeCount), two bytes of body length (cut to what is left), then
// the body, behind an extended header stamped with the verb's exact length.
// The verb lies in a heap block of exactly its size, so a read past it is an
// address-sanitizer report; the caller frees it. The caller checks that
// three bytes are left.
inline unsigned char* FuzzCutVerb(const uint8_t* data, size_t size, size_t* at, const uint32_t* codes,
                                  size_t codeCount) {
  uint32_t code = codes[data[*at] % codeCount];
  size_t body = (static_cast<size_t>(data[*at + 1]) << 8) | data[*at + 2];
  *at += 3;
  if (body > size - *at) body = size - *at;
  size_t length = SM_EXT_VERB_HEADER_LENGTH + body;
  auto* v = static_cast<unsigned char*>(std::malloc(length));
  std::memset(v, 0, SM_EXT_VERB_HEADER_LENGTH);
  v[2] = 8;
  v[3] = SM_VERB_MAGIC;
  SetFour(v + 4, code);
  SetFour(v + 8, static_cast<uint32_t>(length));
  if (body > 0) std::memcpy(v + SM_EXT_VERB_HEADER_LENGTH, data + *at, body);
  *at += body;
  return v;
}
