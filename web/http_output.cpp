// The page output: reads the records of a page's output stream and writes the
// HTTP response (status lines, text laid out in lines, tables, console mode),
// and sends bytes with the national-character conversion. See web/README.md.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <langinfo.h>
#include <mutex>
#include <string>

#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "contract/sm_desc.h"
#include "web/ht.h"
#include "web/ht_int.h"

void SendNotFoundHeader(SessionDescriptor* s);
void SendResponseHeader(SessionDescriptor* s);

namespace {

// The 58 national characters of the PC Latin-1 code page and the ISO 8859-1
// code points of the same characters.
struct Cp850Map {
  unsigned char from;
  int to;
};
const Cp850Map kCp850[] = {
    {0x80, 199}, {0x81, 252}, {0x82, 233}, {0x83, 226}, {0x84, 228}, {0x85, 224}, {0x86, 229}, {0x87, 231},
    {0x88, 234}, {0x89, 235}, {0x8A, 232}, {0x8B, 239}, {0x8C, 238}, {0x8D, 236}, {0x8E, 196}, {0x8F, 197},
    {0x90, 201}, {0x91, 230}, {0x92, 198}, {0x93, 244}, {0x94, 246}, {0x95, 242}, {0x96, 251}, {0x97, 249},
    {0x98, 255}, {0x99, 214}, {0x9A, 220}, {0xA0, 225}, {0xA1, 237}, {0xA2, 243}, {0xA3, 250}, {0xA4, 241},
    {0xA5, 209}, {0xA8, 191}, {0xAD, 161}, {0xB5, 193}, {0xB6, 194}, {0xB7, 192}, {0xC6, 227}, {0xC7, 195},
    {0xD2, 202}, {0xD3, 203}, {0xD4, 200}, {0xD6, 205}, {0xD7, 206}, {0xD8, 207}, {0xDE, 204}, {0xE0, 211},
    {0xE1, 223}, {0xE2, 212}, {0xE3, 210}, {0xE4, 245}, {0xE5, 213}, {0xE9, 218}, {0xEA, 219}, {0xEB, 217},
    {0xEC, 253}, {0xED, 221},
};

int CodePoint(unsigned char c) {
  for (const Cp850Map& m : kCp850)
    if (m.from == c) return m.to;
  return -1;
}

int Send(SessionDescriptor* s, const char* text, int length) { return SendData(s, text, length, 1, 1); }

void Flush(SessionDescriptor* s) {
  if (s->comm.Flush != nullptr && s->comm.handle != nullptr) s->comm.Flush(s->comm.handle);
}

// The line without its trailing line end.
bool LineIs(const char* line, const char* text) {
  size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) --n;
  return n == std::strlen(text) && std::strncmp(line, text, n) == 0;
}

