// pxy: the web proxy session (web/proxy_session.cpp): the proxy program's
// sign-on and its loop of enciphered "HTML" and "BYE" commands, each answered
// with a return-code line and the enciphered HTTP response.
#pragma once

#include <cstdint>
#include <string>
#include "contract/sm_desc.h"

struct OutputStream;
struct SessionDescriptor;
struct DesKeySchedule;

constexpr int PXY_BLOCK = 1024000;             // the response block and the longest command
constexpr int PXY_SIGNON_RESP_LENGTH = 20;

// One row of the session's copy of the command return-code table.
struct PxyReturnCode {
  int code;
  const char* name;
  const char* severity;
};
extern const PxyReturnCode PxyCommandRCTable[];
extern const int PxyCommandRCTableSize;
// "<name> <value>" of the code ("RC_ERROR 0" for a code not in the table).
std::string PxyReturnCodeLine(int code, int value);

// The response collected for one request.
struct PxySendBuffer {
  int32_t size;
  int32_t capacity;
  char* data;  // capacity bytes, zero after the text
};
PxySendBuffer* PxyNewSendBuffer();
void PxyFreeSendBuffer(PxySendBuffer* buffer);
void addToBuffer(PxySendBuffer* buffer, const char* bytes, int length);
int PxySendData(PxySendBuffer* buffer, const char* text, int length, int textFlag, int national);

// One proxied request.
struct PxyRequest {
  char marker[8];  // "HTMLREQ1"
  OutputStream* stream;
  char* url;
  int32_t post;
  char* postData;
  char* proxyUrl;
};
int PxyCommandThread(PxyRequest* request);

// Splits an "HTML" command in place: the URL and the POST= and PROXYURL=
// options (each null when absent). 0, or -1 when it is no HTML command.
int PxyParseCommand(char* command, char** url, char** post, char** proxyUrl);
// The administrator name of a ProxyClient verb of `verbLength` bytes, upper-
// cased into `name` (65 bytes): 0, or -1 when its offset and length do not
// lie inside the verb or the length is not 1 to 64.
int PxyAdminName(const unsigned char* verb, uint32_t verbLength, char* name);

// Reads one whole command (the proxy may split it over several sends) and
// deciphers it: its length, or 0 or less when the connection ended.
int recvCommand(SessionDescriptor* session, const DesKeySchedule* key, char* buffer, int maximum);
int sendRC(SessionDescriptor* session, int code, int value);
int sendBufferToClient(SessionDescriptor* session, const DesKeySchedule* key, PxySendBuffer* buffer);
void DoAsciiCommandSession(SessionDescriptor* session, DesKeySchedule* key);
