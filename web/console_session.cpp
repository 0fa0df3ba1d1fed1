// The web console session: the console program of the administration pages
// connects, sends the web console verb with the administrator's URL prefix,
// and, once the token checks out, receives a banner line, the character set
// to expect and then one text line per console message and client event
// until the connection ends.
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "contract/sm.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"
#include "web/ht.h"
#include "web/ht_int.h"

namespace {

// Counts the verb's four header bytes, so the URL may have up to 256 characters.
constexpr uint32_t kLongestVerb = 260;

int Num(const SessionDescriptor* s) { return static_cast<int>(s->sessNum); }

// Reads a two-byte number with the high byte first: the bytes 1 and 2 give 258.
uint32_t Two(const unsigned char* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// Takes a message as a label inside a line, so everything from its first tilde, the line end mark
// of the message texts, is cut off.
std::string Label(int number) {
  std::string text = ht::Msg(number);
  size_t tilde = text.find('~');
  if (tilde != std::string::npos) text.erase(tilde);
  return text;
}

// The client splits the stream at line ends, so any inside a text become blanks; the one appended
// after the record is then the only one. The length does not change.
void Blank(std::string* text) {
  for (char& c : *text)
    if (c == '~' || c == '\n') c = ' ';
}

// Sends the text as it stands and flushes it. Returns 0 on success, -1 when the session has no way
// to send, and otherwise the code of the failing call. A transport without a flush routine counts
// as flushed.
int SendAndFlush(SessionDescriptor* s, const std::string& text) {
  if (s->comm.Send == nullptr || s->comm.handle == nullptr) return -1;
  int rc = s->comm.Send(s->comm.handle, text.data(), static_cast<int>(text.size()));
  TRACE(TR_SESSION, "Sent data sendRc=%d length=%d\n", rc, static_cast<int>(text.size()));
  if (rc != 0) return rc;
  return s->comm.Flush != nullptr ? s->comm.Flush(s->comm.handle) : 0;
}

}  // namespace

// Writes the character set name for a code page number; unlisted numbers give ASCII. The buffer
// must have room for 16 bytes.
void getJavaCodePage(int codePage, char* name) {
  const char* n = "ASCII";
  switch (codePage) {
    case 2: n = "EUC_JP"; break;
    case 3: n = "UTF8"; break;
    case 5: n = "Cp437"; break;
    case 6: n = "Cp850"; break;
    case 7: n = "Cp950"; break;
    case 8: n = "Cp1252"; break;
    case 9: n = "EUC_CN"; break;
    case 11: n = "EUC_KR"; break;
    case 12: n = "EUC_TW"; break;
    case 13: n = "ISO8859_1"; break;
    case 15: n = "Cp932"; break;
    case 16: n = "Cp936"; break;
    case 17: n = "Cp949"; break;
    default: break;
  }
  std::snprintf(name, 16, "%s", n);
}

// Formats one client event as a single line. With the labels Session and Node, a message BQY0406I
// Started for session 12 and node ALPHA becomes BQY0406I (Session: 12, Node: ALPHA) Started.
std::string HtConsoleEventLine(const unsigned char* fixed, const unsigned char* data, int dataLength,
                               const std::string& sessionLabel, const std::string& nodeLabel,
                               const std::string& originLabel) {
  // `fixed` holds the record's bytes 1 to 73 (its kind byte was read first).
  auto text = [&](int pair) {
    // The offset and length pairs are numbered from 1 and take four bytes each from byte 17: pair
    // 1 is at 17, pair 2 at 21 and pair 9 at 49.
    const unsigned char* p = fixed + 17 + (pair - 1) * 4;
    uint32_t offset = Two(p);
    uint32_t length = Two(p + 2);
    // The offset is tested first so that the subtraction cannot wrap. With 10 data bytes, offset 8
    // and length 5, only 2 bytes are left and the text comes back empty.
    if (offset > static_cast<uint32_t>(dataLength) || length > static_cast<uint32_t>(dataLength) - offset)
      return std::string();
    return std::string(reinterpret_cast<const char*>(data) + offset, length);
  };
  int kind = fixed[3];
  int32_t number = static_cast<int32_t>((static_cast<uint32_t>(fixed[4]) << 24) | (static_cast<uint32_t>(fixed[5]) << 16) |
                                        (static_cast<uint32_t>(fixed[6]) << 8) | fixed[7]);
  std::string message = text(9);
  std::string body;
  // The first eight characters are the message number and are printed separately, so the body
  // starts after them. A text without either prefix has no body, and only its first eight
  // characters appear.
  if (message.compare(0, 3, "BQY") == 0 || message.compare(0, 3, "BQX") == 0)
    body = message.size() > 8 ? message.substr(8) : std::string();
  size_t start = body.find_first_not_of(' ');
  body = start == std::string::npos ? std::string() : body.substr(start);
  char line[OUT_MAX_MESSAGE + 256];
  // Events of kind 5 show the first text under the origin label, and others show the second under
  // the node label. The body is capped so that a long message cannot push past the buffer.
  std::snprintf(line, sizeof line, "%.8s (%s: %d, %s: %s) %.*s", message.c_str(), sessionLabel.c_str(), number,
                kind == 5 ? originLabel.c_str() : nodeLabel.c_str(), (kind == 5 ? text(1) : text(2)).c_str(),
                static_cast<int>(body.size() < OUT_MAX_MESSAGE ? body.size() : OUT_MAX_MESSAGE), body.c_str());
  std::string out = line;
  Blank(&out);
  return out;
}

// Runs the whole session on the calling thread and returns when it is over. After htBeginSession
// has opened a session, every way out must call htEndSession, and once the stream is open it must
// be closed as well.
void SmWebConsoleSession(SessionDescriptor* s) {
  s->clientKind = SM_CLIENT_ADMIN;
  std::snprintf(s->platform, sizeof s->platform, "WebConsole");
  const unsigned char* verb = s->verbBufPtr;
  uint32_t length = verb != nullptr ? SmGetVerbLength(verb) : 0;
  // The lower limit keeps length - 4 from wrapping below; a verb of exactly four bytes carries an
  // empty URL.
  if (verb == nullptr || length < 4 || length > kLongestVerb) return;
  char url[HT_LINE_MAX] = "";
  std::memcpy(url, verb + 4, length - 4);
  url[length - 4] = '\0';
  char name[HT_NAME_SIZE] = "";
  int opened = 0;
  int log = 0;
  int code = htBeginSession(url, s->sessNum, s->platform, name, &opened, &log);
  // What follows the administrator prefix (which the sign-on writes back).
  const char* rest = url;
  // The prefix is /ADMIN/ and two parts: for /ADMIN/BOB/1234/CONS, rest becomes /CONS. A URL that
  // ends within the prefix leaves rest empty.
  if (std::strncmp(url, "/ADMIN/", 7) == 0) {
    const char* slash = std::strchr(url + 7, '/');
    rest = slash != nullptr ? std::strchr(slash + 1, '/') : nullptr;
    if (rest == nullptr) rest = "";
  }
  // Besides a valid sign-on, something must follow the prefix: an empty rest or a lone slash ends
  // the session, closing it first if it was opened.
  if (code != 0 || !opened || std::strlen(rest) <= 1) {
    if (opened) htEndSession(name);
    return;
  }
  // The token checked out: the connection is signed on.
  smSignOnDone(s);
  std::snprintf(s->nodeName, sizeof s->nodeName, "%s", name);
  std::string version = ht::Msg(999, "Linux/i386", KVOVERS, KVOREL, KVOLEV, KVOSUBLEV, 0, 0);
  if (version.size() >= 2) version.resize(version.size() - 2);
  std::string banner = "WebConsole:" + version;
  TRACE(TR_SESSION, "textBuf = (%s)", banner.c_str());
  if (SendAndFlush(s, banner) != 0) {
    htEndSession(name);
    return;
  }
  const ServerOptions* options = optServerOptions();
  const char* language = options != nullptr && optGetLanguage(options) != nullptr ? optGetLanguage(options) : "AMENG";
  // Stays ASCII for the two English settings; other languages take the name belonging to their
  // code page. The size matches what getJavaCodePage writes.
  char charset[16] = "ASCII";
  if (std::strncmp(language, "AMENG", 5) != 0 && std::strncmp(language, "en_US", 5) != 0)
    getJavaCodePage(psGetLangCP(language), charset);
  // An ASCII client gets a tilde as its line end and others a newline. The character set line
  // itself ends in a tilde in both cases, since the client does not know the set until it has read
  // it.
  std::string lineEnd = std::strcmp(charset, "ASCII") == 0 ? "~" : "\n";
  outMsgf(402, Num(s), name, s->platform, s->address);
  SmAnchor* smv = smGetAnchor();
  // The state is changed under the anchor's mutex when there is an anchor; without one it is set
  // directly.
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  s->state = SESS_STATE_RUNNING;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  std::string sessionLabel = Label(14985);
  std::string nodeLabel = Label(14986);
  std::string originLabel = Label(25144);
  // The console's stream is open before the character set tells the client
  // that the session is ready, so that every message issued after that
  // reaches it.
  OutputStream* stream = nullptr;
  if (outOpenStream(language, OUT_CLASS_CONSOLE | OUT_CLASS_EVENT, &stream, 0) != 0 || stream == nullptr) {
    outMsgf(2006);
    htEndSession(name);
    return;
  }
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  s->outStream = stream;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  if (SendAndFlush(s, std::string(charset) + "~") != 0) {
    if (smv != nullptr) pkAcquireMutex(&smv->mutex);
    // The session must let go of the stream before it is closed, or the pointer would be left to a
    // closed stream. The normal end below keeps the same order.
    s->outStream = nullptr;
    if (smv != nullptr) pkReleaseMutex(&smv->mutex);
    outCloseStream(stream);
    htEndSession(name);
    return;
  }
  FormatState format{};
  outInitFormatState(&format, stream);
  // Each record starts with its kind byte, which tells how much follows. Every branch must read
  // its record to the end, even one that is not sent, because the next turn takes the next byte as
  // a kind.
  for (;;) {
    TRACE(TR_SESSION, "Waiting for next message...");
    unsigned char kind = 0;
    if (outGetNext(stream, &kind, 1) != 0) break;
    std::string line;
    bool send = true;
    if (kind == OUT_REC_TEXT || kind == OUT_REC_MESSAGE) {
      unsigned char header[12];
      int headerLength = kind == OUT_REC_TEXT ? 2 : 12;
      if (outGetNext(stream, header, headerLength) != 0) break;
      // The text length is in the last two bytes of the header: bytes 0 and 1 of a text record,
      // bytes 10 and 11 of a message record.
      uint32_t n = Two(header + headerLength - 2);
      line.assign(n, '\0');
      if (n > 0 && outGetNext(stream, line.data(), static_cast<int>(n)) != 0) break;
      Blank(&line);
    } else if (kind == OUT_REC_TABLE) {
      // Tables are not sent to the console, but their titles, headings and lines are still read
      // through, so that the stream stands at the next record. A positive code from the line loop
      // ends the session; a negative one is the normal end of the table.
      if (BeginTabularOutput(&format, 70, 0) != 0) break;
      char text[OUT_FMT_LINE_SIZE];
      while (FormatTableTitle(&format, text) == 0) {
      }
      while (FormatTableHeadings(&format, text) == 0) {
      }
      int rc = 0;
      while ((rc = FormatTableLine(&format, text)) == 0) {
      }
      EndTabularOutput(&format);
      if (rc > 0) break;
      send = false;
    } else if (kind == OUT_REC_EVENT) {
      unsigned char fixed[OUT_EVENT_HEADER - 1];
      if (outGetNext(stream, fixed, sizeof fixed) != 0) break;
      int dataLength = 0;
      // The data after the fixed part is as long as its ten texts together. Ten lengths of at most
      // 65535 make at most 655350, which fits an int.
      for (int pair = 0; pair < 10; ++pair) dataLength += static_cast<int>(Two(fixed + 17 + pair * 4 + 2));
      std::string data(static_cast<size_t>(dataLength), '\0');
      if (dataLength > 0 && outGetNext(stream, data.data(), dataLength) != 0) break;
      // Events of kind 4 are not shown; the test comes after their data has been read, so that the
      // stream stays in step.
      if (fixed[3] == 4) {
        send = false;
      } else {
        line = HtConsoleEventLine(fixed, reinterpret_cast<const unsigned char*>(data.data()), dataLength,
                                  sessionLabel, nodeLabel, originLabel);
      }
    } else {
      // The length of an unknown kind cannot be known, so it cannot be skipped and the session
      // ends.
      break;
    }
    if (!send) continue;
    line += lineEnd;
    TRACE(TR_SESSION, "textbuf (%s) length=%d\n", line.c_str(), static_cast<int>(line.size()));
    // Checked after the wait for a record, which may have been long, so that a session told to end
    // in the meantime sends nothing more.
    if (ht::HtTermReason(s) != 0) break;
    if (SendAndFlush(s, line) != 0) break;
    if (outStreamIsCancelled(stream)) break;
  }
  TRACE(TR_SESSION, "WebConsole Session Ended.\n");
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  s->outStream = nullptr;
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  outCloseStream(stream);
  htEndSession(name);
}
