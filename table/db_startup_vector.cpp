// The database-server client's exchanges of the server start-up and the time
// alignment go through the operation vector SmDbStartupVector (contract/sm.h):
// the client fills its empty slots when the storage agent's session manager
// starts (tb::SmDbClientInit), and tests fill it with a scripted database
// server. While a slot is empty (the server role) the call answers as for a
// database server that cannot be reached: no session can be had.
#include <mutex>

#include "kernel/out.h"
#include "contract/sm.h"

namespace {

std::mutex gVectorMutex;
SmDbStartupVector gVector{};

constexpr int kNoSession = 8;

}  // namespace

SmDbStartupVector smSetDbStartupVector(const SmDbStartupVector* vector) {
  std::lock_guard<std::mutex> guard(gVectorMutex);
  SmDbStartupVector before = gVector;
  gVector = vector != nullptr ? *vector : SmDbStartupVector{};
  return before;
}

SmDbStartupVector smGetDbStartupVector() {
  std::lock_guard<std::mutex> guard(gVectorMutex);
  return gVector;
}

int smCancelOldSess() {
  SmDbStartupVector v = smGetDbStartupVector();
  return v.cancelOldSess != nullptr ? v.cancelOldSess() : kNoSession;
}

int smQueryServerOption(const char* name, OptionValue* value) {
  SmDbStartupVector v = smGetDbStartupVector();
  return v.queryServerOption != nullptr ? v.queryServerOption(name, value) : kNoSession;
}

void smReleaseDomain(int32_t domainId, int scope) {
  SmDbStartupVector v = smGetDbStartupVector();
  if (v.releaseDomain != nullptr) v.releaseDomain(domainId, scope);
}

void smAdjustTime() {
  SmDbStartupVector v = smGetDbStartupVector();
  if (v.adjustTime != nullptr) {
    v.adjustTime();
    return;
  }
  outMsgf(3602);
}
