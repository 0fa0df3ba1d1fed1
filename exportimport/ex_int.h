// ex: declarations shared by the files of export and import only.
#pragma once

#include <cstdint>

#include "kernel/pk.h"

// ---------------------------------------------------------------------------
// In-memory connection
// ---------------------------------------------------------------------------

// xiInitSession with another entry on the session side's endpoint than
// XiSessionThread (the entry must end with xiEndSessionSide).
void* xiInitSessionWith(const char* ownerName, PkThreadEntry entry);
// The session side lets go for good (what XiSessionThread does when its
// session has ended); the endpoint must not be used after it.
void xiEndSessionSide(void* sessionEndpoint);
// The transfers now under way on the connection, both sides together (a
// call blocked on a full or empty buffer counts): -1 for no endpoint.
int xiCallsUnderWay(void* endpoint);
