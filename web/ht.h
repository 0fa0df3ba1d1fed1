// ht: web administration's HTTP path. The HTTP session reads one request a
// connection, web sign-on checks the administrator token in its URL, the page
// generator writes the page (or form posting runs the posted commands) into an
// output stream on a command thread, and the page output renders that stream
// into the HTTP response. See web/README.md.
#pragma once

#include <cstdint>

#include "kernel/date.h"
#include "contract/sm_desc.h"

struct OutputStream;
struct SessionDescriptor;

// ===========================================================================
// Request reception (web/http_session.cpp)
// ===========================================================================

// Limits of one request.
constexpr int HT_RECV_BLOCK = 32768;        // bytes of one receive
constexpr int HT_LINE_MAX = 8192;           // characters of one request or header line
constexpr int HT_REQUEST_MAX = 2048000;     // bytes of a whole request
constexpr int HT_FIRST_LINE_RECEIVES = 4;   // receives for the request line
constexpr int HT_HEADER_RECEIVES = 100;     // receives for the header lines
constexpr int HT_FILE_READ = 8192;          // bytes of one read of a sent file

// The request itself.
struct httpRequest {
  char method[HT_LINE_MAX];
  char url[HT_LINE_MAX];          // rewritten in place by web sign-on
  char credentials[HT_LINE_MAX];  // the word after "Basic", still encoded (never traced)
  int32_t contentLength;
  int32_t agentFlag;              // the User-Agent begins "ORVA": proxy mode of the pages
  char* proxyUrl;                 // Proxy-URL header, or null
  int32_t received;               // body bytes copied so far
  char* body;                     // content length + 1 bytes, or null
};

// The request reader, one per session.
struct smHttpDesc {
  SessionDescriptor* session;
  OutputStream* stream;
  int32_t position;
  int32_t size;
  char receive[HT_RECV_BLOCK];
  char line[HT_LINE_MAX + 1];
  int32_t lineLength;
  int32_t state;                  // 0 request line, 1 headers, 2 body, 3 complete
  httpRequest* request;
  int32_t total;                  // bytes received so far
  int32_t receives;               // receives so far
};

// Reader states.
enum HtReaderState { HT_AWAIT_REQUEST = 0, HT_HEADERS = 1, HT_BODY = 2, HT_COMPLETE = 3 };

// The records of one request (null after message 132); EndHttpRequest frees
// them (the body and the credentials wiped).
smHttpDesc* BeginHttpRequest();
void EndHttpRequest(smHttpDesc* reader);
// Takes `count` bytes just placed in reader->receive: 1 when the request is
// complete, 0 when more bytes are needed, -1 when it is refused. The limits
// of size and receive counts are checked here.
int HtTakeBlock(smHttpDesc* reader, int count);
// 1 when a line is complete in reader->line, 0 when the block is used up.
int GetLine(smHttpDesc* reader);
// 0, or -1 when the request line is refused.
int ProcessLine(smHttpDesc* reader);
// 0, or -1 on an inconsistency.
int AddToBody(smHttpDesc* reader);
// Reads the whole request from the session's connection: 0 or -1.
int RecvHttpRequest(smHttpDesc* reader);
// The body-less trace form of a request block: the token of an
// administrator prefix as "***", the values of PASSWORD, NEWPW, NEWPW1 and of
// an Authorization header masked.
void HtMaskSecrets(char* text, int length);

// 0 when a session has `stream` as its output stream, else 4.
int smGetSessionDesc(OutputStream* stream, void* unused);

// ===========================================================================
// Page output (web/http_output.cpp)
// ===========================================================================

