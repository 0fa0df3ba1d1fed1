// Internals of the session start (session/session_start.cpp) that its tests
// call directly: the choice of a session's language from the SignOn field,
// and the end report of a session whose handler has returned.
#pragma once

#include <cstdint>
#include "contract/sm_desc.h"

struct SessionDescriptor;

namespace sm {

// Sets the session's language from the language field of SignOn (`length`
// bytes at `field`): a code record or a name, only ever a supported locale
// name or AMENG (else the LANGUAGE option's, else AMENG).
void SelectSessionLanguage(SessionDescriptor* session, const unsigned char* field, uint32_t length);
// Sets the state "ending" and issues the session's end message: the normal
// one when no termination reason is set after a flush, else the one of the
// reason.
void ReportSessionEnd(SessionDescriptor* session);

}  // namespace sm
