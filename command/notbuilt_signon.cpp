// Stand-in for the client event vectors that the session start reads, until
// event logging builds them: no client event is enabled for any receiver.
#include <cstring>

#include "command/adm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int admElBuildClientVectors(const char* nodeName, unsigned char* vectors) {
  if (nodeName == nullptr || vectors == nullptr) return 14;
  std::memset(vectors, 0, ADM_CLIENT_EVENT_VECTORS_SIZE);
  return 0;
}

