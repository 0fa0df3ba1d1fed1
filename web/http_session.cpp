// The HTTP session: one request a connection. The request reader collects the
// request line, the headers and the body within fixed limits; a file is sent
// as it stands, anything else runs on a command thread whose output stream
// the session thread renders (web/http_output.cpp). See web/README.md.
#include <cctype>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "kernel/op_vector.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "contract/adm.h"
#include "contract/comm.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "web/ht.h"
#include "web/ht_int.h"

namespace {

const char* const kResponseHeader[] = {"HTTP/1.0 200 OK\r\n", "Server: ORVA_HTTP/0.1\r\n"};
const char* const kNotFoundHeader[] = {"HTTP/1.0 404 Not Found\r\n", "Server: ORVA_HTTP/0.1\r\n"};
const char* const kEntityHeader[] = {"\r\n"};

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }

void SetState(SessionDescriptor* s, int state) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  s->state = state;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
}

int SendSet(SessionDescriptor* s, const char* const* lines, int count) {
  for (int i = 0; i < count; ++i) {
    if (SendData(s, lines[i], static_cast<int>(std::strlen(lines[i])), 1, 1) != 0) {
      OUT_DIAG("Error writing to http socket.~");
      return -1;
    }
  }
  return 0;
}

// Masks the value that follows `at` (up to "&", a blank, a line end or the
// end) with asterisks.
void MaskValue(char* at, char* end) {
  for (char* p = at; p < end && *p != '&' && *p != ' ' && *p != '\r' && *p != '\n' && *p != '\0'; ++p) *p = '*';
}

}  // namespace

int ht::HtTermReason(SessionDescriptor* s) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  int reason = s->termReason;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  return reason;
}

void ht::HtSetTermReason(SessionDescriptor* s, int reason) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  if (s->termReason == 0) s->termReason = reason;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
}

void HtMaskSecrets(char* text, int length) {
  if (text == nullptr || length <= 0) return;
  char* end = text + length;
  for (char* p = text; p < end; ++p) {
    // "/ADMIN/<name>/<token>": the token.
    if (end - p >= 7 && std::memcmp(p, "/ADMIN/", 7) == 0) {
      char* q = p + 7;
      while (q < end && *q != '/' && *q != ' ' && *q != '\r' && *q != '\n') ++q;
      if (q < end && *q == '/') {
        char* t = q + 1;
        while (t < end && *t != '/' && *t != ' ' && *t != '\r' && *t != '\n' && *t != '\0' && *t != '&' &&
               *t != '?')
          *t++ = '*';
        p = t - 1;
      }
      continue;
    }
    // Form fields whose values are passwords.
    static const char* const kFields[] = {"NEWPW1=", "NEWPW=", "PASSWORD="};
    for (const char* field : kFields) {
      size_t n = std::strlen(field);
      if (static_cast<size_t>(end - p) >= n && std::memcmp(p, field, n) == 0 &&
          (p == text || p[-1] == '&' || p[-1] == '\n' || p[-1] == '?' || p[-1] == '\x18')) {
        MaskValue(p + n, end);
        break;
      }
    }
    // The Authorization header's value.
    if (end - p >= 14 && std::memcmp(p, "Authorization:", 14) == 0) {
      char* v = p + 14;
      while (v < end && *v == ' ') ++v;
      for (; v < end && *v != '\r' && *v != '\n'; ++v) *v = '*';
      p = v - 1;
    }
  }
}

