// The web proxy session: a proxy program serves the administration pages to
// browsers that cannot reach the HTTP port. It identifies itself, names the
// administrator it acts for (ProxyClient), proves the password with the
// usual challenge, and then leaves the verb protocol: it sends enciphered
// "HTML <url> POST=... PROXYURL=..." and "BYE" lines, and each request is
// answered with a return-code line and the enciphered HTTP response in a
// block of at least 1,024,000 bytes. The pages run as on the HTTP session
// with proxy mode on. No command runs without an authenticated session key.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>

#include "identity/ident.h"
#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "contract/comm.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "web/ht.h"
#include "web/ht_int.h"
#include "web/pxy.h"

namespace {

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }

// Changes the state under the session manager's mutex, so that code holding that mutex does not
// see it change midway. Without an anchor there is no mutex to take, and the state is set
// directly.
void SetStateOf(SessionDescriptor* s, int state) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  s->state = state;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
}

struct ProxyState {
  SessionDescriptor* session;
  DesKeySchedule* key;
  char admin[HT_NAME_SIZE];
};

// The callback given to the response sink: handle is the send buffer, and each piece of the
// response is appended to it. The last argument allows text to be converted to the national
// character set; data not marked as text goes in unchanged.
int Collect(void* handle, const void* data, int length, int text) {
  return PxySendData(static_cast<PxySendBuffer*>(handle), static_cast<const char*>(data), length, text, 1);
}

// Gives PxyCommandThread the untyped signature that the thread start needs.
int PxyCommandThreadEntry(void* argument) { return PxyCommandThread(static_cast<PxyRequest*>(argument)); }

}  // namespace

// Searched by code and not indexed, so gaps and the negative entry do no harm and the order is
// free. The names go to the proxy as they stand in the first line of an answer, so changing one
// changes the protocol.
const PxyReturnCode PxyCommandRCTable[] = {
    {0, "RC_OK", "OK"},
    {1, "not used", "OK"},
    {2, "RC_UNKNOWN", "ERROR"},
    {3, "RC_SYNTAX", "ERROR"},
    {4, "RC_ERROR", "ERROR"},
    {5, "RC_NOMEMORY", "ERROR"},
    {6, "RC_NOLOG", "ERROR"},
    {7, "RC_NODB", "ERROR"},
    {8, "RC_NOSTORAGE", "ERROR"},
    {9, "RC_NOAUTH", "ERROR"},
    {10, "RC_EXISTS", "ERROR"},
    {11, "RC_NOTFOUND", "WARNING"},
    {12, "RC_INUSE", "ERROR"},
    {13, "RC_ISREFERENCED", "ERROR"},
    {14, "RC_NOTAVAILABLE", "ERROR"},
    {15, "RC_IOERROR", "ERROR"},
    {16, "RC_NOTXN", "ERROR"},
    {17, "RC_NOLOCK", "ERROR"},
    {18, "not used", "ERROR"},
    {19, "RC_NOTHREAD", "ERROR"},
    {21, "RC_INVDEST", "ERROR"},
    {22, "RC_IFILEOPEN", "ERROR"},
    {23, "RC_OFILEOPEN", "ERROR"},
    {24, "RC_OFILEWRITE", "ERROR"},
    {25, "RC_INVADMIN", "ERROR"},
    {26, "RC_SQLERROR", "ERROR"},
    {-60, "RC_BADOLDPSWD", "ERROR"},
};
const int PxyCommandRCTableSize = static_cast<int>(sizeof PxyCommandRCTable / sizeof PxyCommandRCTable[0]);

// Builds the line that opens an answer: code 5 with value 0 gives "RC_NOMEMORY 0". A code missing
// from the table, such as 20, gives "RC_ERROR 0" and its value is dropped. The longest name with
// any integer fits well within 64 bytes.
std::string PxyReturnCodeLine(int code, int value) {
  const char* name = nullptr;
  for (const PxyReturnCode& r : PxyCommandRCTable)
    if (r.code == code) name = r.name;
  char line[64];
  if (name == nullptr) std::snprintf(line, sizeof line, "%s %i", "RC_ERROR", 0);
  else std::snprintf(line, sizeof line, "%s %i", name, value);
  return line;
}

