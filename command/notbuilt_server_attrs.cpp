// Stand-in for the server event vectors that the session-type handlers
// read, until event logging builds them: they answer through the sign-on
// answerer of identity/adm.h; without one there are none (14).

#include "command/adm.h"
#include "identity/adm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int admElBuildServerVectors(const char* serverName, unsigned char* vectors) {
  if (serverName == nullptr || vectors == nullptr) return 14;
  AdmIdentityVector v = admGetIdentityVector();
  return v.buildServerVectors != nullptr ? v.buildServerVectors(serverName, vectors) : 14;
}