// Whether a line begins with a message identifier ("BQX1234I ").
bool StartsWithMessage(const char* text) {
  if (std::strlen(text) < 9 || (std::strncmp(text, "BQX", 3) != 0 && std::strncmp(text, "BQY", 3) != 0)) return false;
  for (int i = 3; i < 7; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
  return std::isalpha(static_cast<unsigned char>(text[7])) && text[8] == ' ';
}

struct EscapeMarkers {
  std::string on;
  std::string off;
};

const EscapeMarkers& Markers() {
  static EscapeMarkers markers;
  static std::once_flag once;
  std::call_once(once, [] {
    unsigned char bytes[12] = {};
    if (desRandomBytes(bytes, sizeof bytes) != 0) {
      // Without random bytes the markers still differ from any text a
      // command writes on a line of its own only by chance; the address of
      // this object is the next best value.
      auto where = reinterpret_cast<uintptr_t>(&markers);
      std::memcpy(bytes, &where, sizeof where);
    }
    std::string value;
    static const char kDigits[] = "0123456789ABCDEF";
    for (unsigned char b : bytes) {
      value += kDigits[b >> 4];
      value += kDigits[b & 0xF];
    }
    markers.on = "$ESCAPE" + value + "$";
    markers.off = "$ENDESCAPE" + value + "$";
  });
  return markers;
}

struct Renderer {
  SessionDescriptor* session;
  HtResponseSink* sink = nullptr;  // the rendered response goes here instead of the connection
  int Send(SessionDescriptor* s, const char* text, int length) {
    if (length > 0) lastByte = text[length - 1];
    if (sink != nullptr) return sink->Append(sink->handle, text, length, 1);
    return ::Send(s, text, length);
  }
  int SendText(SessionDescriptor* s, const char* text) { return Send(s, text, static_cast<int>(std::strlen(text))); }
  void Flush(SessionDescriptor* s) {
    if (sink == nullptr) ::Flush(s);
  }
  void SendNotFoundHeader(SessionDescriptor* s) {
    if (sink == nullptr) ::SendNotFoundHeader(s);
    else SendText(s, "HTTP/1.0 404 Not Found\nServer: ORVA_HTTP/0.1\n");
  }
  void SendResponseHeader(SessionDescriptor* s) {
    if (sink == nullptr) ::SendResponseHeader(s);
    else SendText(s, "HTTP/1.0 200 OK\nServer: ORVA_HTTP/0.1\n");
  }
  OutputStream* stream;          // the page's stream
  OutputStream* console = nullptr;
  FormatState format{};
  bool firstLine = true;
  bool consoleMode = false;
  bool failed = false;
  bool ended = false;
  bool reachedEnd = false;
  bool escaping = false;  // inside the markers: the text is escaped
  char lastByte = '\n';
  int width = 0;

  OutputStream* Current() { return consoleMode ? console : stream; }

  int SendLine(const char* line, int length) {
    if (failed) return -1;
    if (consoleMode) {
      if (SendText(session, "--ORVAConsole\n") != 0 || SendText(session, "Content-type: text/plain\n\n") != 0) {
        failed = true;
        return -1;
      }
    }
    int rc = 0;
    if (escaping && !consoleMode) {
      std::string escaped = ht::HtEscape(std::string(line, static_cast<size_t>(length)).c_str());
      rc = Send(session, escaped.data(), static_cast<int>(escaped.size()));
    } else {
      rc = Send(session, line, length);
    }
    if (rc != 0) {
      failed = true;
      return -1;
    }
    return 0;
  }

  // One text of `length` bytes from the stream, laid out in lines of
  // `lineWidth`; `page` for the status and console-marker tests.
  void Text(int length, int lineWidth, bool page) {
    char line[OUT_FMT_LINE_SIZE];
    char* position = nullptr;
    int remaining = length;
    if (lineWidth <= 0) lineWidth = length > 0 ? length : 1;
    format.lastTextPosition = nullptr;
    format.repeatCount = 0;
    bool firstPiece = true;
    while (remaining > 0) {
      if (outStreamIsCancelled(Current())) {
        ended = true;
        return;
      }
      int before = remaining;
      int columns = FormatText(&format, line, lineWidth, &position, &remaining, 0);
      int n = static_cast<int>(std::strlen(line));
      if (n == 0 && remaining >= before) return;
      if (page && firstLine) {
        firstLine = false;
        if (LineIs(line, "$404$")) {
          if (!failed) SendNotFoundHeader(session);
          Drop(&position, &remaining);
          return;
        }
        SendResponseHeader(session);
      } else if (page && (LineIs(line, Markers().on.c_str()) || LineIs(line, Markers().off.c_str()))) {
        escaping = LineIs(line, Markers().on.c_str());
        continue;
      } else if (page && !consoleMode && !escaping && LineIs(line, "$CONSOLEMODE$")) {
        Drop(&position, &remaining);
        OutputStream* caught = nullptr;
        if (outOpenStream(session->language, OUT_CLASS_CONSOLE, &caught, 0) != 0 || caught == nullptr) {
          OUT_DIAG("Upable to open stream to catch default output\n");
          ended = true;
          return;
        }
        console = caught;
        consoleMode = true;
        format.stream = console;
        Flush(session);
        return;
      }
      if (failed) continue;  // read and dropped
      // In command output a message never continues the line another text
      // left open: it starts one of its own, as on the console.
      if (escaping && firstPiece && lastByte != '\n' && StartsWithMessage(line)) Send(session, "\n", 1);
      firstPiece = false;
      SendLine(line, n);
      if (n > 0 && std::isprint(static_cast<unsigned char>(line[n - 1]))) {
        if (remaining > 0 || columns >= lineWidth) Send(session, "\n", 1);
      }
    }
  }

  void Drop(char** position, int* remaining) {
    if (*remaining <= 0) return;
    if (*position == nullptr) {
      char* discard = static_cast<char*>(pkAllocTracked(__FILE__, __LINE__, static_cast<size_t>(*remaining)));
      if (discard != nullptr) {
        outGetNext(format.stream, discard, *remaining);
        pkFreeTracked(__FILE__, __LINE__, discard);
      }
    }
    *remaining = 0;
    if (format.workBuffer != nullptr) {
      pkFreeTracked(__FILE__, __LINE__, format.workBuffer);
      format.workBuffer = nullptr;
    }
  }

  void Table() {
    char line[OUT_FMT_LINE_SIZE];
    if (!failed) Send(session, "\n", 1);
    if (BeginTabularOutput(&format, 80, 0) != 0) {
      ended = true;
      return;
    }
    while (FormatTableTitle(&format, line) == 0)
      if (!failed) SendLine(line, static_cast<int>(std::strlen(line)));
    while (FormatTableHeadings(&format, line) == 0)
      if (!failed) SendLine(line, static_cast<int>(std::strlen(line)));
    for (;;) {
      if (outStreamIsCancelled(Current())) break;
      int rc = FormatTableLine(&format, line);
      if (rc != 0) {
        if (rc > 0) ended = true;
        break;
      }
      if (!failed) SendLine(line, static_cast<int>(std::strlen(line)));
    }
    EndTabularOutput(&format);
    if (!failed) Send(session, "\n", 1);
  }

  void Run() {
    outInitFormatState(&format, stream);
    TRACE(TR_SESSION, "HTTP Send: Session %d Data:\n", static_cast<int>(session->sessNum));
    while (!ended) {
      OutputStream* current = Current();
      if (outStreamIsCancelled(current)) break;
      if (failed && consoleMode) break;
      unsigned char kind = 0;
      if (outGetNext(current, &kind, 1) != 0) break;
      switch (kind) {
        case OUT_REC_TEXT:
        case OUT_REC_PROMPT: {
          unsigned char length[2];
          if (outGetNext(current, length, 2) != 0) {
            ended = true;
            break;
          }
          Text(static_cast<int>(GetTwo(length)), width != 0 ? width : 0, true);
          if (consoleMode) Flush(session);
          break;
        }
        case OUT_REC_MESSAGE: {
          unsigned char header[12];
          if (outGetNext(current, header, 12) != 0) {
            ended = true;
            break;
          }
          Text(static_cast<int>(GetTwo(header + 10)), 80, false);
          // Each message stands on a line of its own.
          if (!failed && lastByte != '\n') Send(session, "\n", 1);
          Flush(session);
          break;
        }
        case OUT_REC_TABLE:
          Table();
          break;
        case OUT_REC_WIDTH: {
          unsigned char bytes[2];
          if (outGetNext(current, bytes, 2) != 0) {
            ended = true;
            break;
          }
          width = static_cast<int>(GetTwo(bytes));
          break;
        }
        case OUT_REC_END: {
          unsigned char rest[6];
          outGetNext(current, rest, 6);
          TRACE(TR_SESSION, "End HTTP Send: Session %d\n", static_cast<int>(session->sessNum));
          Flush(session);
          ended = true;
          reachedEnd = !consoleMode;
          break;
        }
        case OUT_REC_EVENT: {
          // An event record caught by the console stream: its fixed part and
          // texts are passed over.
          unsigned char fixed[OUT_EVENT_HEADER - 1];
          if (outGetNext(current, fixed, sizeof fixed) != 0) {
            ended = true;
            break;
          }
          int data = 0;
          for (int pair = 0; pair < 10; ++pair) data += static_cast<int>(GetTwo(fixed + 17 + pair * 4 + 2));
          std::string skip(static_cast<size_t>(data), '\0');
          if (data > 0) outGetNext(current, skip.data(), data);
          break;
        }
        default: {
          char text[OUT_MAX_MESSAGE + 1] = "";
          outFmtMsgf(text, 547);
          for (char* p = text; *p != '\0'; ++p)
            if (*p == '~') *p = '\n';
          if (!failed) SendText(session, text);
          ended = true;
          break;
        }
      }
    }
    if (format.workBuffer != nullptr) {
      pkFreeTracked(__FILE__, __LINE__, format.workBuffer);
      format.workBuffer = nullptr;
    }
    if (format.table != nullptr) EndTabularOutput(&format);
    // A response that stopped before the end record releases a writer that
    // may be waiting on the full stream.
    if (!reachedEnd) outCancelStream(stream);
    if (consoleMode) outCloseStream(console);
  }
};

}  // namespace

