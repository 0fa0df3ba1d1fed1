// vb: the verb transport of a session, beneath every component. It names
// the verb codes, converts the values that verb bodies carry to and from
// their network forms, frames, sends, receives, pushes back and flushes the
// verbs of a session through the connection its descriptor carries, and
// checks every verb received or about to be sent. The codes and the form of
// a header are the contract's (contract/verb.h), which this header brings
// along. See verb/README.md.
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "contract/verb.h"

struct SessionDescriptor;

// ===========================================================================
// Verb names and network conversions (verb/verb_codes.cpp,
// verb/net_convert.cpp)
// ===========================================================================

// The named verbs in code order (SM_NAMED_VERB_COUNT rows).
struct SmVerbName {
  uint32_t code;
  const char* name;
};
constexpr int SM_NAMED_VERB_COUNT = 262;
extern const SmVerbName smVerbNames[SM_NAMED_VERB_COUNT];

// The name of a verb code, or "(Unknown)" for a code without a name (the
// unnamed valid codes included). The text is static.
const char* SmVerbType(uint32_t code);

// "Recv" for SM_VERB_RECEIVED, "Sent" for any other value.
const char* SmVerbState(int direction);

// 1 for the verbs that carry every name of the object they insert
// (BackInsNorm, ArchInsNorm, MigrInsNorm, BackInsNormEnhanced), so that a copy
// can stand in front of stored data as its object header; otherwise 0.
int smIsSelfDescribingVerb(int code);

// Writes the 7-byte network form of `date` to `out`: 0, or -1 for a null
// `out`. The markers (year byte 0 or 255) go out with five zero bytes.
int SmConvertToNetDate(PackedDate date, unsigned char* out);
// The server date of the 7 bytes at `net`: 0, or -1 for a null argument.
// The year byte is the year less 1900 taken modulo 256, and no field is
// checked: year 1900 reads as "no date" and year 2155 as the latest date.
// A handler that takes a date from a verb uses SmConvertFromNetDateChecked.
int SmConvertFromNetDate(const unsigned char* net, PackedDate* out);
// As SmConvertFromNetDate, but refuses a date that is not a real date and
// time: a year outside 1901 to 2154 other than the markers, a marker that the
// caller does not allow (`allowNull` for no date, `allowMax` for the latest
// date), or fields that IsValidDateTime refuses. 0 with *out set, 1 refused
// (*out is then the no-date value), -1 for a null argument.
int SmConvertFromNetDateChecked(const unsigned char* net, PackedDate* out, int allowNull, int allowMax);

// Object types, backup-group types and object-set protection between the
// server's values and their 1-byte network codes. Only the low 8 bits of the
// argument count; the result is 0 to 255.
int SmConvertToNetObjType(int type);
int SmConvertFromNetObjType(int code);
int SmConvertToNetGroupType(int type);
int SmConvertFromNetGroupType(int code);
int SmConvertToNetObjSetProt(int protection);
int SmConvertFromNetObjSetProt(int code);

// ===========================================================================
// Verb framing (verb/verb_framing.cpp)
// ===========================================================================

// The code and the total length of the verb whose header is at `verb`.
uint32_t SmGetVerbCode(const unsigned char* verb);
uint32_t SmGetVerbLength(const unsigned char* verb);
// 1 when the header at `verb` is the extended form.
int SmIsExtendedVerb(const unsigned char* verb);