// Returns null if either allocation fails, with nothing left allocated. The block is zeroed
// because sendBufferToClient sends all of its capacity, so the bytes after the text must be
// defined.
PxySendBuffer* PxyNewSendBuffer() {
  auto* b = static_cast<PxySendBuffer*>(PK_ALLOC(sizeof(PxySendBuffer)));
  if (b == nullptr) return nullptr;
  b->data = static_cast<char*>(PK_ALLOC(PXY_BLOCK));
  if (b->data == nullptr) {
    PK_FREE(b);
    return nullptr;
  }
  b->size = 0;
  b->capacity = PXY_BLOCK;
  std::memset(b->data, 0, PXY_BLOCK);
  return b;
}

// Accepts null. The wipe covers the capacity and not just size, since the block may hold page text
// or cipher text up to its end.
void PxyFreeSendBuffer(PxySendBuffer* b) {
  if (b == nullptr) return;
  if (b->data != nullptr) {
    pkWipe(b->data, static_cast<size_t>(b->capacity));
    PK_FREE(b->data);
  }
  PK_FREE(b);
}

// Appends bytes and keeps size below capacity, the rule sendBufferToClient relies on when it
// writes the ending zero at data[size]. A length of zero or less adds nothing. If a larger block
// cannot be had, the buffer stays as it was.
void addToBuffer(PxySendBuffer* b, const char* bytes, int length) {
  if (b == nullptr || length <= 0) return;
  TRACE(TR_SESSION, "Adding %i to buffer, current size is %d, max is %d, test size is %d\n", length, b->size,
        b->capacity, b->size + length);
  // One byte stays free for the zero that ends the text.
  if (b->size + length >= b->capacity) {
    // Grows by whole blocks until the text and its zero fit. Text that would fill the block
    // exactly also grows it, as no byte would be left for the zero.
    int capacity = b->capacity;
    while (b->size + length >= capacity) capacity += PXY_BLOCK;
    TRACE(TR_SESSION, "Extending send buffer to %i\n", capacity);
    auto* grown = static_cast<char*>(PK_ALLOC(static_cast<size_t>(capacity)));
    if (grown == nullptr) {
      OUT_DIAG("Out of Memory!");
      return;
    }
    // The new tail must be zero, because it is sent along with the text.
    std::memset(grown, 0, static_cast<size_t>(capacity));
    std::memcpy(grown, b->data, static_cast<size_t>(b->size));
    // The old block held page text and is wiped before it goes back to the heap.
    pkWipe(b->data, static_cast<size_t>(b->capacity));
    PK_FREE(b->data);
    b->data = grown;
    b->capacity = capacity;
  }
  std::memcpy(b->data + b->size, bytes, static_cast<size_t>(length));
  b->size += length;
}

// Text marked for conversion is added in its converted form and the converted copy is freed here.
// If the conversion yields nothing, the original bytes are added instead. Returns -1 for a null
// buffer, else 0.
int PxySendData(PxySendBuffer* b, const char* text, int length, int textFlag, int national) {
  if (b == nullptr) return -1;
  if (textFlag && national) {
    // The converted text may differ in length, so its own count is what goes to addToBuffer.
    int converted = length;
    char* out = SmConvertToNLS(text, length, &converted);
    if (out != nullptr) {
      addToBuffer(b, out, converted);
      pkFreeTracked(__FILE__, __LINE__, out);
      return 0;
    }
  }
  addToBuffer(b, text, length);
  return 0;
}

