// The operation vectors through which the transaction and lock managers
// reach the database-server client and the session manager (kernel/tm.h), and the calls that answer for an empty slot. The
// recovery log's vector is kept with the log records (kernel/txn_log.cpp).
#include "kernel/op_vector.h"
#include "kernel/tm_int.h"

namespace {

// Each vector sits in its own file-local holder, so the code below reads a slot only through
// Client() or Sessions().
pk::OpVector<SmTmClientVector> gClient;
pk::OpVector<TmSessionVector> gSessions;

SmTmClientVector Client() { return gClient.Get(); }
TmSessionVector Sessions() { return gSessions.Get(); }

// Returned in place of a slot's own result, so a caller cannot tell an empty slot from a function
// that itself returned 7.
constexpr int kServerUnreachable = 7;
constexpr int kNoSessionMatched = 4;

}  // namespace

SmTmClientVector smSetTmClientVector(const SmTmClientVector* vector) { return gClient.Set(vector); }

SmTmClientVector smGetTmClientVector() { return Client(); }

TmSessionVector tmSetSessionVector(const TmSessionVector* vector) { return gSessions.Set(vector); }

namespace txnmgr {

int ServerBegin(tmidx* index) {
  // The test and the call use one local copy, so a vector set in between cannot empty the slot
  // after it was tested.
  SmTmClientVector v = Client();
  // With the parentheses, the name is not directly followed by "(", so a function-like macro of
  // that name does not expand here.
  return v.tmBegin != nullptr ? (v.tmBegin)(index) : kServerUnreachable;  // not the macro tmBegin
}

int ServerEnd(uint32_t word0, uint32_t word1, int abort) {
  SmTmClientVector v = Client();
  return v.tmEnd != nullptr ? v.tmEnd(word0, word1, abort) : kServerUnreachable;
}

int ServerLock(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
               uint16_t keyLength, int mode, int wait) {
  SmTmClientVector v = Client();
  return v.tmLock != nullptr ? v.tmLock(word0, word1, type, nameSpace, key, keyLength, mode, wait)
                             : kServerUnreachable;
}

// With an empty slot this does nothing, and the caller gets no sign of it.
void ServerUnLock(uint32_t word0, uint32_t word1, uint32_t type, uint32_t nameSpace, const void* key,
                  uint16_t keyLength) {
  SmTmClientVector v = Client();
  if (v.tmUnLock != nullptr) v.tmUnLock(word0, word1, type, nameSpace, key, keyLength);
}

// The return value tells only whether the slot was filled and called; the lock outcome is in
// *result. On false, neither *result nor *refused has been written.
bool ServerLockInOrder(uint32_t word0, uint32_t word1, const TmLockAsk* asks, int count, int wait, int* refused,
                       int* result) {
  SmTmClientVector v = Client();
  if (v.tmLockInOrder == nullptr) return false;
  *result = v.tmLockInOrder(word0, word1, asks, count, wait, refused);
  return true;
}

// True means the call was made, not that each name was unlocked.
bool ServerUnLockInOrder(uint32_t word0, uint32_t word1, const TmLockAsk* names, int count) {
  SmTmClientVector v = Client();
  if (v.tmUnLockInOrder == nullptr) return false;
  v.tmUnLockInOrder(word0, word1, names, count);
  return true;
}

int ServerFlushOpQueue(uint32_t word0, uint32_t word1) {
  SmTmClientVector v = Client();
  return v.flushOpQueueImmediate != nullptr ? v.flushOpQueueImmediate(word0, word1) : kServerUnreachable;
}

// An empty slot gives 4 here, not the 7 of the client calls.
int CancelSessionNumber(int32_t number) {
  TmSessionVector v = Sessions();
  return v.cancelSessionNumber != nullptr ? v.cancelSessionNumber(number) : kNoSessionMatched;
}

}  // namespace txnmgr