smHttpDesc* BeginHttpRequest() {
  auto* reader = static_cast<smHttpDesc*>(pkAllocTracked(__FILE__, __LINE__, sizeof(smHttpDesc)));
  if (reader == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "smHttpDesc", static_cast<int>(sizeof(smHttpDesc)));
    return nullptr;
  }
  auto* request = static_cast<httpRequest*>(pkAllocTracked(__FILE__, __LINE__, sizeof(httpRequest)));
  if (request == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "httpRequest", static_cast<int>(sizeof(httpRequest)));
    pkFreeTracked(__FILE__, __LINE__, reader);
    return nullptr;
  }
  request->method[0] = '\0';
  request->url[0] = '\0';
  request->credentials[0] = '\0';
  request->contentLength = 0;
  request->agentFlag = 0;
  request->proxyUrl = nullptr;
  request->received = 0;
  request->body = nullptr;
  reader->session = nullptr;
  reader->stream = nullptr;
  reader->position = 0;
  reader->size = 0;
  reader->line[0] = '\0';
  reader->lineLength = 0;
  reader->state = HT_AWAIT_REQUEST;
  reader->request = request;
  reader->total = 0;
  reader->receives = 0;
  return reader;
}

void EndHttpRequest(smHttpDesc* reader) {
  if (reader == nullptr) return;
  httpRequest* request = reader->request;
  if (request != nullptr) {
    if (request->body != nullptr) {
      pkWipe(request->body, static_cast<size_t>(request->contentLength) + 1);
      pkFreeTracked(__FILE__, __LINE__, request->body);
    }
    if (request->proxyUrl != nullptr) pkFreeTracked(__FILE__, __LINE__, request->proxyUrl);
    pkWipe(request->credentials, sizeof(request->credentials));
    pkFreeTracked(__FILE__, __LINE__, request);
  }
  pkWipe(reader->receive, sizeof(reader->receive));
  pkFreeTracked(__FILE__, __LINE__, reader);
}

int GetLine(smHttpDesc* reader) {
  while (reader->position < reader->size) {
    char c = reader->receive[reader->position++];
    if (c == '\n') {
      reader->line[reader->lineLength] = '\0';
      return 1;
    }
    if (c == '\r') continue;
    if (reader->lineLength >= HT_LINE_MAX) {
      // The byte that finds the line full is dropped and ends it.
      reader->line[reader->lineLength] = '\0';
      return 1;
    }
    reader->line[reader->lineLength++] = c;
  }
  reader->line[reader->lineLength] = '\0';
  return 0;
}

namespace {

// The next blank-separated word of `*p` into `out` (HT_LINE_MAX bytes).
void NextWord(const char** p, char* out) {
  const char* s = *p;
  while (*s == ' ' || *s == '\t') ++s;
  int n = 0;
  while (*s != '\0' && *s != ' ' && *s != '\t') {
    if (n < HT_LINE_MAX - 1) out[n++] = *s;
    ++s;
  }
  out[n] = '\0';
  *p = s;
}

// Content-Length: decimal digits with an overflow check. A value above the
// request limit, or one that overflows, is refused (-2); a negative value
// reads as -1; no digits as 0.
int32_t ParseContentLength(const char* value) {
  bool negative = false;
  if (*value == '-' || *value == '+') negative = *value++ == '-';
  int64_t n = 0;
  while (std::isdigit(static_cast<unsigned char>(*value))) {
    n = n * 10 + (*value++ - '0');
    if (n > HT_REQUEST_MAX) return -2;
  }
  if (negative) return n > 0 ? -1 : 0;
  return static_cast<int32_t>(n);
}

}  // namespace

