// Stand-ins for the administrative attributes and event logging that the
// session start reads, until the command processor is built. Authentication
// counts as on (the secure setting, and the one a new server starts with),
// and no client event is enabled for any receiver.
#include <cstring>

#include "command/adm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int admAuthenticating() { return 1; }

ZOZ_NOT_BUILT int admElBuildClientVectors(const char* nodeName, unsigned char* vectors) {
  if (nodeName == nullptr || vectors == nullptr) return 14;
  std::memset(vectors, 0, ADM_CLIENT_EVENT_VECTORS_SIZE);
  return 0;
}

namespace {
AdmConvStateVector convVector{};
}

AdmConvStateVector admSetConvStateVector(const AdmConvStateVector* vector) {
  AdmConvStateVector before = convVector;
  convVector = vector != nullptr ? *vector : AdmConvStateVector{};
  return before;
}

ZOZ_NOT_BUILT int admGetNodeConvState(const char* nodeName, int32_t* state) {
  if (convVector.getNodeConvState != nullptr) return convVector.getNodeConvState(nodeName, state);
  return 1;
}

ZOZ_NOT_BUILT int admSetNodeConvState(const char* nodeName, int32_t newState) {
  if (convVector.setNodeConvState != nullptr) return convVector.setNodeConvState(nodeName, newState);
  return 1;
}

ZOZ_NOT_BUILT int admSubfileAllowed() { return 0; }