// Cuts the command up in place: the three results point into it, so it must stay unchanged while
// they are in use. HTML "/a b" POST="x=1" PROXYURL=/p gives "/a b", "x=1" and "/p". A part that is
// absent stays null, and -1 means that the line does not start with HTML followed by something.
int PxyParseCommand(char* command, char** url, char** post, char** proxyUrl) {
  *url = nullptr;
  *post = nullptr;
  *proxyUrl = nullptr;
  // The test of the fifth character also keeps command + 5 inside the string.
  if (std::strncmp(command, "HTML", 4) != 0 || command[4] == '\0') return -1;
  char* p = command + 5;
  char* end;
  // A quoted value may contain blanks and runs to the next quote; an unquoted one ends at a blank.
  if (*p == '"') {
    ++p;
    end = std::strchr(p, '"');
  } else {
    end = p;
    while (*end != '\0' && *end != ' ') ++end;
  }
  *url = p;
  // Without a closing quote or a following blank, the URL takes the rest of the line and there are
  // no keywords to look for.
  if (end == nullptr || *end == '\0') return 0;
  *end = '\0';
  p = end + 1;
  while (*p != '\0') {
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p == '\0') break;
    // Stays null for an unknown keyword, whose text is then stepped over like a value. If a
    // keyword comes twice, the later value wins.
    char** target = nullptr;
    if (std::strncmp(p, "POST=", 5) == 0) {
      target = post;
      p += 5;
    } else if (std::strncmp(p, "PROXYURL=", 9) == 0) {
      target = proxyUrl;
      p += 9;
    }
    char* value = p;
    if (*p == '"') {
      value = ++p;
      end = std::strchr(p, '"');
    } else {
      end = p;
      while (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end))) ++end;
    }
    // Stored before the end is tested, so a last value with nothing after it still counts.
    if (target != nullptr) *target = value;
    if (end == nullptr || *end == '\0') break;
    *end = '\0';
    p = end + 1;
  }
  return 0;
}

// Receives and deciphers one command into buffer, which needs maximum + 1 bytes for the ending
// zero. Returns the number of bytes received, 0 if the connection closed before any came, and a
// negative value for a failure, an ended session or a close in mid-command.
int recvCommand(SessionDescriptor* s, const DesKeySchedule* key, char* buffer, int maximum) {
  maximum &= ~1;
  int total = 0;
  unsigned char chain[DES_BLOCK_SIZE];
  desGetChainingValue(chain);
  std::string plain;
  for (;;) {
    // Tested before each receive, so a session that is being ended does not wait for more data.
    if (ht::HtTermReason(s) != 0 || s->comm.Recv == nullptr || s->comm.handle == nullptr) return -1;
    int n = s->comm.Recv(s->comm.handle, buffer + total, maximum - total);
    if (n <= 0) {
      pkWipe(chain, sizeof chain);
      return total > 0 && n == 0 ? -1 : n;
    }
    total += n;
    // A command is whole once its text ends with a line end (or the buffer
    // is full): the proxy's sends may split it anywhere.
    plain.assign(buffer, static_cast<size_t>(total));
    // Each pass deciphers a fresh copy of everything received so far. The buffer keeps the cipher
    // text until the command is whole, since the next piece may complete a block that is still
    // short.
    desEncodeData(key, DES_DECIPHER, chain, reinterpret_cast<unsigned char*>(plain.data()), total);
    // Whole blocks decipher the same whatever follows; a short last block
    // deciphers right only when it is the command's end, so there the text
    // must end with a line end and its short block hold only text.
    bool whole = total >= maximum;
    // On a block boundary the last four bytes are searched, so a line end followed by a few bytes
    // of padding is still found. With 16 bytes received, these are positions 12 to 15.
    if (!whole && total % DES_BLOCK_SIZE == 0) {
      for (int i = total - 1; i >= 0 && i >= total - 4 && !whole; --i)
        if (plain[static_cast<size_t>(i)] == '\n' || plain[static_cast<size_t>(i)] == '\0') whole = true;
    } else if (!whole && plain[static_cast<size_t>(total - 1)] == '\n') {
      whole = true;
      // With 21 bytes and blocks of 8, the short block starts at 16: positions 16 to 19 must be
      // printable, a tab or a carriage return, and 20 is the line end. Anything else means that
      // the newline came up by chance in a block still incomplete.
      for (int i = total - total % DES_BLOCK_SIZE; i < total - 1; ++i) {
        unsigned char c = static_cast<unsigned char>(plain[static_cast<size_t>(i)]);
        if ((c < 0x20 || c > 0x7E) && c != '\r' && c != '\t') whole = false;
      }
    }
    if (whole) break;
  }
  std::memcpy(buffer, plain.data(), static_cast<size_t>(total));
  pkWipe(plain.data(), plain.size());
  pkWipe(chain, sizeof chain);
  // Line ends are cleared in the last four bytes only, so "BYE\r\n" becomes "BYE" while one inside
  // posted data stays. The returned count still includes them.
  for (int i = total - 4 < 0 ? 0 : total - 4; i <= total && i < maximum + 1; ++i)
    if (buffer[i] == '\r' || buffer[i] == '\n') buffer[i] = '\0';
  buffer[total] = '\0';
  if (TR_ENABLED(TR_SESSION)) {
    std::string shown(buffer);
    HtMaskSecrets(shown.data(), static_cast<int>(shown.size()));
    TrPrintf(__FILE__, __LINE__, "Command Recieved: (%s)\n", shown.c_str());
  }
  return total;
}