int ProcessLine(smHttpDesc* reader) {
  httpRequest* request = reader->request;
  char* line = reader->line;
  int rc = 0;
  if (reader->state == HT_AWAIT_REQUEST) {
    if (std::strncmp(line, "GET", 3) != 0 && std::strncmp(line, "POST", 4) != 0) {
      char shown[64];
      std::snprintf(shown, sizeof shown, "%.40s", line);
      TRACE(TR_SESSION, "Request type is not GET or POST. Bail (%s).\n", shown);
      rc = -1;
    } else {
      const char* p = line;
      NextWord(&p, request->method);
      NextWord(&p, request->url);
      reader->state = HT_HEADERS;
    }
  } else {
    const char* basic = std::strstr(line, "Basic");
    if (std::strstr(line, "Authorization:") != nullptr && basic != nullptr) {
      const char* p = basic;
      while (*p != '\0' && *p != ' ') ++p;
      while (*p == ' ') ++p;
      int n = 0;
      while (*p != '\0' && *p != ' ' && *p != '\r' && *p != '\n' && n < HT_LINE_MAX - 1)
        request->credentials[n++] = *p++;
      request->credentials[n] = '\0';
    }
    char* colon = std::strchr(line, ':');
    if (colon != nullptr) {
      char name[64];
      size_t n = static_cast<size_t>(colon - line);
      if (n < sizeof name) {
        for (size_t i = 0; i < n; ++i) name[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i])));
        name[n] = '\0';
        const char* value = colon + 1;
        while (*value == ' ' || *value == '\t') ++value;
        if (std::strcmp(name, "content-length") == 0) {
          int32_t length = ParseContentLength(value);
          if (length == -2) {
            TRACE(TR_SESSION, "Content length is above the request limit. Bail.\n");
            rc = -1;
          } else {
            request->contentLength = length;
          }
        } else if (std::strcmp(name, "user-agent") == 0) {
          request->agentFlag = std::strncmp(value, "ORVA", 4) == 0 ? 1 : 0;
        } else if (std::strcmp(name, "proxy-url") == 0) {
          size_t length = std::strlen(value);
          char* copy = static_cast<char*>(pkAllocTracked(__FILE__, __LINE__, length + 1));
          if (copy != nullptr) {
            std::memcpy(copy, value, length + 1);
            if (request->proxyUrl != nullptr) pkFreeTracked(__FILE__, __LINE__, request->proxyUrl);
            request->proxyUrl = copy;
          }
        }
      }
    }
  }
  reader->line[0] = '\0';
  reader->lineLength = 0;
  return rc;
}

int AddToBody(smHttpDesc* reader) {
  httpRequest* request = reader->request;
  if (request->contentLength < 0) {
    TRACE(TR_SESSION, "AddToBody: found negative content_length\n");
    reader->state = HT_COMPLETE;
    return -1;
  }
  if (request->body == nullptr) return -1;
  int32_t left = reader->size - reader->position;
  int32_t need = request->contentLength - request->received;
  int32_t take = left < need ? left : need;
  if (take > 0) {
    std::memcpy(request->body + request->received, reader->receive + reader->position, static_cast<size_t>(take));
    request->received += take;
    reader->position += take;
  }
  if (request->received >= request->contentLength) reader->state = HT_COMPLETE;
  return 0;
}

int HtTakeBlock(smHttpDesc* reader, int count) {
  httpRequest* request = reader->request;
  if (count < 0 || count > HT_RECV_BLOCK) return -1;
  reader->total += count;
  if (reader->total > HT_REQUEST_MAX) {
    TRACE(TR_SESSION, "We have hit our max request size.  Current state is %d. Bail.\n", reader->state);
    return -1;
  }
  ++reader->receives;
  if ((reader->state == HT_AWAIT_REQUEST && reader->receives > HT_FIRST_LINE_RECEIVES) ||
      (reader->state == HT_HEADERS && reader->receives > HT_HEADER_RECEIVES)) {
    TRACE(TR_SESSION,
          "Request counter reached the max.  End the ghost session. Status=%d requestCount = %d.\n",
          reader->state, reader->receives);
    return -1;
  }
  reader->size = count;
  reader->position = 0;
  bool bodyBegins = false;
  while (reader->state == HT_AWAIT_REQUEST || reader->state == HT_HEADERS) {
    if (GetLine(reader) == 0) return 0;
    if (reader->lineLength == 0) {
      reader->state = HT_BODY;
      bodyBegins = true;
      break;
    }
    if (ProcessLine(reader) != 0) return -1;
  }
  if (reader->state == HT_BODY) {
    if (bodyBegins) {
      if (request->contentLength == 0) {
        reader->state = HT_COMPLETE;
      } else if (request->contentLength > 0) {
        request->body = static_cast<char*>(
            pkAllocTracked(__FILE__, __LINE__, static_cast<size_t>(request->contentLength) + 1));
        if (request->body == nullptr) {
          OUT_DIAG("Can't allocate memory for HTTP entity body.~");
          return -1;
        }
        request->received = 0;
      }
    }
    if (reader->state == HT_BODY && AddToBody(reader) != 0) return -1;
  }
  return reader->state == HT_COMPLETE ? 1 : 0;
}