// Renders the stream into the HTTP response until its end record.
void HttpOutput(SessionDescriptor* session, OutputStream* stream);
// The same into a collector (the web proxy's response buffer): nothing is
// flushed, the status lines end with a line feed.
struct HtResponseSink {
  void* handle;
  int (*Append)(void* handle, const void* data, int length, int text);
};
void HttpOutputTo(SessionDescriptor* session, OutputStream* stream, HtResponseSink* sink);
// Sends bytes: 0, or non-zero when the session is ending or the send failed.
int SendData(SessionDescriptor* session, const void* data, int length, int text, int national);
// National characters of the PC Latin-1 code page as character references
// ("&#233;"): a new tracked text and its length, or null (nothing to do or no
// memory; *resultLength is then `length`). Converts only when the local code
// set is that code page (never on a UTF-8 system).
char* SmConvertToNLS(const char* text, int length, int* resultLength);
// The conversion itself, whatever the local code set (for tests).
char* HtConvertCp850(const char* text, int length, int* resultLength);
// Whether the local code set is the PC Latin-1 code page.
int HtLocalCodeSetIsCp850();

// ===========================================================================
// Web sign-on (web/signon.cpp)
// ===========================================================================

// Sign-on result codes.
enum HtResult {
  HT_OK = 0,
  HT_AS_POST = 231,
  HT_AS_GET = 232,
  HT_LOCKED = 233,
  HT_EXPIRED = 234,
  HT_INTERNAL = 235,
  HT_REFUSED = 236,
  HT_NO_LOG = 238,
  HT_NO_DB = 239,
};

// Creates the sign-on list (anchor slot 25): 0, or -1 after message 132.
int htInit(int treeFlag);
// Checks the administrator prefix of `url` (HT_LINE_MAX bytes, rewritten in
// place): 0, 231 or 232; `nameOut` 65 bytes.
int htBeginSession(char* url, uint32_t sessionNumber, const char* platform, char* nameOut, int* opened, int* log);
void htEndSession(const char* name);
// 1 when `name` has logged off, 0 when it has not, -1 when it has no entry.
int htLoggedOff(const char* name);

// ===========================================================================
// Pages and forms (web/page_dispatch.cpp, web/form_post.cpp)
// ===========================================================================

void htExpandUrl(OutputStream* stream, char* url, int noFrames, int proxy, const char* proxyUrl);
// 1 and the file name (`fileName` HT_LINE_MAX bytes) when the URL names a
// web-administration file, else 0 and an empty name.
int htIsUrlForFile(const char* url, char* fileName);
void htPostForm(OutputStream* stream, const char* url, char* body, int proxy, const char* proxyUrl);

// ===========================================================================
// Web console session (web/console_session.cpp)
// ===========================================================================

// The Java platform's character-set name (16 bytes) of a code page number.
void getJavaCodePage(int codePage, char* name);
#include <string>
// The line of an event record: `fixed` its bytes 1 to 73, `data` its texts.
std::string HtConsoleEventLine(const unsigned char* fixed, const unsigned char* data, int dataLength,
                               const std::string& sessionLabel, const std::string& nodeLabel,
                               const std::string& originLabel);

// ===========================================================================
// The connection's TCP/IP routines (web/http_session.cpp)
// ===========================================================================

// The session manager, which owns the TCP/IP method, stands above the web
// sessions: what they ask of a TCP/IP connection (whether a connection is
// one, by its Recv; whether its peer has closed it; its switch to HTTP
// mode) goes through this vector, filled when the program is loaded
// (startup/component_links.cpp). An empty slot answers as a connection of
// another method: no peer test (the peer is taken to be there) and the mode
// left as it is.
struct HtTcpCalls {
  int (*tcpRecv)(void* handle, void* buffer, int32_t length);
  int (*tcpPeerClosed)(void* handle);
  const char* (*psTcpSetMode)(void* handle, const char* mode);
};
// Copies the vector (null: every slot empty).
void htSetTcpCalls(const HtTcpCalls* calls);
// Through the vector: 1 when the connection is TCP/IP's and its peer has
// closed it, else 0; the connection's mode switched (null when it was not).
int htTcpPeerClosed(const CommMethodVector& comm);
const char* htTcpSetMode(void* handle, const char* mode);

