// Internals of the legacy client protocol: the sign-on with its challenge
// exchange, password update and open registration (node/legacy_signon.cpp)
// and the node session with its verbs (node/legacy_session.cpp). See
// node/README.md ("Legacy protocol").
#pragma once

#include <cstdint>
#include <string>
#include "contract/sm_desc.h"

struct SessionDescriptor;
struct tmTxnDesc;

namespace node {

// The platform name of a legacy platform code ("??" for an unknown code).
const char* PlatformName(int code);
// 1 when the session's platform is "QMV" (its backups stamp the file
// space's backup start), else 0.
int NdZELTRecordBackupStart(const SessionDescriptor* session);

// The challenge exchange under the node's password: 0 authenticated, 1
// refused, 2 the session failed (aborted or gone).
int NdZeltAuthenticate(SessionDescriptor* session, const char* password, int length);
// The one password update of a password-update session: a reason code for
// the server's EndTxn (0 changed).
int UpdatePassword(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb, const char* current,
                   int length);
// The one registration of an open-registration session: a reason code.
int RegisterNode(SessionDescriptor* session, tmTxnDesc* transaction, unsigned char* verb);

// The node session of a signed-on legacy client, until it ends.
void SmZeltNodeSession(SessionDescriptor* session);

// Corrnames (the 1- or 2-byte file-space names of the protocol).
int32_t Convert2FsId(const unsigned char* corrname, int length);
// Writes the corrname of `fsId` into `out` (`width` 1 or 2 bytes).
void Convert2Corrname(int32_t fsId, unsigned char* out, int width);
// Wildcards: the protocol's codes 0xFA and 0xFE are the matcher's 0x18 and
// 0x19, in place.
void CvtFromZeltMatchChars(unsigned char* text, int length);
void CvtToZeltMatchChars(unsigned char* text, int length);
// Prints `length` bytes to standard output in lines of 16 (a diagnostic aid).
void DumpIt(const unsigned char* buffer, int length);

// A text field of a received short verb: the pair at `pairAt`, offsets from
// `area`. False when the pair or its bytes lie outside the verb or the text
// is longer than `max` (the text is then empty).
bool ZeltField(const unsigned char* verb, uint32_t pairAt, uint32_t area, uint32_t max, const unsigned char** data,
               uint32_t* size);

}  // namespace node