namespace {

// Receives one block. Its trace copy shows the request line and headers with
// their secrets masked and the body only as a count: a form body can carry
// passwords in its commands.
int RecvData(smHttpDesc* reader, char* buffer, int maximum) {
  SessionDescriptor* s = reader->session;
  SmAnchor* smv = smGetAnchor();
  // The wait's start, for the bounds of connections that stall.
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  s->state = SESS_STATE_RECV_WAIT;
  s->waitStart = pkMonotonicMs();
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  int n = -1;
  if (ht::HtTermReason(s) == 0 && s->comm.Recv != nullptr && s->comm.handle != nullptr)
    n = s->comm.Recv(s->comm.handle, buffer, maximum);
  if (n < 0 || ht::HtTermReason(s) != 0) {
    ht::HtSetTermReason(s, SESS_TERM_COMM_FAILURE);
    return -1;
  }
  if (n > 0) {
    if (smv != nullptr) pkAcquireMutex(&smv->mutex);
    uint32_t before = s->bytesReceived.lo;
    s->bytesReceived.lo += static_cast<uint32_t>(n);
    if (s->bytesReceived.lo < before) ++s->bytesReceived.hi;
    if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  }
  if (TR_ENABLED(TR_SESSION) && n > 0) {
    std::string shown;
    if (reader->state < HT_BODY) {
      shown.assign(buffer, static_cast<size_t>(n));
      size_t end = shown.find("\n\r\n");
      size_t endBare = shown.find("\n\n");
      if (endBare != std::string::npos && (end == std::string::npos || endBare < end)) end = endBare - 1;
      if (end != std::string::npos && end + 3 < shown.size()) {
        size_t body = shown.size() - (end + 3);
        shown.resize(end + 3);
        shown += "(" + std::to_string(body) + " bytes of the body)";
      }
      HtMaskSecrets(shown.data(), static_cast<int>(shown.size()));
    } else {
      shown = "(" + std::to_string(n) + " bytes of the body)";
    }
    TrPrintf(__FILE__, __LINE__, "%s\n", shown.c_str());
    pkWipe(shown.data(), shown.size());
  }
  SetState(s, SESS_STATE_RUNNING);
  return n;
}

}  // namespace

int RecvHttpRequest(smHttpDesc* reader) {
  for (;;) {
    int n = RecvData(reader, reader->receive, HT_RECV_BLOCK);
    if (n < 0) return -1;
    int rc = HtTakeBlock(reader, n);
    if (rc < 0) return -1;
    if (rc > 0) return 0;
    if (n == 0) return -1;
  }
}

int ht::HtBindStatement(OutputStream* stream, void* sqlSession) {
  if (stream == nullptr) return -1;
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return -1;
  int rc = -1;
  pkAcquireMutex(&smv->mutex);
  for (int i = 0; i < smv->sessCount; ++i) {
    SessionDescriptor* s = smv->sessTable[i];
    if (s == nullptr || s->outStream != stream) continue;
    s->sqlHandle = sqlSession;
    rc = s->termReason != 0 ? 1 : 0;
    break;
  }
  pkReleaseMutex(&smv->mutex);
  return rc;
}

namespace {

// Watches the connection of a request whose command runs: the session
// thread only renders the command's output, so without the watch nobody
// would notice a client that hung up while a command wrote nothing (a
// SELECT over a large join). Once the peer has gone, the session's
// statement and its output stream are cancelled.
constexpr int kWatchPeriodMs = 250;

struct ClientWatch {
  SessionDescriptor* session;
  MutexHandle mutex;
  ConditionHandle condition;
  int done;
  int thread;
};

bool PeerGone(SessionDescriptor* s) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  CommMethodVector comm = s->comm;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  if (comm.handle == nullptr) return true;  // aborted meanwhile
  return htTcpPeerClosed(comm) != 0;
}

