// sm event forwarding: the EventLog verb between a server and its event
// server, the event-server receiver (receiver 8) that forwards this
// server's events, and the event-logging session (type 12) that logs the
// events another server forwards. See server/README.md ("Event forwarding").
#pragma once

#include <cstdint>
#include "contract/sm_desc.h"

struct SessionDescriptor;
struct OutputStream;
struct ExternalEvent;

constexpr int SM_EVENTLOG_FIXED = 30;
constexpr int SM_EVENTLOG_MAX = 3542;       // the saved copy: the largest verb
constexpr int SM_EVENT_TEXT_MAX = 1600;     // message text
constexpr int SM_EVENT_INSERTS_MAX = 1400;  // insert data
constexpr int SM_EVENT_TRAIL_MAX = 512;     // source trail
constexpr int SM_EVENT_MAX_INSERTS = 10;
constexpr int SM_CHARSET_ASCII = 0x15;
constexpr int SM_CHARSET_EBCDIC = 0x16;
constexpr int SM_EVENT_RETRIES = 6;
constexpr int SM_EVENT_RETRY_MS = 120 * 1000;

// One EventLog verb's fields; the texts point into the verb (not
// terminated).
struct SmEventLogFields {
  int32_t number;
  int severity;
  int insertCount;
  int charset;
  const unsigned char* text;
  int textLength;
  const unsigned char* inserts;
  int insertLength;
  const unsigned char* trail;
  int trailLength;
};

// Builds the verb into `out` (`outSize` bytes): its length, or -1 when a
// field passes its limit or the verb does not fit.
int smBuildEventLog(const SmEventLogFields& fields, unsigned char* out, int outSize);
// Reads a verb of `length` bytes: 0, or 10 after a diagnostic when the
// header, an (offset, length) pair or a field's limit does not hold. The
// insert count is given as sent (the caller refuses more than 10).
int smReadEventLog(const unsigned char* verb, int length, SmEventLogFields* fields);

// The trail an event leaves this server with: `start` (may be empty), ">"
// and `own`; when that would pass 512 characters, the first name of
// `start`, ">...>" and `own`, with *shortened 1. Returns the length written
// into `out` (SM_EVENT_TRAIL_MAX + 1 bytes, terminated).
int smEventTrail(const char* start, int startLength, const char* own, char* out, int* shortened);
// 1 when `name` is one of the ">"-separated names of the trail.
int smTrailNames(const unsigned char* trail, int trailLength, const char* name);

// The receiver set of an event of a session's event vectors: 0, or 1 for
// an event number outside 0 to 9999 and 14000 to 14999.
int GetReceiverList(const unsigned char* vectors, int32_t eventNumber, unsigned char* receivers);

// Starts the event-server receiver (receiver 8): 0 when its thread
// started; -1 when event logging has no record, no event server is defined
// (1672 unless quiet, to `stream` when given), receiver 8 is active, or the
// thread did not start; 11 without memory.
int smEventServerInit(int quiet, OutputStream* stream);
// The receiver's delivery and cancel functions.
void EventServerReceiver(ExternalEvent* event);
void EventServerCancel();
// Starts receiver 8 at start-up on a thread of its own when its start flag
// and the EVENTSERVER option say so: 0, or -1 when the thread did not start.
int smEventServerStartup();

// At halt: ends the receiver's thread (an end of stream queued to it), so
// that its session to the event server signs off; waits for it at most ten
// seconds.
void smEventServerHalt();

// The inbound EventLog verb: 0 logged, 1 no receiver set, 39 more than 10
// inserts, 10 a malformed verb (nothing logged).
int DoServerEventLog(SessionDescriptor* session, unsigned char* verb);
