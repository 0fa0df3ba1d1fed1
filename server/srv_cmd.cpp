// A command run on another server: the AdmCmd verb that carries it, the
// reader of the AdmCmdResp stream that answers it, and the reproduction of
// the other server's output (texts, messages and tables) in the issuing
// command's output stream. See server/README.md, "Server groups, routing
// and registration".
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "server/srvroute.h"
#include "server/srvroute_int.h"
#include "contract/sm_outbound.h"
#include "verb/vb.h"

namespace {

constexpr int kAdmCmdFixed = 10;
constexpr int kCodePageEbcdic = 22;
constexpr int kResultOk = 0;
constexpr int kResultFailed = 2;
constexpr int kResultBroken = 8;

// ---------------------------------------------------------------------------
// The record reader
// ---------------------------------------------------------------------------

struct Reader {
  const AdmRespSource* source;
  uint32_t recordBytes = 0;  // bytes of the current record so far
  void Begin() {
    recordBytes = 0;
    if (source->record != nullptr) source->record(source->context);
  }
  int Get(unsigned char* into, uint32_t n) {
    recordBytes += n;
    if (recordBytes > ADM_RESP_RECORD_MAX) return ADM_RESP_UNKNOWN;
    return source->get(source->context, into, n);
  }
  int Two(uint32_t* value) {
    unsigned char b[2];
    int rc = Get(b, 2);
    if (rc == 0) *value = GetTwo(b);
    return rc;
  }
  int Skip(uint32_t n) {
    unsigned char scratch[512];
    while (n > 0) {
      uint32_t k = n < sizeof scratch ? n : static_cast<uint32_t>(sizeof scratch);
      if (int rc = Get(scratch, k); rc != 0) return rc;
      n -= k;
    }
    return 0;
  }
};

// A table whose type byte was read: its columns, then its rows up to the
// end of the table.
int ReadTable(Reader* r, const AdmRespSink* sink) {
  uint32_t columns = 0, itemLength = 0;
  if (int rc = r->Two(&columns); rc != 0) return rc;
  if (int rc = r->Two(&itemLength); rc != 0) return rc;
  if (itemLength != 0) return ADM_RESP_UNKNOWN;
  struct Column {
    int width;
    int alignment;
    std::string heading;
  };
  std::vector<Column> described;
  for (uint32_t i = 0; i < columns; ++i) {
    unsigned char d[5];
    if (int rc = r->Get(d, 5); rc != 0) return rc;
    uint32_t length = GetTwo(d + 3);
    if (d[2] < 1 || d[2] > 3 || length > ADM_RESP_VALUE_MAX) return ADM_RESP_UNKNOWN;
    std::string heading(length, '\0');
    if (length > 0)
      if (int rc = r->Get(reinterpret_cast<unsigned char*>(heading.data()), length); rc != 0) return rc;
    described.push_back({static_cast<int>(GetTwo(d)), d[2], std::move(heading)});
  }
  sink->beginTable(sink->context, static_cast<int>(columns));
  for (const Column& c : described)
    sink->column(sink->context, c.width, c.alignment, c.heading.data(), static_cast<uint32_t>(c.heading.size()));
  unsigned char value[ADM_RESP_VALUE_MAX];
  for (;;) {
    r->Begin();
    unsigned char h[6];
    int rc = r->Get(h, 6);
    uint32_t length = rc == 0 ? GetTwo(h + 4) : 0;
    if (rc == 0 && length > ADM_RESP_VALUE_MAX) rc = ADM_RESP_UNKNOWN;
    if (rc == 0) {
      int type = h[0];
      uint32_t need = 0;
      bool known = true;
      switch (type) {
        case 0: case 253: case 254: case 255: need = 0; break;
        case 1: case 4: need = length; break;
        case 2: case 3: need = 4; break;
        case 10: case 11: case 12: need = 7; break;
        default: known = false; break;
      }
      if (!known || (type != 1 && type != 4 && length != need)) rc = ADM_RESP_UNKNOWN;
      if (rc == 0 && length > 0) rc = r->Get(value, length);
      if (rc == 0) {
        if (type == 255) {
          sink->endTable(sink->context);
          return 0;
        }
        sink->value(sink->context, type, static_cast<int>(GetTwo(h + 1)), value, length);
        continue;
      }
    }
    sink->endTable(sink->context);
    return rc;
  }
}

}  // namespace