int HtClientWatch(void* argument) {
  auto* watch = static_cast<ClientWatch*>(argument);
  pkAcquireMutex(&watch->mutex);
  while (watch->done == 0) {
    pkTimedWaitCondition(&watch->condition, &watch->mutex, kWatchPeriodMs);
    if (watch->done != 0) break;
    pkReleaseMutex(&watch->mutex);
    bool gone = PeerGone(watch->session);
    if (gone) {
      SessionDescriptor* s = watch->session;
      TRACE(TR_SESSION, "HTTP session %d: the client has gone; its command is cancelled.\n", Num(s));
      ht::HtSetTermReason(s, SESS_TERM_COMM_FAILURE);
      SmAnchor* smv = smGetAnchor();
      if (smv != nullptr) pkAcquireMutex(&smv->mutex);
      if (s->sqlHandle != nullptr) admSQLCancel(s->sqlHandle);
      if (s->outStream != nullptr) outCancelStream(s->outStream);
      if (smv != nullptr) pkReleaseMutex(&smv->mutex);
    }
    pkAcquireMutex(&watch->mutex);
    if (gone) break;
  }
  pkReleaseMutex(&watch->mutex);
  return 0;
}

}  // namespace

void* ht::HtBeginClientWatch(SessionDescriptor* s) {
  auto* watch = new ClientWatch{s, {}, {}, 0, -1};
  pkCreateMutex(&watch->mutex);
  pkCreateCondition(&watch->condition);
  if (pkBeginNamedThread(HtClientWatch, watch, nullptr, &watch->thread, "HtClientWatch") != 0)
    watch->thread = -1;  // the command runs unwatched
  return watch;
}

void ht::HtEndClientWatch(void* handle) {
  auto* watch = static_cast<ClientWatch*>(handle);
  if (watch == nullptr) return;
  if (watch->thread >= 0) {
    pkAcquireMutex(&watch->mutex);
    watch->done = 1;
    pkSignalCondition(&watch->condition);
    pkReleaseMutex(&watch->mutex);
    pkJoinThread(watch->thread);
  }
  pkDestroyCondition(&watch->condition);
  pkDestroyMutex(&watch->mutex);
  delete watch;
}

int smGetSessionDesc(OutputStream* stream, void*) {
  if (stream == nullptr) return 4;
  SmAnchor* smv = smGetAnchor();
  if (smv == nullptr) return 4;
  int rc = 4;
  pkAcquireMutex(&smv->mutex);
  for (int i = 0; i < smv->sessCount; ++i)
    if (smv->sessTable[i] != nullptr && smv->sessTable[i]->outStream == stream) rc = 0;
  pkReleaseMutex(&smv->mutex);
  return rc;
}

namespace {

// The images the pages themselves name. Where the image folder does not
// hold one, a transparent image of one pixel stands in, so that a page
// never names an image nobody serves.
const char* const kPageImages[] = {"BGRND40.GIF", "HMZ.GIF",     "LINK2.GIF",    "ORGBALL.GIF", "ORVASERV.GIF",
                                   "SPLASH.GIF",  "TGUYHAIR.GIF", "ZAZODIV.GIF"};
const unsigned char kBlankGif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00,
                                   0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x21, 0xF9, 0x04, 0x01, 0x00, 0x00, 0x00,
                                   0x00, 0x2C, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02,
                                   0x44, 0x01, 0x00, 0x3B};

// A requested file name as the console and the activity log show it: a byte
// outside printable ASCII, and the backslash, as "\xNN", so that no byte of
// a stranger's request reaches a terminal or the log raw.
std::string ShownFileName(const char* fileName) {
  std::string shown;
  for (const char* p = fileName; *p != '\0'; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c > 0x7e || c == '\\') {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      shown += hex;
    } else {
      shown += static_cast<char>(c);
    }
  }
  return shown;
}