// Sends a return-code line in the clear with its ending zero, which marks its end for the
// receiver. Returns -1 if the connection has no send routine or handle.
int sendRC(SessionDescriptor* s, int code, int value) {
  std::string line = PxyReturnCodeLine(code, value);
  if (s->comm.Send == nullptr || s->comm.handle == nullptr) return -1;
  int rc = s->comm.Send(s->comm.handle, line.c_str(), static_cast<int>(line.size()) + 1);
  if (s->comm.Flush != nullptr) s->comm.Flush(s->comm.handle);
  return rc;
}

// Answers one request: a line "RC_OK" with the block's size, then the enciphered block. The size
// is the capacity and not the text's length; the text ends at its first zero once deciphered. An
// empty buffer is answered with "RC_ERROR 0" alone.
int sendBufferToClient(SessionDescriptor* s, const DesKeySchedule* key, PxySendBuffer* b) {
  if (b->size == 0) return sendRC(s, 4, 0);
  b->data[b->size] = '\0';
  unsigned char chain[DES_BLOCK_SIZE];
  desGetChainingValue(chain);
  // Enciphers in place, so the buffer holds cipher text afterwards and must be cleared before the
  // next request uses it.
  desEncodeData(key, DES_ENCIPHER, chain, reinterpret_cast<unsigned char*>(b->data), b->capacity);
  pkWipe(chain, sizeof chain);
  std::string line = PxyReturnCodeLine(0, b->capacity);
  if (s->comm.Send == nullptr || s->comm.handle == nullptr) return -1;
  int rc = s->comm.Send(s->comm.handle, line.c_str(), static_cast<int>(line.size()) + 1);
  // The block goes out only if the line did, so the proxy does not get a block without its size.
  if (rc == 0) rc = s->comm.Send(s->comm.handle, b->data, b->capacity);
  if (s->comm.Flush != nullptr) s->comm.Flush(s->comm.handle);
  return rc;
}

// Runs one request on a thread of its own and writes the page to the request's stream, while the
// session's thread collects it. The marker is checked before any other field is used. Both calls
// pass proxy mode as 1.
int PxyCommandThread(PxyRequest* request) {
  if (request == nullptr || std::memcmp(request->marker, "HTMLREQ1", 8) != 0) {
    OUT_DIAG("Incorrect arguments passed to PxyCommandThread.");
    return -1;
  }
  outSetWidth(request->stream, HT_WIDTH);
  if (request->post) htPostForm(request->stream, request->url, request->postData, 1, request->proxyUrl);
  else htExpandUrl(request->stream, request->url, 0, 1, request->proxyUrl);
  // Pushes out what the stream still holds before the thread ends.
  outFlush(request->stream, 0);
  return 0;
}