int admReadRespRecord(const AdmRespSource* source, const AdmRespSink* sink, int* kind, int32_t* returnCode) {
  Reader r{source};
  r.Begin();
  unsigned char type = 0;
  if (int rc = r.Get(&type, 1); rc != 0) return rc;
  *kind = type;
  switch (type) {
    case 1:
    case 4: {
      uint32_t length = 0;
      if (int rc = r.Two(&length); rc != 0) return rc;
      if (length > ADM_RESP_VALUE_MAX) return ADM_RESP_UNKNOWN;
      char text[ADM_RESP_VALUE_MAX + 1];
      if (length > 0)
        if (int rc = r.Get(reinterpret_cast<unsigned char*>(text), length); rc != 0) return rc;
      text[length] = '\0';
      *kind = ADM_RESP_TEXT;
      sink->text(sink->context, ADM_RESP_TEXT, 0, text, length);
      return 0;
    }
    case 3: {
      unsigned char h[12];
      if (int rc = r.Get(h, sizeof h); rc != 0) return rc;
      uint32_t length = GetTwo(h + 10);
      if (length > ADM_RESP_VALUE_MAX) return ADM_RESP_UNKNOWN;
      char text[ADM_RESP_VALUE_MAX + 1];
      if (length > 0)
        if (int rc = r.Get(reinterpret_cast<unsigned char*>(text), length); rc != 0) return rc;
      text[length] = '\0';
      sink->text(sink->context, ADM_RESP_MESSAGE, static_cast<int>(GetTwo(h + 7)), text, length);
      return 0;
    }
    case 2:
      return ReadTable(&r, sink);
    case 5: {
      // 73 bytes from the type byte; the lengths of ten fields at 20, 24,
      // ... 56, then the fields.
      unsigned char e[72];
      if (int rc = r.Get(e, sizeof e); rc != 0) return rc;
      uint32_t variable = 0;
      for (int at = 20; at <= 56; at += 4) variable += GetTwo(e + at - 1);
      if (73 + variable > ADM_RESP_RECORD_MAX) return ADM_RESP_UNKNOWN;
      return r.Skip(variable);
    }
    case 255: {
      unsigned char end[6];
      if (int rc = r.Get(end, sizeof end); rc != 0) return rc;
      *returnCode = static_cast<int16_t>(GetTwo(end));
      return 0;
    }
    default:
      return ADM_RESP_UNKNOWN;
  }
}

namespace srv {

std::string MaskedCommand(const admCmdDesc* c, bool* carriesPassword) {
  AdmRoutedCommand routed{c->commandText, c->commandLength, c->commandName, c->tokens, c->values,
                          c->tokenCount,  c->positionalCount, c->firstKeyword};
  std::vector<char> out(static_cast<size_t>(c->commandLength) * 2 + 256);
  int32_t length = 0;
  std::string masked;
  if (admHidePassword(&routed, out.data(), &length, static_cast<int32_t>(out.size())) == 0)
    masked.assign(out.data(), static_cast<size_t>(length));
  else
    masked.assign(c->commandText != nullptr ? c->commandText : "", c->commandLength > 0 ? c->commandLength : 0);
  while (!masked.empty() && masked.back() == ' ') masked.pop_back();
  auto count = [](const std::string& s) {
    size_t n = 0;
    for (size_t at = s.find(ADM_PASSWORD_MASK); at != std::string::npos; at = s.find(ADM_PASSWORD_MASK, at + 1)) ++n;
    return n;
  };
  std::string raw(c->commandText != nullptr ? c->commandText : "", c->commandLength > 0 ? c->commandLength : 0);
  if (carriesPassword != nullptr) *carriesPassword = count(masked) > count(raw);
  pkWipe(raw.data(), raw.size());
  pkWipe(out.data(), out.size());
  return masked;
}

bool IsHalt(const char* text, size_t length) {
  size_t i = 0;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  static const char kHalt[] = "HALT";
  for (int k = 0; k < 4; ++k, ++i)
    if (i >= length || std::toupper(static_cast<unsigned char>(text[i])) != kHalt[k]) return false;
  return true;
}

}  // namespace srv