const std::string& ht::HtEscapeOnMarker() { return Markers().on; }
const std::string& ht::HtEscapeOffMarker() { return Markers().off; }

int HtLocalCodeSetIsCp850() {
  const char* set = nl_langinfo(CODESET);
  if (set == nullptr) return 0;
  return std::strcmp(set, "IBM850") == 0 || std::strcmp(set, "CP850") == 0 ? 1 : 0;
}

char* HtConvertCp850(const char* text, int length, int* resultLength) {
  *resultLength = length;
  char* out = static_cast<char*>(pkAllocTracked(__FILE__, __LINE__, static_cast<size_t>(length) * 6 + 1));
  if (out == nullptr) {
    std::fprintf(stderr, "No Memory to convert outstream to NLS!\n");
    return nullptr;
  }
  int n = 0;
  for (int i = 0; i < length; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    int code = CodePoint(c);
    if (code < 0) {
      out[n++] = static_cast<char>(c);
    } else {
      n += std::snprintf(out + n, 7, "&#%03d;", code);
    }
  }
  out[n] = '\0';
  *resultLength = n;
  return out;
}

char* SmConvertToNLS(const char* text, int length, int* resultLength) {
  *resultLength = length;
  if (text == nullptr || length <= 0 || !HtLocalCodeSetIsCp850()) return nullptr;
  return HtConvertCp850(text, length, resultLength);
}