// Serves requests one after another, reusing the same four blocks of memory. The loop ends on BYE,
// a closed or failed connection, a command without URL or PROXYURL, or a failure to open the
// stream, start the thread or send the answer. The key belongs to the caller.
void DoAsciiCommandSession(SessionDescriptor* s, DesKeySchedule* key) {
  TRACE(TR_SESSION, "Proxy Session %d: waiting for the command.\n", Num(s));
  PxySendBuffer* buffer = PxyNewSendBuffer();
  auto* request = static_cast<PxyRequest*>(PK_ALLOC(sizeof(PxyRequest)));
  char* command = static_cast<char*>(PK_ALLOC(PXY_BLOCK + 1));
  char* url = static_cast<char*>(PK_ALLOC(HT_LINE_MAX));
  if (buffer == nullptr || request == nullptr || command == nullptr || url == nullptr) {
    sendRC(s, 5, 0);
    OUT_DIAG("Out of Memory!");
    SmAnchor* smv = smGetAnchor();
    // The abort is made while holding the session manager's mutex, as other changes to the session
    // are here.
    if (smv != nullptr) pkAcquireMutex(&smv->mutex);
    SmAbortSession(s, SESS_TERM_RESOURCE_FAILURE);
    if (smv != nullptr) pkReleaseMutex(&smv->mutex);
    // Any of the four may be the one that failed, so each is released by its own test.
    PxyFreeSendBuffer(buffer);
    if (request != nullptr) PK_FREE(request);
    if (command != nullptr) PK_FREE(command);
    if (url != nullptr) PK_FREE(url);
    return;
  }
  std::memset(request, 0, sizeof *request);
  std::memcpy(request->marker, "HTMLREQ1", 8);
  for (;;) {
    buffer->size = 0;
    // Clears the full capacity, which may have grown, because the previous answer was enciphered
    // in place and its remains would otherwise follow a shorter page.
    std::memset(buffer->data, 0, static_cast<size_t>(buffer->capacity));
    request->url = nullptr;
    request->post = 0;
    request->postData = nullptr;
    request->proxyUrl = nullptr;
    std::memset(command, 0, PXY_BLOCK + 1);
    int n = recvCommand(s, key, command, PXY_BLOCK);
    TRACE(TR_SESSION, "Proxy Session %d: command recieved, amt is %d.\n", Num(s), n);
    if (n <= 0) break;
    if (TR_ENABLED(TR_SESSION)) {
      std::string shown(command);
      HtMaskSecrets(shown.data(), static_cast<int>(shown.size()));
      TrPrintf(__FILE__, __LINE__, "Proxy Session %d: Command issued is (%s)\n", Num(s), shown.c_str());
    }
    if (std::strncmp(command, "BYE", 3) == 0) break;
    // An unknown command is answered with "RC_NOTAVAILABLE 0" and the session goes on.
    if (std::strncmp(command, "HTML", 4) != 0) {
      sendRC(s, 14, 0);
      continue;
    }
    char* u = nullptr;
    char* post = nullptr;
    char* proxyUrl = nullptr;
    // The result is not needed: the pointers tell what was found, and a bare "HTML" leaves them
    // null and ends the loop below.
    PxyParseCommand(command, &u, &post, &proxyUrl);
    // The URL and the posted data are shown as "..." because they can carry passwords.
    TRACE(TR_SESSION, "Results from parse are: URL=(%s) POST=(%s) PROXYURL=(%s).\n", u != nullptr ? "..." : "*NULL*",
          post != nullptr ? "..." : "*NULL*", proxyUrl != nullptr ? proxyUrl : "*NULL*");
    if (proxyUrl == nullptr || u == nullptr) {
      TRACE(TR_SESSION, "Unable to find end of url in command%s~", "");
      break;
    }
    // The URL gets a buffer of its own, cut to HT_LINE_MAX. The posted data and PROXYURL still
    // point into command, so command must not be touched until the page thread has been joined.
    std::snprintf(url, HT_LINE_MAX, "%s", u);
    request->url = url;
    request->post = post != nullptr ? 1 : 0;
    request->postData = post;
    request->proxyUrl = proxyUrl;
    char name[HT_NAME_SIZE] = "?";
    int opened = 0;
    int log = 0;
    int code = htBeginSession(url, s->sessNum, s->platform, name, &opened, &log);
    // The sign-on's answer decides the method, as on the HTTP session.
    if (code == HT_AS_GET) request->post = 0;
    // The flag is raised only when there is data, so the page thread never posts a null body.
    if (code == HT_AS_POST && request->postData != nullptr) request->post = 1;
    if (log) {
      if (s->comm.Authenticate != nullptr)
        outMsgf(407, Num(s), name, s->platform, s->address, s->commMethod);
      else
        outMsgf(402, Num(s), name, s->platform, s->address);
    }
    OutputStream* stream = nullptr;
    if (outOpenStream(s->language, 0, &stream, 1) != 0 || stream == nullptr) {
      sendRC(s, 4, 0);
      OUT_DIAG("Unable to open output stream.~");
      // Each session opened by htBeginSession is ended once, here or after the page has run.
      if (opened) htEndSession(name);
      break;
    }
    SmAnchor* smv = smGetAnchor();
    if (smv != nullptr) pkAcquireMutex(&smv->mutex);
    // Published under the mutex while the page runs, and taken back the same way before the stream
    // is closed, so code that looks under the mutex does not find a closed stream.
    s->outStream = stream;
    if (smv != nullptr) pkReleaseMutex(&smv->mutex);
    request->stream = stream;
    int thread = -1;
    bool failed = false;
    if (pkBeginNamedThread(PxyCommandThreadEntry, request, nullptr, &thread, "PxyCommandThread") != 0) {
      OUT_DIAG("Http session unable to create thread.~");
      failed = true;
    } else {
      HtResponseSink sink{buffer, Collect};
      void* watch = ht::HtBeginClientWatch(s);
      // Collects the page into buffer through the sink while the page thread writes it. The join
      // follows, so the thread is done with request, command and stream before they are reused or
      // closed.
      HttpOutputTo(s, stream, &sink);
      pkJoinThread(thread);
      ht::HtEndClientWatch(watch);
    }
    if (opened) htEndSession(name);
    if (smv != nullptr) pkAcquireMutex(&smv->mutex);
    s->outStream = nullptr;
    if (smv != nullptr) pkReleaseMutex(&smv->mutex);
    outCloseStream(stream);
    // Handled after the common cleanup, so a thread that did not start still has its session ended
    // and its stream closed.
    if (failed) {
      sendRC(s, 4, 0);
      break;
    }
    if (sendBufferToClient(s, key, buffer) != 0) break;
  }
  PxyFreeSendBuffer(buffer);
  PK_FREE(request);
  // Commands can hold passwords from sign-on forms, so the block is wiped before it is freed.
  pkWipe(command, PXY_BLOCK + 1);
  PK_FREE(command);
  PK_FREE(url);
}