// The refusals of files not found, counted per address: in each minute an
// address gets kNotFoundShown messages 4706; the rest are counted and told
// in one message 4717 each kNotFoundSummary of them and when the minute is
// over, so that a stranger asking at speed cannot fill the console and the
// activity log.
constexpr int kNotFoundShown = 5;
constexpr int kNotFoundSummary = 100;
constexpr int64_t kNotFoundWindowMs = 60000;
constexpr size_t kNotFoundAddresses = 1024;

struct NotFoundCount {
  std::string address;
  int64_t windowStart;
  int shown;
  int quiet;
};

struct NotFoundCounts {
  std::mutex mutex;
  std::vector<NotFoundCount> list;
};

NotFoundCounts& NotFound() {
  static NotFoundCounts counts;
  return counts;
}

void ReportNotFound(SessionDescriptor* s, const char* fileName) {
  int64_t now = pkMonotonicMs();
  bool show = false;
  int told = 0;
  NotFoundCount evicted{"", 0, 0, 0};
  {
    NotFoundCounts& counts = NotFound();
    std::lock_guard<std::mutex> hold(counts.mutex);
    auto entry = std::find_if(counts.list.begin(), counts.list.end(),
                              [&](const NotFoundCount& e) { return e.address == s->address; });
    if (entry == counts.list.end()) {
      if (counts.list.size() >= kNotFoundAddresses) {
        // The address whose minute began longest ago makes room; what it
        // kept quiet is told now.
        auto oldest = std::min_element(counts.list.begin(), counts.list.end(),
                                       [](const NotFoundCount& a, const NotFoundCount& b) {
                                         return a.windowStart < b.windowStart;
                                       });
        evicted = *oldest;
        counts.list.erase(oldest);
      }
      counts.list.push_back({s->address, now, 0, 0});
      entry = counts.list.end() - 1;
    } else if (now - entry->windowStart >= kNotFoundWindowMs) {
      told = entry->quiet;
      entry->windowStart = now;
      entry->shown = 0;
      entry->quiet = 0;
    }
    if (entry->shown < kNotFoundShown) {
      ++entry->shown;
      show = true;
    } else if (++entry->quiet >= kNotFoundSummary) {
      told += entry->quiet;
      entry->quiet = 0;
    }
  }
  if (evicted.quiet > 0) outMsgf(4717, evicted.quiet, evicted.address.c_str());
  if (told > 0) outMsgf(4717, told, s->address);
  if (show) outMsgf(4706, ShownFileName(fileName).c_str(), Num(s));
}

bool IsPageImage(const char* fileName) {
  for (const char* name : kPageImages)
    if (strcasecmp(name, fileName) == 0) return true;
  return false;
}