namespace {

// ---------------------------------------------------------------------------
// The stream of AdmCmdResp verbs on a session
// ---------------------------------------------------------------------------

struct RespStream {
  SmServSess* session;
  std::vector<unsigned char> verb;  // the current verb
  uint32_t at = 0;                  // read offset in it
  uint32_t left = 0;                // bytes left in it
  int verbsThisRecord = 0;
  int otherVerb = 0;                // a verb of another kind arrived
  int failure = 0;                  // 8 or 2 as GetAdmCmdRespBytes answered
};

// Delivers the next n bytes of the stream: 0, 8 when no verb arrives, 2 when
// the verb received is not AdmCmdResp.
int GetAdmCmdRespBytes(RespStream* s, unsigned char* into, uint32_t n) {
  while (n > 0) {
    if (s->left == 0) {
      // A record crosses at most one verb boundary.
      if (++s->verbsThisRecord > 2) return ADM_RESP_UNKNOWN;
      unsigned char* v = s->session->session != nullptr ? SmRecvVerb(s->session->session) : nullptr;
      if (v == nullptr) {
        s->session->connFailed = 1;
        sm::ReportAnswerTimeout(s->session);
        return s->failure = kResultBroken;
      }
      uint32_t code = SmGetVerbCode(v);
      uint32_t length = SmGetVerbLength(v);
      uint32_t header = SmIsExtendedVerb(v) ? 12 : 4;
      if (code != VERB_AdmCmdResp || length < header) {
        s->otherVerb = 1;
        return s->failure = kResultFailed;
      }
      s->verb.assign(v, v + length);
      s->at = header;
      s->left = length - header;
      continue;
    }
    uint32_t k = n < s->left ? n : s->left;
    std::memcpy(into, s->verb.data() + s->at, k);
    s->at += k;
    s->left -= k;
    into += k;
    n -= k;
  }
  return 0;
}

int SourceGet(void* context, unsigned char* into, uint32_t n) {
  return GetAdmCmdRespBytes(static_cast<RespStream*>(context), into, n);
}
void SourceRecord(void* context) {
  auto* s = static_cast<RespStream*>(context);
  s->verbsThisRecord = s->left > 0 ? 1 : 0;
}

// Renders the other server's records in the issuing stream.
struct Render {
  OutputStream* out;
  bool ebcdic;
  bool inTable = false;
  // A text of the other server in this server's code page.
  std::string Local(const void* text, uint32_t length) const {
    std::string s(static_cast<const char*>(text), length);
    if (ebcdic && length > 0) ConvertToAscii(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(length));
    return s;
  }
};

void RenderText(void* context, int, int, const char* text, uint32_t length) {
  auto* r = static_cast<Render*>(context);
  std::string s = r->Local(text, length);
  outPrintf(r->out, "%.*s", static_cast<int>(s.size()), s.c_str());
}
void RenderBegin(void* context, int columns) {
  auto* r = static_cast<Render*>(context);
  outBeginTable(r->out, columns);
  r->inTable = true;
}
void RenderColumn(void* context, int width, int alignment, const char* heading, uint32_t length) {
  auto* r = static_cast<Render*>(context);
  std::string s = r->Local(heading, length);
  outTabColumnStr(r->out, width, alignment - 1, s.data(), static_cast<int>(s.size()));
}
void RenderValue(void* context, int type, int column, const unsigned char* v, uint32_t length) {
  auto* r = static_cast<Render*>(context);
  OutputStream* out = r->out;
  switch (type) {
    case 0: outTabBeginAggr(out); break;
    case 1:
    case 4: {
      // The other server's stream escapes its line-end character; the
      // value is given back as it was written there.
      std::string local = r->Local(v, length);
      std::string text;
      for (size_t i = 0; i < local.size(); ++i) {
        if (local[i] == '\\' && i + 1 < local.size() && local[i + 1] == '~') continue;
        text.push_back(local[i]);
      }
      outTabString(out, column, text.data(), static_cast<int>(text.size()));
      break;
    }
    case 2: outTabUint(out, column, GetFour(v)); break;
    case 3: outTabInt(out, column, static_cast<int32_t>(GetFour(v))); break;
    case 10: outTabDate(out, column, static_cast<int>(GetTwo(v)), v[2], v[3]); break;
    case 11: outTabTime(out, column, v[4], v[5], v[6]); break;
    case 12: outTabDateTime(out, column, static_cast<int>(GetTwo(v)), v[2], v[3], v[4], v[5], v[6]); break;
    case 253: outTabSkip(out, column); break;
    case 254: outTabEndAggr(out); break;
    default: break;
  }
}
void RenderEnd(void* context) {
  auto* r = static_cast<Render*>(context);
  outEndTable(r->out);
  r->inTable = false;
}

void Say(admSrvCmdDesc* b, int number, const char* server) {
  outTextf(b->outputStream, number, static_cast<int>(b->masked.size()), b->masked.c_str(), server);
}

}  // namespace