int SendData(SessionDescriptor* s, const void* data, int length, int text, int national) {
  SmAnchor* smv = smGetAnchor();
  if (smv != nullptr) pkAcquireMutex(&smv->mutex);
  int reason = s->termReason;
  if (reason == 0 && text && TR_ENABLED(TR_SESSION)) {
    std::string shown(static_cast<const char*>(data), static_cast<size_t>(length));
    HtMaskSecrets(shown.data(), length);
    TrPrintf(__FILE__, __LINE__, "%.*s \n", length, shown.c_str());
  }
  if (smv != nullptr) pkReleaseMutex(&smv->mutex);
  if (reason != 0 || s->comm.Send == nullptr || s->comm.handle == nullptr) return -1;
  if (text && national) {
    int converted = length;
    char* out = SmConvertToNLS(static_cast<const char*>(data), length, &converted);
    if (out != nullptr) {
      int rc = s->comm.Send(s->comm.handle, out, converted);
      pkFreeTracked(__FILE__, __LINE__, out);
      return rc;
    }
  }
  return s->comm.Send(s->comm.handle, data, length);
}

void HttpOutput(SessionDescriptor* session, OutputStream* stream) {
  Renderer renderer;
  renderer.session = session;
  renderer.stream = stream;
  renderer.Run();
}

void HttpOutputTo(SessionDescriptor* session, OutputStream* stream, HtResponseSink* sink) {
  Renderer renderer;
  renderer.session = session;
  renderer.sink = sink;
  renderer.stream = stream;
  renderer.Run();
}