// Sends one verb on the session. The header's length and code are the
// caller's; the magic byte is written here, and the body of a configuration
// verb is enciphered in place when the session has a key. A length above
// the form's limit is a program error that stops the server. 0, or -1 (the
// verb was refused, the session has ended, or the connection failed).
int SmSendVerb(SessionDescriptor* session, unsigned char* verb);
// SmSendVerb followed by SmFlushVerb, the verb and the flush in one wait of
// the session: the bytes on the connection are the same. 0, or -1.
int SmSendVerbAndFlush(SessionDescriptor* session, unsigned char* verb);
// Receives the next verb (a pushed one first) into the session's staging
// buffer: the verb, valid until the next receive, or null when the session
// has ended or ends now (its termination reason then says why).
unsigned char* SmRecvVerb(SessionDescriptor* session);
// Makes `verb` the verb that the next SmRecvVerb returns: 0 or -1. At most one
// verb is pushed at a time (a second push is a program error); Data verbs
// cannot be pushed.
int SmPushVerb(SessionDescriptor* session, unsigned char* verb);
// Transmits what the connection holds buffered: 0 or -1.
int SmFlushVerb(SessionDescriptor* session);
// Leaves what `session` holds buffered to be written when this thread next
// waits for an answer on another session, right after that session's own
// request was written (or at the latest when SmFlushVerb writes it): a verb
// whose answer the caller reads later goes out behind the request the
// thread sends meanwhile instead of in front of it. One session a thread;
// a call for another session writes the one left before at once.
void SmFlushAtNextWait(SessionDescriptor* session);
// Work this thread does at its next wait for an answer on a session other
// than `notFor`, right after that session's own request was written and
// before the buffer SmFlushAtNextWait left is: `work(context)` runs once
// (a retrieve list's answers from its client read while the database
// server works). A null `work` withdraws it.
void SmWorkAtNextWait(SessionDescriptor* notFor, void (*work)(void* context), void* context);
// Sends ConfirmResp with the result byte. The caller holds the session
// manager's mutex, and holds it again on return: 0 or -1.
int SmSendConfirmResp(SessionDescriptor* session, int result);

// ===========================================================================
// Verb validation
// ===========================================================================
//
// The checks of received verbs before any handler reads them, of verbs about
// to be sent, and of object headers (verb/verb_validate.cpp; the rule tables
// in verb/verb_validate_int.h; see verb/README.md, "Verb validation").

// 1 when a received verb passes the checks of its code: a known code, a verb
// at least as long as its code's fixed part, variable fields inside the verb
// and within their limits, coded values in range, a length within its form's
// limit. 0 otherwise, after ProtocolError for each failing check (a
// GroupHandler verb with a bad action fails with a diagnostic only). `verb`
// holds the whole verb its header announces; nothing past that is read, and
// the verb is not changed.
int SmIsValidVerb(SessionDescriptor* session, const unsigned char* verb);
// 1 when a verb about to be sent respects what the peer accepts: its
// low-level qualifier lengths at most 256, or 512 when the client announced
// capability 18. 0 after message 936 (or a diagnostic for a verb too short to
// hold the length); such a verb must not be sent.
int SmIsValidOutboundVerb(SessionDescriptor* session, const unsigned char* verb);
// 1 when `buffer` starts with a well-formed object header of `length` bytes:
// a short self-describing insert verb whose header length is the low 16 bits
// of `length` and whose length lies within its code's bounds; else 0. Only the
// 4 header bytes are read.
int smIsValidObjectHeader(const unsigned char* buffer, unsigned length);
// Reports a field of a received verb that failed its check: sets the
// session's termination reason to 5 (protocol error; it replaces a reason set
// before) under the session manager's mutex, then issues message 443 with the
// field's name and `position` as a byte offset from `verb`.
void ProtocolError(SessionDescriptor* session, const unsigned char* verb, const unsigned char* position,
                   const char* fieldName);

// ===========================================================================
// The session manager above
// ===========================================================================

// The one call of the transport into the session manager above it, through a
// vector filled when the program is loaded (startup/component_links.cpp), as
// the other floors' vectors are. The slot bears the name of the function it
// stands for. An empty slot answers as a session manager that is not there:
// the transport ends the session itself, setting its termination reason
// (the first one set stays) and aborting its connection.
struct VbSessionCalls {
  // Ends a session: a receive that finds data of a store still pending.
  int (*SmAbortSession)(SessionDescriptor* session, int reason);
};
// Puts the vector in force (copied); null empties it. Returns the vector in
// force before (the tests put it back).
VbSessionCalls vbSetSessionCalls(const VbSessionCalls* calls);
