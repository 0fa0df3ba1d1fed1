// Internals shared by the two halves of the outbound session code
// (session/outbound.cpp, sign-on; session/outbound_recovery.cpp, recovery of
// a lost session). See session/README.md, "Outbound sessions".
#pragma once

#include "contract/sm_outbound.h"

namespace sm {

// Closes the descriptor's session, when it has one, and leaves it not signed
// on with no valid session key.
void CloseServerSession(SmServSess* d);

}  // namespace sm
