// mm: libraries, drives and media. Each part keeps its declarations in a
// section of its own.
#pragma once

// ===========================================================================
// Library client sessions (the session-type handlers call this)
// ===========================================================================

struct SessionDescriptor;

// The session loop of a library client server (type 16) until it ends.
void SmLibraryServerSession(SessionDescriptor* session);