int SendFile(SessionDescriptor* s, const char* fileName) {
  FILE* file = nullptr;
  // Names with a parent step, a backslash or a control character are no
  // files of the pages.
  bool plain = std::strstr(fileName, "..") == nullptr && std::strchr(fileName, '\\') == nullptr;
  for (const char* p = fileName; plain && *p != '\0'; ++p)
    if (std::iscntrl(static_cast<unsigned char>(*p))) plain = false;
  if (plain) file = pkOpenHttpFile(s->language, fileName);
  if (file == nullptr && plain && IsPageImage(fileName)) {
    static const char* const kGifHeader[] = {"Content-type: image/gif\r\n", "\r\n"};
    if (SendSet(s, kResponseHeader, 2) != 0 || SendSet(s, kGifHeader, 2) != 0 ||
        SendData(s, kBlankGif, static_cast<int>(sizeof kBlankGif), 0, 0) != 0)
      return -1;
    if (s->comm.Flush != nullptr && s->comm.handle != nullptr) s->comm.Flush(s->comm.handle);
    return 0;
  }
  if (file == nullptr) {
    // A file that is not there gets its answer: 404 and a short page.
    ReportNotFound(s, fileName);
    static const char* const kNotFoundPage[] = {
        "Content-type: text/html\r\n", "\r\n",
        "<!DOCTYPE html>\n<html><head><title>Not Found</title></head><body>Not Found</body></html>\n"};
    if (SendSet(s, kNotFoundHeader, 2) == 0) SendSet(s, kNotFoundPage, 3);
    return -1;
  }
  if (SendSet(s, kResponseHeader, 2) != 0 || SendSet(s, kEntityHeader, 1) != 0) {
    std::fclose(file);
    return -1;
  }
  char buffer[HT_FILE_READ];
  for (;;) {
    size_t n = std::fread(buffer, 1, sizeof buffer, file);
    if (n > 0 && SendData(s, buffer, static_cast<int>(n), 0, 0) != 0) {
      OUT_DIAG("Error writing to http socket.~");
      std::fclose(file);
      return -1;
    }
    if (n < sizeof buffer) break;
  }
  bool readError = std::ferror(file) != 0;
  if (!readError && s->comm.Flush != nullptr && s->comm.handle != nullptr) s->comm.Flush(s->comm.handle);
  std::fclose(file);
  return 0;
}

int SmHttpCommandThread(void* argument) {
  auto* reader = static_cast<smHttpDesc*>(argument);
  httpRequest* request = reader->request;
  OutputStream* stream = reader->stream;
  outSetWidth(stream, HT_WIDTH);
  if (std::strcmp(request->method, "GET") == 0 ||
      (std::strcmp(request->method, "POST") == 0 && request->body == nullptr)) {
    htExpandUrl(stream, request->url, 0, request->agentFlag, request->proxyUrl);
  } else if (std::strcmp(request->method, "POST") == 0) {
    request->body[request->contentLength] = '\0';
    htPostForm(stream, request->url, request->body, request->agentFlag, request->proxyUrl);
  } else {
    outPrintf(stream, "Content-type: text/html\n\r\nBad Request\n");
  }
  outFlush(stream, 0);
  return 0;
}

}  // namespace

void SendNotFoundHeader(SessionDescriptor* s) { SendSet(s, kNotFoundHeader, 2); }

void SendResponseHeader(SessionDescriptor* s) { SendSet(s, kResponseHeader, 2); }

