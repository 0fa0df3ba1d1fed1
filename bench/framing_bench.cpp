// Verb framing throughput: 1 MB ExtendedData verbs sent with SmSendVerb and
// received with SmRecvVerb on a session whose peer validates the protocol
// (mode ALL: a CRC verb computed in front of each verb sent, and checked for
// each verb received). The connection is in memory, so the figures are those
// of the framing, the CRC and the copies of a receive, without a network.
#include <signal.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

#include "kernel/crc.h"
#include "kernel/pk.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

namespace {

constexpr uint32_t kVerbLength = MAX_EXT_VERB_LENGTH;

// The connection: sends are counted and dropped; receives copy from a wire
// image that repeats for ever.
struct MemoryConnection {
  std::vector<unsigned char> wire;
  size_t at = 0;
  uint64_t sent = 0;
};

int MemSend(void* handle, const void*, int32_t length) {
  static_cast<MemoryConnection*>(handle)->sent += static_cast<uint32_t>(length);
  return 0;
}

int MemRecv(void* handle, void* buffer, int32_t length) {
  auto* c = static_cast<MemoryConnection*>(handle);
  auto* out = static_cast<unsigned char*>(buffer);
  size_t left = static_cast<size_t>(length);
  while (left > 0) {
    size_t n = std::min(left, c->wire.size() - c->at);
    std::memcpy(out, c->wire.data() + c->at, n);
    out += n;
    left -= n;
    c->at = (c->at + n) % c->wire.size();
  }
  return 0;
}

int MemFlush(void*) { return 0; }
void MemAbort(void*) {}
const char* MemMethod(void*) { return "Memory"; }

SmAnchor* Anchor() {
  static SmAnchor* anchor = [] {
    benchsupport::StartThreads();
    auto* a = static_cast<SmAnchor*>(std::calloc(1, sizeof(SmAnchor)));
    pkCreateMutex(&a->mutex);
    pkSetAnchor(ANCHOR_SESSION, a);
    return a;
  }();
  return anchor;
}

SessionDescriptor* NewSession(MemoryConnection* connection) {
  Anchor();
  auto* s = static_cast<SessionDescriptor*>(std::calloc(1, sizeof(SessionDescriptor)));
  std::memcpy(s->eyeCatcher, "SESSDESC", 8);
  s->sessType = 4;
  s->sessNum = 1;
  s->state = SESS_STATE_RUNNING;
  s->dataPending = -1;
  s->crcMode = SM_CRC_ALL;
  s->inTxn = 1;
  s->verbBufPtr = static_cast<unsigned char*>(PK_ALLOC(512));
  s->verbBufSize = 512;
  s->pushBufPtr = static_cast<unsigned char*>(PK_ALLOC(512));
  s->pushBufSize = 512;
  s->comm = CommMethodVector{connection, nullptr, MemSend, MemRecv, MemFlush, MemAbort, MemMethod, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return s;
}

void FreeSession(SessionDescriptor* s) {
  PK_FREE(s->verbBufPtr);
  PK_FREE(s->pushBufPtr);
  std::free(s);
}

std::vector<unsigned char> DataVerb() {
  std::vector<unsigned char> verb(kVerbLength);
  for (size_t i = 0; i < verb.size(); ++i) verb[i] = static_cast<unsigned char>(i * 2654435761u >> 24);
  std::memset(verb.data(), 0, 12);
  verb[2] = static_cast<unsigned char>(SM_VERB_EXTENDED_MARK);
  verb[3] = SM_VERB_MAGIC;
  SetFour(verb.data() + 4, VERB_ExtendedData);
  SetFour(verb.data() + 8, kVerbLength);
  return verb;
}

void SendDataVerbsWithCrc(benchmark::State& state) {
  MemoryConnection connection;
  SessionDescriptor* s = NewSession(&connection);
  std::vector<unsigned char> verb = DataVerb();
  for (auto _ : state) {
    if (SmSendVerb(s, verb.data()) != 0) {
      state.SkipWithError("send failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kVerbLength);
  FreeSession(s);
}

void ReceiveDataVerbsWithCrc(benchmark::State& state) {
  MemoryConnection connection;
  std::vector<unsigned char> verb = DataVerb();
  uint32_t crc = 0;
  vek_crc_32(verb.data(), static_cast<int>(verb.size()), &crc);
  // The wire: the CRC verb, then the verb it covers.
  connection.wire.resize(SM_CRC_VERB_LENGTH);
  unsigned char* c = connection.wire.data();
  std::memset(c, 0, SM_CRC_VERB_LENGTH);
  c[2] = static_cast<unsigned char>(SM_VERB_EXTENDED_MARK);
  c[3] = SM_VERB_MAGIC;
  SetFour(c + 4, VERB_CRCVerb);
  SetFour(c + 8, SM_CRC_VERB_LENGTH);
  SetFour(c + 13, crc);
  SetFour(c + 17, VERB_ExtendedData);
  connection.wire.insert(connection.wire.end(), verb.begin(), verb.end());
  SessionDescriptor* s = NewSession(&connection);
  for (auto _ : state) {
    unsigned char* got = SmRecvVerb(s);
    if (got == nullptr || s->crcFailed != 0) {
      state.SkipWithError(("receive failed, reason " + std::to_string(s->termReason) + " crc " + std::to_string(s->crcFailed)).c_str());
      break;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kVerbLength);
  FreeSession(s);
}

}  // namespace

BENCHMARK(SendDataVerbsWithCrc)->Unit(benchmark::kMicrosecond);
BENCHMARK(ReceiveDataVerbsWithCrc)->Unit(benchmark::kMicrosecond);
