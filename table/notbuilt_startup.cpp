// Stand-ins for the database-server client's exchanges of the server start-up
// (and, for smAdjustTime in server/notbuilt_startup.cpp, the time alignment),
// until the database-server client is built.
//
// The calls go through the operation vector SmDbStartupVector (session/sm.h):
// the database-server client fills it when it starts, and tests fill it with
// a scripted database server. While a slot is empty the call answers as for a
// database server that cannot be reached: no session can be had.
#include <mutex>

#include "kernel/notbuilt.h"
#include "session/sm.h"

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

ZOZ_NOT_BUILT int smCancelOldSess() {
  SmDbStartupVector v = smGetDbStartupVector();
  return v.cancelOldSess != nullptr ? v.cancelOldSess() : kNoSession;
}

ZOZ_NOT_BUILT int smQueryServerOption(const char* name, OptionValue* value) {
  SmDbStartupVector v = smGetDbStartupVector();
  return v.queryServerOption != nullptr ? v.queryServerOption(name, value) : kNoSession;
}

ZOZ_NOT_BUILT void smReleaseDomain(int32_t domainId, int scope) {
  SmDbStartupVector v = smGetDbStartupVector();
  if (v.releaseDomain != nullptr) v.releaseDomain(domainId, scope);
}
