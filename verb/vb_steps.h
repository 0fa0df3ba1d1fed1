// The transfer steps of the verb transport (verb/verb_framing.cpp) that the
// session's data verbs (session/data_verbs.cpp) share with it: the raw sends
// and receives under the session manager's mutex, the buffers of a session,
// and verb encipherment. See verb/README.md ("Verb framing").
#pragma once

#include <cstdint>
#include "contract/sm_desc.h"

struct SessionDescriptor;
struct CommPiece;

namespace sm {

// Sends `length` bytes through the connection's Send callback, preceded by a
// CRC verb when `crcWanted` is set and the session's mode is DATAONLY or ALL:
// `crcVerb` (21 bytes) when the caller built one, else one computed over the
// bytes and naming `code`. Entered and left with the session manager's mutex
// held; the mutex is released around the callbacks. Counts the bytes sent and
// the communication wait. 0, or -1 (termination reason 1 unless one is set).
// With `flush` the connection's buffer is then transmitted within the same
// wait, as SmFlushVerb would.
int SendData(SessionDescriptor* session, const unsigned char* bytes, uint32_t length, int crcWanted, uint32_t code,
             const unsigned char* crcVerb, bool flush = false);
// Sends the pieces in turn, in one gathering write when the connection is a
// TCP/IP or HTTP one (tcpSendV), else through Send piece by piece; at most
// COMM_MOST_PIECES. The bookkeeping of SendData, without a CRC verb of its
// own. Entered and left with the mutex held. 0 or -1.
int SendPieces(SessionDescriptor* session, const CommPiece* pieces, int32_t count);
// Receives exactly `length` bytes through the Recv callback, in the wait state
// of the session (receive wait inside a transaction, else idle wait). Entered
// and left with the mutex held. 0, or -1 (reason 1 unless one is set).
int ReceiveData(SessionDescriptor* session, unsigned char* buffer, uint32_t length);
// Reads the next verb header (4 or 12 bytes) into `headerOut` (12 bytes),
// absorbing the CRC verbs in front of it and checking them against the
// session's mode. Entered and left with the mutex held. 0, or -1 with the
// termination reason set.
int ReceiveVerb(SessionDescriptor* session, unsigned char* headerOut);

// The receive-side check of a header that passed the magic test, made before
// anything is allocated for the body (also by a data stream that reads its
// verbs itself): a short verb of at least its 4 header bytes and at most
// 32 KB, an extended one of 12 bytes to 1 MB. The name and position are those
// of the protocol-error report of verb validation.
bool HeaderLengthIsValid(const unsigned char* header, const char** fieldName, int* position);

// Writes into `verb` (SM_CRC_VERB_LENGTH bytes) the CRC verb that goes in
// front of a verb of `coveredCode` whose bytes have the CRC `crc`.
void BuildCrcVerb(unsigned char* verb, uint32_t crc, uint32_t coveredCode);

// Grow the staging or the push buffer to hold `length` bytes: the new size is
// the larger of length + 8 and the old size + 256; the contents are not kept.
// 0, or -1 after message 132.
int ExtendVerbBuf(SessionDescriptor* session, uint32_t length);
int ExtendPushBuf(SessionDescriptor* session, uint32_t length);

// 1 for the codes whose body travels enciphered under the session key.
int IsEncipheredCode(uint32_t code);
// Enciphers (direction 0) or deciphers (1) in place the `length` -
// `headerLength` bytes after the header of a verb whose code calls for it,
// when the session (or its outbound server session) has a key. 0, or -1 when
// the key schedule cannot be built.
int EncryptDecryptVerb(SessionDescriptor* session, unsigned char* verb, uint32_t code, uint32_t length,
                       uint32_t headerLength, int direction);

}  // namespace sm