int smServIssueCmd(SmServSess* d, admSrvCmdDesc* b) {
  const char* server = d->targetName;
  const std::string& text = b->commandText;
  uint32_t n = static_cast<uint32_t>(text.size());
  if (n > static_cast<uint32_t>(SM_SERV_BUFFER_SIZE - kAdmCmdFixed)) n = SM_SERV_BUFFER_SIZE - kAdmCmdFixed;

  DesKeySchedule* schedule = nullptr;
  if (d->keyValid != 0) {
    uint32_t w1 = 0, w2 = 0;
    desKeyWords(d->sessionKey, &w1, &w2);
    if (desOpenKey(w1, w2, &schedule) != 0) {
      pkAcquireMutex(&b->mutex);
      Say(b, 1687, server);
      outTextf(d->msgStream, 529, d->session != nullptr ? static_cast<int>(d->session->sessNum) : 0, server,
               d->hlAddress);
      Say(b, 1689, server);
      pkReleaseMutex(&b->mutex);
      return kResultFailed;
    }
  }
  unsigned char* v = d->verbBuf;
  std::memset(v, 0, kAdmCmdFixed);
  SetTwo(v, kAdmCmdFixed + n);
  v[2] = static_cast<unsigned char>(VERB_AdmCmd);
  SetTwo(v + 4, 0);
  SetTwo(v + 6, n);
  v[8] = 1;
  v[9] = 0;
  std::memcpy(v + kAdmCmdFixed, text.data(), n);
  if (d->targetCodePage == kCodePageEbcdic) ConvertToEbcdic(v + kAdmCmdFixed, static_cast<int>(n));
  if (schedule != nullptr) {
    unsigned char chain[DES_BLOCK_SIZE];
    desGetChainingValue(chain);
    desEncodeData(schedule, DES_ENCIPHER, chain, v + kAdmCmdFixed, static_cast<int>(n));
  }
  int sent = d->session != nullptr ? SmSendVerbAndFlush(d->session, v) : -1;
  pkWipe(v, kAdmCmdFixed + n);
  if (sent != 0) {
    d->connFailed = 1;
    pkAcquireMutex(&b->mutex);
    Say(b, 1687, server);
    Say(b, 1690, server);
    Say(b, 1689, server);
    pkReleaseMutex(&b->mutex);
    desCloseKey(schedule);
    return kResultFailed;
  }
  if (srv::IsHalt(text.data(), text.size())) {
    pkAcquireMutex(&b->mutex);
    Say(b, 1687, server);
    Say(b, 1713, server);
    pkReleaseMutex(&b->mutex);
    desCloseKey(schedule);
    return kResultOk;
  }

  RespStream stream{d, {}, 0, 0, 0, 0, 0};
  AdmRespSource source{SourceGet, SourceRecord, &stream};
  Render render{b->outputStream, d->targetCodePage == kCodePageEbcdic};
  AdmRespSink sink{RenderText, RenderBegin, RenderColumn, RenderValue, RenderEnd, &render};
  bool locked = false;
  int result = kResultFailed;
  for (;;) {
    if (!locked) {
      // The first record: this server's output begins.
      unsigned char probe = 0;
      int rc = GetAdmCmdRespBytes(&stream, &probe, 1);
      pkAcquireMutex(&b->mutex);
      locked = true;
      Say(b, 1687, server);
      if (rc != 0) {
        if (stream.otherVerb) outTextf(b->outputStream, 1691, server, static_cast<int>(b->masked.size()),
                                       b->masked.c_str());
        d->connFailed = 1;
        result = kResultFailed;
        break;
      }
      // Give the byte back to the reader.
      stream.at -= 1;
      stream.left += 1;
    }
    int kind = 0;
    int32_t returnCode = 0;
    int rc = admReadRespRecord(&source, &sink, &kind, &returnCode);
    if (rc == ADM_RESP_UNKNOWN) {
      d->connFailed = 1;
      Say(b, 1692, server);
      result = kResultFailed;
      break;
    }
    if (rc != 0) {
      if (stream.otherVerb)
        outTextf(b->outputStream, 1691, server, static_cast<int>(b->masked.size()), b->masked.c_str());
      d->connFailed = 1;
      result = rc == kResultBroken ? kResultBroken : kResultFailed;
      break;
    }
    if (kind == ADM_RESP_END) {
      Say(b, 1688, server);
      result = returnCode;
      pkReleaseMutex(&b->mutex);
      desCloseKey(schedule);
      return result;
    }
  }
  if (render.inTable) outEndTable(b->outputStream);
  Say(b, 1689, server);
  pkReleaseMutex(&b->mutex);
  desCloseKey(schedule);
  return result;
}