// Takes a session from the proxy's identifying verb to the command loop: read the name, open the
// administrator, answer, authenticate, report the result, then switch the connection over. A step
// that fails keeps the later ones from running.
void SmProxyClientSession(SessionDescriptor* s) {
  TRACE(TR_SESSION, "Web proxy session for session %d has begun.\n", Num(s));
  const unsigned char* verb = s->verbBufPtr;
  uint32_t verbLength = verb != nullptr ? SmGetVerbLength(verb) : 0;
  char name[HT_NAME_SIZE] = "";
  if (PxyAdminName(verb, verbLength, name) != 0) {
    // The name must lie inside the verb and be 1 to 64 bytes long.
    ht::HtSetTermReason(s, SESS_TERM_PROTOCOL_ERROR);
    return;
  }
  s->clientKind = SM_CLIENT_ADMIN;
  std::snprintf(s->nodeName, sizeof s->nodeName, "%s", name);
  std::snprintf(s->adminId, sizeof s->adminId, "%s", name);
  std::snprintf(s->platform, sizeof s->platform, "Web Proxy");
  char password[ADM_PASSWORD_SIZE] = {};
  int length = 0;
  int expired = 0;
  PackedDate lastAccess{};
  char notice[ADM_NOTICE_SIZE] = {};
  // Also fills in the password that SmAuthenticate checks the proxy's proof against, so the local
  // copy is wiped on both paths as soon as it has served.
  int rc = admOpenAdmin(name, password, &length, &expired, &lastAccess, notice);
  if (rc != ADM_ADMIN_OPENED) {
    pkWipe(password, sizeof password);
    // The defaults cover return codes the switch doesn't list. Code 5, for instance, logs message
    // 431 and answers with result 11.
    int message = 435, result = 16;
    switch (rc) {
      case 4: message = 423, result = 3; break;
      case 5: message = 431, result = 11; break;
      case 11: message = 433, result = 15; break;
      case 12: message = 434, result = 14; break;
      case 13: message = 432, result = 13; break;
      case 20: message = 2186, result = 16; break;
      default: break;
    }
    outMsgf(message, Num(s), name, s->platform);
    SmSendSignOnResp(s, result, s->platform, nullptr);
    // The administrator was not opened, so there is no admCloseAdmin on this path.
    return;
  }
  TRACE(TR_SESSION, "Admin %s has loged on for session %d.\n", name, Num(s));
  // Built by hand, with bytes not set here left zero. The length goes in the second byte alone, so
  // it must stay below 256. Byte 8 tells the proxy whether the password has expired, which does
  // not stop the sign-on.
  unsigned char resp[PXY_SIGNON_RESP_LENGTH] = {};
  resp[0] = 0;
  resp[1] = PXY_SIGNON_RESP_LENGTH;
  resp[2] = 0x1C;
  resp[3] = 0xA5;
  resp[8] = static_cast<unsigned char>(expired ? 2 : 0);
  // Starts as an error, so a response that could not be sent skips the exchange and ends as a
  // failed sign-on.
  int authRc = SM_AUTH_ERROR;
  if (SmSendVerb(s, resp) == 0) {
    TRACE(TR_SESSION, "Securing the connection with session %d.\n", Num(s));
    // Every command and answer is enciphered under the session key this
    // exchange establishes, so the proof is asked for whatever the
    // server's authentication setting.
    s->authRequired = 1;
    authRc = SmAuthenticate(s, name, SM_CLIENT_ADMIN, password, length);
  }
  pkWipe(password, sizeof password);
  bool goOn = false;
  // A wrong password is recorded against the administrator and logged. A locked one gets the same
  // failure answer without being recorded again, so the proxy cannot tell the two apart from it.
  if (authRc == SM_AUTH_WRONG_PASSWORD) {
    admUpdateAdminSignOn(name, 0);
    outMsgf(418, Num(s), name, s->platform);
    SmSendAuthFailure(s, SM_AUTHRESULT_FAILURE);
  } else if (authRc == SM_AUTH_LOCKED) {
    SmSendAuthFailure(s, SM_AUTHRESULT_FAILURE);
  } else if (authRc == SM_AUTH_OK) {
    // Recording the sign-on can itself report a lock, so a correct password is not enough to go
    // on.
    int urc = admUpdateAdminSignOn(name, 1);
    if (urc == ADM_ADMIN_LOCKED) SmSendAuthFailure(s, SM_AUTHRESULT_FAILURE);
    else goOn = SmSendAuthSuccess(s, lastAccess) == 0 && SmFlushVerb(s) == 0;
  }
  if (!goOn) SmFlushVerb(s);
  // Any failed authentication or answer ends the session, and the loop runs
  // only under the key the exchange established.
  if (goOn && s->hasSessionKey) {
    // Reached only after the success answer has been sent and flushed. The order matters: the
    // connection's mode changes next, and no verb may still be waiting by then.
    SetStateOf(s, SESS_STATE_RUNNING);
    htTcpSetMode(s->comm.handle, "HTTP");
    uint32_t w1 = 0, w2 = 0;
    desKeyWords(s->sessionKey, &w1, &w2);
    DesKeySchedule* key = nullptr;
    // The key schedule is made from the session key for this loop only and is closed right after
    // it.
    if (desOpenKey(w1, w2, &key) != 0 || key == nullptr) {
      OUT_DIAG("Out of Memory!~");
    } else {
      DoAsciiCommandSession(s, key);
      desCloseKey(key);
    }
  } else {
    ht::HtSetTermReason(s, SESS_TERM_PROTOCOL_ERROR);
  }
  // Matches the successful admOpenAdmin and is reached on every path after it, failed sign-ons
  // included.
  admCloseAdmin(name);
}

// Reads a two-byte offset at 5 and a two-byte length at 7, high byte first; the name lies at 9
// plus the offset. Offset 0 and length 5 mean bytes 9 to 13, so the verb must have at least 14.
// The name is stored in upper case and needs 65 bytes; use it only when 0 is returned.
int PxyAdminName(const unsigned char* verb, uint32_t verbLength, char* name) {
  name[0] = '\0';
  if (verb == nullptr || verbLength < 9) return -1;
  uint32_t offset = (static_cast<uint32_t>(verb[5]) << 8) | verb[6];
  uint32_t length = (static_cast<uint32_t>(verb[7]) << 8) | verb[8];
  // The two values are at most 65535 each, so the sum cannot wrap in 32 bits and the comparison
  // with verbLength holds.
  if (length < 1 || length > 64 || 9 + offset + length > verbLength) return -1;
  for (uint32_t i = 0; i < length; ++i) {
    unsigned char c = verb[9 + offset + i];
    // A zero inside would make the stored string shorter than the length that was sent, so such a
    // name is refused.
    if (c == '\0') return -1;
    name[i] = static_cast<char>(std::toupper(c));
  }
  name[length] = '\0';
  return 0;
}
