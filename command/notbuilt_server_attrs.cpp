// Stand-ins for the attributes of this server that the session-type
// handlers read, until the command processor is built. They answer through
// the sign-on answerer of identity/adm.h; without one: cross-definition not
// allowed, no server event vectors. (The server password is this server's
// identity: command/server_identity.cpp.) Open registration is
// never allowed in this build.
#include <cstring>

#include "command/adm.h"
#include "identity/adm.h"
#include "kernel/notbuilt.h"

ZOZ_NOT_BUILT int admCrossdefine() {
  AdmIdentityVector v = admGetIdentityVector();
  return v.crossdefine != nullptr ? v.crossdefine() : 0;
}

int admOpenRegAllowed() { return 0; }

ZOZ_NOT_BUILT int admElBuildServerVectors(const char* serverName, unsigned char* vectors) {
  if (serverName == nullptr || vectors == nullptr) return 14;
  AdmIdentityVector v = admGetIdentityVector();
  return v.buildServerVectors != nullptr ? v.buildServerVectors(serverName, vectors) : 14;
}
