// ex: export and import. Each part keeps its declarations in a section of
// its own.
#pragma once

// ===========================================================================
// Import from another server (the session-type handlers call this)
// ===========================================================================

struct SessionDescriptor;

// Runs the import of the data another server sends over the session (type
// 17) until it ends.
void SmServerImportSession(SessionDescriptor* session);