void SmHttpSession(SessionDescriptor* s) {
  s->clientKind = SM_CLIENT_ADMIN;
  std::snprintf(s->nodeName, sizeof s->nodeName, "?");
  std::snprintf(s->platform, sizeof s->platform, "WebBrowser");
  smHttpDesc* reader = pkTestMemory() == 0 ? BeginHttpRequest() : nullptr;
  if (reader == nullptr) {
    outMsgf(432, Num(s), s->nodeName, s->platform);
    return;
  }
  reader->session = s;
  TRACE(TR_SESSION, "HTTP Recv: Session %d Data:\n", Num(s));
  int rc = RecvHttpRequest(reader);
  TRACE(TR_SESSION, "End HTTP Recv: Session %d\n", Num(s));
  if (rc != 0) {
    EndHttpRequest(reader);
    return;
  }
  // The request is whole: the connection no longer counts as a stranger's.
  smSignOnDone(s);
  httpRequest* request = reader->request;
  char name[HT_NAME_SIZE] = "?";
  int opened = 0;
  int log = 0;
  int code = htBeginSession(request->url, s->sessNum, s->platform, name, &opened, &log);
  std::snprintf(s->nodeName, sizeof s->nodeName, "%s", name);
  if (log) {
    if (s->comm.Authenticate != nullptr)
      outMsgf(407, Num(s), s->nodeName, s->platform, s->address, s->commMethod);
    else
      outMsgf(402, Num(s), s->nodeName, s->platform, s->address);
  }
  SetState(s, SESS_STATE_RUNNING);
  if (code == HT_AS_GET) std::snprintf(request->method, sizeof request->method, "GET");
  if (code == HT_AS_POST) std::snprintf(request->method, sizeof request->method, "POST");

  char* fileName = static_cast<char*>(pkAllocTracked(__FILE__, __LINE__, HT_LINE_MAX));
  if (fileName != nullptr && std::strcmp(request->method, "GET") == 0 && htIsUrlForFile(request->url, fileName)) {
    SendFile(s, fileName);
  } else {
    OutputStream* stream = nullptr;
    if (outOpenStream(s->language, 0, &stream, 1) != 0 || stream == nullptr) {
      OUT_DIAG("Unable to open output stream.~");
      SendNotFoundHeader(s);
      SendSet(s, kEntityHeader, 1);
    } else {
      SmAnchor* smv = smGetAnchor();
      if (smv != nullptr) pkAcquireMutex(&smv->mutex);
      s->outStream = stream;
      if (smv != nullptr) pkReleaseMutex(&smv->mutex);
      outUpdateStreamAttr(stream, 0);
      reader->stream = stream;
      int thread = -1;
      if (pkBeginNamedThread(SmHttpCommandThread, reader, nullptr, &thread, "SmHttpCommandThread") != 0) {
        OUT_DIAG("Http session unable to create thread.~");
        SendNotFoundHeader(s);
        SendSet(s, kEntityHeader, 1);
      } else {
        void* watch = ht::HtBeginClientWatch(s);
        HttpOutput(s, stream);
        pkJoinThread(thread);
        ht::HtEndClientWatch(watch);
      }
      if (smv != nullptr) pkAcquireMutex(&smv->mutex);
      s->outStream = nullptr;
      if (smv != nullptr) pkReleaseMutex(&smv->mutex);
      outCloseStream(stream);
    }
  }
  if (fileName != nullptr) pkFreeTracked(__FILE__, __LINE__, fileName);
  if (opened) htEndSession(name);
  EndHttpRequest(reader);
  SetState(s, SESS_STATE_ENDING);

  if (ht::HtTermReason(s) == 0 && s->comm.Flush != nullptr && s->comm.handle != nullptr &&
      s->comm.Flush(s->comm.handle) != 0)
    ht::HtSetTermReason(s, SESS_TERM_COMM_FAILURE);
  int reason = ht::HtTermReason(s);
  switch (reason) {
    case 0:
      if (log) outMsgf(405, Num(s), s->nodeName, s->platform);
      break;
    case 1: outMsgf(480, Num(s), s->nodeName, s->platform); break;
    case 2: outMsgf(481, Num(s), s->nodeName, s->platform, s->commTimeout); break;
    case 3: outMsgf(482, Num(s), s->nodeName, s->platform, s->idleTimeout); break;
    case 4: outMsgf(483, Num(s), s->nodeName, s->platform); break;
    case 5: outMsgf(484, Num(s), s->nodeName, s->platform); break;
    case 6: outMsgf(485, Num(s), s->nodeName, s->platform); break;
    case 7: outMsgf(486, Num(s), s->nodeName, s->platform); break;
    default: break;
  }
}

namespace {
constinit pk::OpVector<HtTcpCalls> gTcp;
}  // namespace

void htSetTcpCalls(const HtTcpCalls* calls) { gTcp.Set(calls); }

int htTcpPeerClosed(const CommMethodVector& comm) {
  const HtTcpCalls tcp = gTcp.Get();
  // Only a TCP/IP connection can tell; another method's peer is taken to be
  // there.
  if (tcp.tcpRecv == nullptr || tcp.tcpPeerClosed == nullptr || comm.Recv != tcp.tcpRecv) return 0;
  return tcp.tcpPeerClosed(comm.handle) != 0 ? 1 : 0;
}

const char* htTcpSetMode(void* handle, const char* mode) {
  const HtTcpCalls tcp = gTcp.Get();
  return tcp.psTcpSetMode != nullptr ? tcp.psTcpSetMode(handle, mode) : nullptr;
}
