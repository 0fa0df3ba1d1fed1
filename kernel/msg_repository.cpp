// Message repository and message retrieval: loading a language (repository
// file or platform catalogue), the per-language message cache, retrieval by
// number with fallback along the language list, the insert-count check, and
// insert substitution from an argument list or from received insert items.
// Records are in kernel/msg_int.h; the file layout and the rules are in
// kernel/README.md ("Message repository").
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <nl_types.h>
#include <strings.h>
#include <unistd.h>

#include "kernel/msg_int.h"
#include "kernel/out.h"
#include "kernel/out_int.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"

// Turns a message number and its arguments into a text record, reading messages from repository
// files or platform catalogues. A retrieval tries the language's cache, then its source, checks
// the stored conversions against the kinds the program passes, caches the text and substitutes the
// inserts; a miss may move on to the language loaded before. The byte after the identifier tells
// the two stored forms apart: 0x01 has its inserts in argument order, 0x00 carries an order table.
// The language list is shared under the service mutex, and each cache is also guarded by its
// language's latch.
const char SevCode[] = "TRIWESLZK";

namespace out {
LanguageRecord* LanguageList = nullptr;
LanguageRecord* DefLangP = nullptr;
}  // namespace out

namespace {

constexpr int kTraceExternal = 123;  // trace class EXTERNAL
constexpr const char* kNullMsgText = "<< Message number %d not available for language %s >>\n";
// Doubles as the not-found mark: psReadMsg and psInitMsgFile pass it to catgets as the default and
// compare the answer with it, so it must differ from every real catalogue text.
constexpr const char* kCatalogueDefault = "BQX0000E /x01Error retrieving message %d from file %s.~";

// Null until MsgInit names a mutex. While it is null, ServiceLock locks g_ownMutex instead.
MutexHandle* g_serviceMutex = nullptr;
// Copied into a language record when the language is loaded, so a later MsgInit leaves the
// capacity of languages already in the list as it was.
int g_cacheCapacity = MSG_DEFAULT_CACHE;
MutexHandle g_ownMutex = nullptr;
std::once_flag g_ownMutexOnce;

// Holds the mutex under which language latches are taken: the caller already
// holds the output service's mutex once MsgInit has named it; before that the
// repository takes a mutex of its own for the duration of the call.
class ServiceLock {
 public:
  // Kernel mutexes are not recursive, and acquiring one twice in a thread is fatal. The public
  // calls therefore take this lock once and hand mutex() to the helpers whose names end in Locked;
  // a helper must not call back into a public call, which would lock g_ownMutex again.
  ServiceLock() {
    if (g_serviceMutex != nullptr) {
      mutex_ = g_serviceMutex;
    } else {
      std::call_once(g_ownMutexOnce, [] { pkCreateMutex(&g_ownMutex); });
      mutex_ = &g_ownMutex;
      pkAcquireMutex(mutex_);
      owned_ = true;
    }
  }
  ~ServiceLock() {
    // With the service's mutex nothing was acquired here, so nothing is released: the caller keeps
    // holding it after the call.
    if (owned_) pkReleaseMutex(mutex_);
  }
  // A copy would carry owned_ with it and release the mutex a second time.
  ServiceLock(const ServiceLock&) = delete;
  ServiceLock& operator=(const ServiceLock&) = delete;
  MutexHandle* mutex() const { return mutex_; }

 private:
  MutexHandle* mutex_ = nullptr;
  bool owned_ = false;
};

// Changes ASCII letters only, whatever the locale, and cuts the text at size - 1 characters so
// that the terminator fits. The size must be at least 1.
void UpperCopy(char* out, const char* in, size_t size) {
  size_t i = 0;
  for (; in[i] != '\0' && i + 1 < size; ++i)
    out[i] = (in[i] >= 'a' && in[i] <= 'z') ? static_cast<char>(in[i] - 'a' + 'A') : in[i];
  out[i] = '\0';
}

void LowerCopy(char* out, const char* in, size_t size) {
  size_t i = 0;
  for (; in[i] != '\0' && i + 1 < size; ++i)
    out[i] = (in[i] >= 'A' && in[i] <= 'Z') ? static_cast<char>(in[i] - 'A' + 'a') : in[i];
  out[i] = '\0';
}

// The 9-character identifier of a message: "BQX1234I ", "BQY4006W ", "BQX4e20E ".
void MakeIdentifier(char* out, int number, int severity) {
  char letter = (severity >= 0 && severity <= 8) ? SevCode[severity] : (severity == 9 ? 'D' : '?');
  // Only the low 16 bits count. 1234 gives BQX1234, 14006 gives BQY4006, and 20000, which is
  // 0x4e20, gives BQX4e20. Each shape needs four digits at most, so the identifier is nine
  // characters with its letter and blank, and callers can copy MSG_ID_LENGTH bytes
  // unconditionally.
  unsigned n = static_cast<unsigned>(number) & 0xFFFF;
  if (n < 10000)
    std::snprintf(out, MSG_ID_LENGTH + 1, "BQX%04u%c ", n, letter);
  else if (n < 20000)
    std::snprintf(out, MSG_ID_LENGTH + 1, "BQY%04u%c ", n - 10000, letter);
  else
    std::snprintf(out, MSG_ID_LENGTH + 1, "BQX%04x%c ", n, letter);
}

MessageRecord* NewRecord(int number) {
  void* p = PK_ALLOC(sizeof(MessageRecord));
  if (p == nullptr) {
    std::fprintf(stderr, "BQX0000E Insufficient memory to read message %d.\n", number);
    return nullptr;
  }
  // The zeroes matter: they terminate whatever text is copied in later and leave the insert length
  // and count at 0 for callers that record no items.
  std::memset(p, 0, sizeof(MessageRecord));
  return static_cast<MessageRecord*>(p);
}

// The placeholder for a message that cannot be given.
MessageRecord* SetNullMsg(int number, const char* languageName, int* nullFlag) {
  // The flag is set before the allocation, so it is 1 even when the function returns null for want
  // of memory.
  if (nullFlag != nullptr) *nullFlag = 1;
  void* p = PK_ALLOC(sizeof(MessageRecord));
  if (p == nullptr) {
    std::fprintf(stderr, "%3.3s0000E Insufficient memory to allocate message for language %s.\n",
                 "BQX", languageName);
    return nullptr;
  }
  std::memset(p, 0, sizeof(MessageRecord));
  MessageRecord* rec = static_cast<MessageRecord*>(p);
  int n = std::snprintf(rec->text, sizeof(rec->text), kNullMsgText, number, languageName);
  // The format holds two conversions of two characters each. With those four taken off, the
  // remaining length is the least a correct result can have, even when the language name is empty;
  // anything shorter, or a negative count, is a formatting failure.
  if (n < static_cast<int>(std::strlen(kNullMsgText)) - 4) {
    std::printf("Error formatting null message string for %d and %s.\n", number, languageName);
    PK_FREE(rec);
    return nullptr;
  }
  // The record carries the placeholder's own number and not the one asked for, which appears in
  // the text alone. A caller can so recognise the placeholder by number as well as by the flag.
  rec->severity = SEV_W;
  rec->number = MSG_PLACEHOLDER_NUMBER;
  rec->textLength = static_cast<int32_t>(std::strlen(rec->text));
  return rec;
}

// ---------------------------------------------------------------------------
// Conversion specifications
// ---------------------------------------------------------------------------

// One printf conversion as the program formats it: the text from "%" to its
// letter, its "*" count and its value type (0 string/pointer, 1 int, 2 long,
// 3 double).
struct Spec {
  char text[64];
  int stars = 0;
  int type = 0;
  char letter = 0;
  bool longMod = false;   // "l" or "ll" / "z" before an integer letter
  bool longLong = false;  // "ll", "j", "z"
  bool shortMod = false;  // "h" / "hh"
  bool tooWide = false;   // a width or precision past a message's length
};

// Parses a conversion at p ('%' not followed by '%'). Returns the number of
// characters it spans, 0 when no conversion letter follows.
int ParseSpec(const char* p, const char* end, Spec* spec) {
  const char* q = p + 1;
  while (q < end && std::strchr("-+ #0'", *q) != nullptr && *q != '\0') ++q;
  // Digits of a width or precision; a value past the longest message text
  // would only make the formatter pad for nothing.
  auto field = [&]() {
    // Runs once for the width and once for the precision, each with its own value. Digits stop
    // being added once the value passes MSG_MAX_TEXT, so a long digit run cannot overflow:
    // "%5000d" reaches 5000, sets tooWide, and further digits are skipped.
    long value = 0;
    while (q < end && ((*q >= '0' && *q <= '9') || *q == '*')) {
      if (*q == '*') {
        ++spec->stars;
        value = 0;
      } else if (value <= MSG_MAX_TEXT) {
        value = value * 10 + (*q - '0');
      }
      if (value > MSG_MAX_TEXT) spec->tooWide = true;
      ++q;
    }
  };
  field();
  if (q < end && *q == '.') {
    ++q;
    field();
  }
  while (q < end && *q != '\0' && std::strchr("hlLqjzt", *q) != nullptr) {
    // The first "l" sets longMod and a second one adds longLong, so "%ld" reads a long and "%lld"
    // a long long. "j", "z" and "t" set both at once.
    if (*q == 'l' || *q == 'L' || *q == 'q') {
      if (spec->longMod) spec->longLong = true;
      spec->longMod = true;
    }
    if (*q == 'j' || *q == 'z' || *q == 't') spec->longMod = spec->longLong = true;
    if (*q == 'h') spec->shortMod = true;
    ++q;
  }
  if (q >= end || *q == '\0') return 0;
  // Whatever character stands here is taken as the letter, and the switch below gives an unknown
  // one the type -1. In "%1$s" the digit passes as a width and "$" becomes the letter, which is
  // how numbered arguments are turned away later.
  spec->letter = *q;
  int length = static_cast<int>(q - p) + 1;
  // The copy needs room for its terminator, so a conversion of 64 characters or more is reported
  // as none at all. "%-10.3ld" spans 8 characters and yields type 2 with no stars.
  if (length >= static_cast<int>(sizeof(spec->text))) return 0;
  std::memcpy(spec->text, p, static_cast<size_t>(length));
  spec->text[length] = '\0';
  switch (spec->letter) {
    case 'd': case 'i': case 'o': case 'u': case 'x': case 'X': case 'c':
      spec->type = spec->longMod ? 2 : 1;
      break;
    case 'e': case 'E': case 'f': case 'g': case 'G':
      spec->type = 3;
      break;
    case 's': case 'p':
      spec->type = 0;
      break;
    default:
      spec->type = -1;
      break;
  }
  return length;
}

// A spec safe to give to snprintf with one value of its own type.
bool SpecIsFormattable(const Spec& s) {
  // Type -1 covers "%n" and unknown letters. The callers keep two star values, hence the limit of
  // 2, and a too wide field is refused because it would only produce padding beyond a message's
  // length.
  if (s.type < 0 || s.stars > 2 || s.tooWide) return false;
  if (s.type == 3 && s.longMod) return false;  // no long double
  if ((s.letter == 's' || s.letter == 'p' || s.letter == 'c') && s.longMod) return false;
  return true;
}

// ---------------------------------------------------------------------------
// The reordered stored form
// ---------------------------------------------------------------------------

struct Reordered {
  // The arrays specs, stars, types and pieces are indexed by position in the text, while order is
  // indexed by argument: order[i] is the text position of the program's argument i. The pointers
  // lead into the parsed buffer, so they live no longer than it does. There is one piece more than
  // there are inserts, for the text after the last one.
  int n = 0;
  int order[MSG_MAX_INSERTS] = {};
  int stars[MSG_MAX_INSERTS] = {};
  int types[MSG_MAX_INSERTS] = {};
  const char* specs[MSG_MAX_INSERTS] = {};
  const char* pieces[MSG_MAX_INSERTS + 1] = {};
};

// Reads a 0x00-form body (`body` points at the form byte). Every read is
// bounded by `end`. Returns false when the form is damaged.
bool ParseReordered(const char* body, const char* end, Reordered* r) {
  const char* p = body + 1;
  if (p >= end) return false;
  // Counts and positions are single characters offset from '0'. Above 9 they run on past the
  // digits, so 10 is ':' and 12 is '<'; the writer in MakeStandardMsgFormat uses the same offset.
  r->n = *p - '0';
  if (r->n < 0 || r->n > MSG_MAX_INSERTS) return false;
  ++p;
  if (end - p < r->n) return false;
  bool used[MSG_MAX_INSERTS] = {};
  for (int i = 0; i < r->n; ++i, ++p) {
    int o = *p - '0';
    // Each position must be in range and occur once. Together with the count this makes order a
    // permutation, so every insert gets exactly one argument.
    if (o < 0 || o >= r->n || used[o]) return false;
    used[o] = true;
    r->order[i] = o;
  }
  auto takeString = [&](const char** out) {
    const void* nul = std::memchr(p, '\0', static_cast<size_t>(end - p));
    if (nul == nullptr) return false;
    *out = p;
    p = static_cast<const char*>(nul) + 1;
    return true;
  };
  for (int k = 0; k < r->n; ++k) {
    // Two digits for stars and type, and at least the NUL of the conversion, must still be there
    // before p[0] and p[1] are read.
    if (end - p < 3) return false;
    r->stars[k] = p[0] - '0';
    r->types[k] = p[1] - '0';
    if (r->stars[k] < 0 || r->stars[k] > 2 || r->types[k] < 0 || r->types[k] > 3) return false;
    p += 2;
    if (!takeString(&r->specs[k])) return false;
    Spec spec;
    const char* s = r->specs[k];
    if (s[0] != '%') return false;
    // The conversion is parsed again and compared with the recorded digits, because the formatters
    // pick the argument's C type from the digits but hand the text to snprintf. A "%s" recorded as
    // type 1 would make it read an int as a pointer. The string must also hold nothing after its
    // one conversion.
    int len = ParseSpec(s, s + std::strlen(s) + 1, &spec);
    if (len == 0 || s[len] != '\0' || !SpecIsFormattable(spec)) return false;
    if (spec.type != r->types[k] || spec.stars != r->stars[k]) return false;
  }
  for (int k = 0; k <= r->n; ++k)
    if (!takeString(&r->pieces[k])) return false;
  return true;
}

// The kind of a conversion's value (see MsgInfo::kinds).
char KindOf(int type, char letter) {
  switch (type) {
    case 0: return letter == 'p' ? 'p' : 's';
    case 1: return 'i';
    case 2: return 'l';
    default: return 'f';
  }
}

// The kinds of the arguments a stored text takes (`stored` after the
// identifier, `length` bytes with the final NUL), in the program's order, as
// the formatters will read them: every conversion that vsnprintf or the fast
// path would take a value for counts, a "% d" included. False when the text
// cannot be formatted safely: a conversion that writes through its argument
// ("%n"), an unknown, wide or long-double conversion, a numbered argument in
// the in-order form, a '%' without a conversion letter, a width or precision
// longer than a message, or a damaged reordered form.
bool StoredKinds(const char* stored, int length, std::string* kinds) {
  kinds->clear();
  // The final NUL is required first, since the walk and the strlen calls below stop at it. Two
  // bytes are the least possible: the form byte and the NUL.
  if (length < 2 || stored[length - 1] != '\0') return false;
  const char* end = stored + length;
  if (stored[0] == 0x01) {
    const char* body = stored + 1;
    const char* bodyEnd = body + std::strlen(body);
    for (const char* p = body; *p != '\0'; ++p) {
      if (*p != '%') continue;
      // A doubled percent takes no argument. The extra step passes its second character, which
      // would otherwise look like the start of a conversion.
      if (p[1] == '%') {
        ++p;
        continue;
      }
      Spec spec;
      int len = ParseSpec(p, bodyEnd, &spec);
      if (len == 0 || !SpecIsFormattable(spec)) return false;
      // Star values come before the value they belong to, as printf takes them: "%*.*s" adds "iis"
      // and "%ld" adds "l". The limit that follows counts stars too.
      kinds->append(static_cast<size_t>(spec.stars), 'i');
      *kinds += KindOf(spec.type, spec.letter);
      if (kinds->size() > static_cast<size_t>(MSG_MAX_INSERTS)) return false;
      p += len - 1;
    }
    return true;
  }
  if (stored[0] != 0x00) return false;
  Reordered r;
  if (!ParseReordered(stored, end, &r)) return false;
  // Walks the arguments, not the text, so that the kinds line up with the program's order. For a
  // text showing argument 2 as "%s" and then argument 1 as "%d", the result is "is".
  for (int i = 0; i < r.n; ++i) {
    int pos = r.order[i];
    const char* spec = r.specs[pos];
    kinds->append(static_cast<size_t>(r.stars[pos]), 'i');
    *kinds += KindOf(r.types[pos], spec[std::strlen(spec) - 1]);
  }
  return true;
}

// The kinds of the arguments the program passes with a message number: the
// table's, none without a row.
const MsgInfo* gKindsTable = nullptr;
int gKindsCount = 0;

// A binary search, so the table in use must be sorted by rising number. A number without a row
// yields no kinds, which means that a stored text with any conversion is refused for it, while
// plain text passes.
const char* ProgramKinds(int number) {
  const MsgInfo* table = gKindsTable != nullptr ? gKindsTable : VEK_msgInfoTable;
  int lo = 0;
  int hi = (gKindsTable != nullptr ? gKindsCount : VEK_msgInfoCount) - 1;
  while (lo <= hi) {
    int mid = lo + (hi - lo) / 2;
    if (table[mid].number == number) return table[mid].kinds != nullptr ? table[mid].kinds : "";
    if (table[mid].number < number) lo = mid + 1;
    else hi = mid - 1;
  }
  return "";
}

// ---------------------------------------------------------------------------
// Bounded text building
// ---------------------------------------------------------------------------

// Appends to a 2000-byte message text, cutting what does not fit.
class TextBuf {
 public:
  void add(const char* s, size_t n) {
    // len_ never exceeds MSG_MAX_TEXT, so the subtraction cannot wrap, and the buffer's extra byte
    // is kept for the terminator. Once the text is full, further calls add nothing and report
    // nothing.
    size_t room = static_cast<size_t>(MSG_MAX_TEXT) - len_;
    if (n > room) n = room;
    std::memcpy(buf_ + len_, s, n);
    len_ += n;
    buf_[len_] = '\0';
  }
  void add(const char* s) { add(s, std::strlen(s)); }
  const char* str() const { return buf_; }
  size_t size() const { return len_; }

 private:
  char buf_[MSG_MAX_TEXT + 1] = {};
  size_t len_ = 0;
};

// Typed insert items recorded beside the text (the fast path).
class ItemArea {
 public:
  void add(int type, const void* data, size_t n) {
    // full_ stays set after the first item that does not fit, even if a smaller one would. The
    // recorded items are therefore always the leading ones without a gap, and a receiver can still
    // match them to conversions by position.
    if (full_ || len_ + 4 + n > static_cast<size_t>(MSG_INSERT_AREA)) {
      full_ = true;  // the area is cut: later items are not recorded
      return;
    }
    // The length counts the 4-byte header as well: a 3-byte string is stored with length 7, and a
    // receiver adds that length to reach the next item.
    SetTwo(area_ + len_, static_cast<uint32_t>(n + 4));
    SetTwo(area_ + len_ + 2, static_cast<uint32_t>(type));
    std::memcpy(area_ + len_ + 4, data, n);
    len_ += 4 + n;
    ++count_;
  }
  void addInt(int32_t v) {
    unsigned char b[4];
    SetFour(b, static_cast<uint32_t>(v));
    add(INSERT_INT, b, 4);
  }
  // An unsigned value: a 16-bit item when it fits, else a 32-bit one, so
  // values of 65,536 and more reach the receivers whole.
  void addUnsigned(uint64_t v) {
    if (v <= 0xFFFF) {
      unsigned char b[2];
      SetTwo(b, static_cast<uint32_t>(v));
      add(INSERT_UNSIGNED, b, 2);
    } else {
      addInt(static_cast<int32_t>(static_cast<uint32_t>(v)));
    }
  }
  void addChar(int c) {
    unsigned char b = static_cast<unsigned char>(c);
    add(INSERT_CHAR, &b, 1);
  }
  void addString(const char* s, size_t n) { add(INSERT_STRING, s, n); }
  // Copies just the bytes in use; the rest of the record's area stays zero from NewRecord. At most
  // 1400 bytes are used, so the length fits the 16-bit field.
  void copyTo(MessageRecord* rec) const {
    std::memcpy(rec->insertArea, area_, len_);
    rec->insertLength = static_cast<int16_t>(len_);
    rec->insertCount = static_cast<uint16_t>(count_);
  }

 private:
  unsigned char area_[MSG_INSERT_AREA] = {};
  size_t len_ = 0;
  int count_ = 0;
  bool full_ = false;
};

// A string insert, converted from UTF-8 when it carries the Unicode tag.
std::string LocalString(const char* s, size_t n, bool* failed) {
  *failed = false;
  // Untagged text is taken as already local and passes unchanged. A failed conversion does not
  // lose the message: the insert becomes "..." and the flag lets the caller report it.
  if (!psHasUnicodeTag(s, static_cast<int>(n))) return std::string(s, n);
  char buf[MSG_MAX_TEXT + 1];
  int outLen = 0;
  int rc = psConvertStr(s, static_cast<int>(n), PS_CP_UTF8, buf, sizeof(buf), &outLen, PS_CP_LOCAL);
  if (rc != 0) {
    *failed = true;
    return std::string("...");
  }
  return std::string(buf, static_cast<size_t>(outLen));
}

// The spec comes from a stored text, so the compiler cannot check it against the values. Callers
// must pass values of exactly the type the conversion names, stars as int first. A result longer
// than the buffer is cut, and a formatting error gives an empty string.
template <typename... A>
std::string Fmt(const char* spec, A... values) {
  char buf[MSG_MAX_TEXT + 1];
  int n = std::snprintf(buf, sizeof(buf), spec, values...);
  if (n < 0) return std::string();
  return std::string(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
}

// Formats a string insert with its spec and star values.
std::string FormatString(const char* spec, int stars, const int* starValues, const char* s) {
  if (stars == 0) return Fmt(spec, s);
  if (stars == 1) return Fmt(spec, starValues[0], s);
  return Fmt(spec, starValues[0], starValues[1], s);
}

// T is the type snprintf will fetch, so callers cast to it before the call; a long given to "%d"
// or an int to "%ld" would be read wrongly.
template <typename T>
std::string FormatValue(const char* spec, int stars, const int* starValues, T v) {
  if (stars == 0) return Fmt(spec, v);
  if (stars == 1) return Fmt(spec, starValues[0], v);
  return Fmt(spec, starValues[0], starValues[1], v);
}

// ---------------------------------------------------------------------------
// Substitution from the program's arguments
// ---------------------------------------------------------------------------

// The fast path: the 0x01 text walked conversion by conversion, each insert
// appended to the text and recorded as a typed item. Returns false on a fault.
bool DoFastpathMessage(const char* body, va_list args, TextBuf* text, ItemArea* items) {
  // Every branch must advance p by what it consumed, and must fetch arguments in the order and
  // with the types that StoredKinds derived. A single argument too few or too many shifts all that
  // follow.
  const char* end = body + std::strlen(body);
  for (const char* p = body; *p != '\0';) {
    if (*p != '%') {
      const char* q = std::strchr(p, '%');
      size_t n = q == nullptr ? std::strlen(p) : static_cast<size_t>(q - p);
      text->add(p, n);
      p += n;
      continue;
    }
    if (p[1] == '%') {
      text->add("%", 1);
      p += 2;
      continue;
    }
    Spec spec;
    int len = ParseSpec(p, end, &spec);
    // A percent sign without a conversion is not a fault: the rest of the text is added as it
    // stands and the walk ends with success.
    if (len == 0) {
      std::fprintf(stderr, "No conversion str found '%s'.\n", p);
      text->add(p);
      break;
    }
    int starValues[2] = {0, 0};
    if (spec.stars > 2) return false;
    // In this form the star values are used but not recorded as items. InsertArgs relies on that
    // and expects one item for each conversion.
    for (int k = 0; k < spec.stars; ++k) starValues[k] = va_arg(args, int);
    std::string out;
    switch (spec.letter) {
      case 'x': case 'X': case 'o': case 'u': {
        uint64_t v;
        // The type given to va_arg and the cast before formatting follow the same flags, so the
        // value is fetched and printed at one width. The recorded item is narrower: 32 bits at
        // most.
        if (spec.longLong) v = va_arg(args, unsigned long long);
        else if (spec.longMod) v = va_arg(args, unsigned long);
        else v = va_arg(args, unsigned int);
        out = spec.longLong ? FormatValue(spec.text, spec.stars, starValues, static_cast<unsigned long long>(v))
              : spec.longMod ? FormatValue(spec.text, spec.stars, starValues, static_cast<unsigned long>(v))
                             : FormatValue(spec.text, spec.stars, starValues, static_cast<unsigned>(v));
        if (spec.letter == 'x' || spec.letter == 'X') items->addString(out.data(), out.size());
        else if (spec.letter == 'u') items->addUnsigned(v);
        else items->addInt(static_cast<int32_t>(v));
        break;
      }
      case 'd': case 'i': {
        int64_t v;
        if (spec.longLong) v = va_arg(args, long long);
        else if (spec.longMod) v = va_arg(args, long);
        else v = va_arg(args, int);
        out = spec.longLong ? FormatValue(spec.text, spec.stars, starValues, static_cast<long long>(v))
              : spec.longMod ? FormatValue(spec.text, spec.stars, starValues, static_cast<long>(v))
                             : FormatValue(spec.text, spec.stars, starValues, static_cast<int>(v));
        items->addInt(static_cast<int32_t>(v));
        break;
      }
      case 'c': {
        int c = va_arg(args, int);
        out = FormatValue(spec.text, spec.stars, starValues, c);
        items->addChar(c);
        break;
      }
      case 's': {
        const char* s = va_arg(args, const char*);
        // A null string is replaced before strlen, and it is recorded as an item with the same
        // replacement text.
        if (s == nullptr) s = "(null)";
        size_t n = std::strlen(s);
        // The last "*" value is the length, bounded by the string itself.
        if (spec.stars > 0 && starValues[spec.stars - 1] >= 0 &&
            static_cast<size_t>(starValues[spec.stars - 1]) < n)
          n = static_cast<size_t>(starValues[spec.stars - 1]);
        bool failed = false;
        std::string local = LocalString(s, n, &failed);
        if (failed)
          std::fprintf(stderr, "DoFastPathMessage:Error converting insert(%.*s), len(%d)\n",
                       static_cast<int>(n), s, static_cast<int>(n));
        // Conversion to the local code page can change the byte count, so the last star gets the
        // length after conversion. "%*.*s" with 10, 3 and "abcdef" cuts the string to "abc" and
        // formats it with 10 and 3, giving seven blanks and "abc".
        int lengths[2] = {starValues[0], static_cast<int>(local.size())};
        if (spec.stars == 1) lengths[0] = static_cast<int>(local.size());
        out = FormatString(spec.text, spec.stars, lengths, local.c_str());
        // The item holds the string itself, cut and converted but without the padding of its
        // conversion, so that the receiver can apply the format of its own text.
        items->addString(local.data(), local.size());
        break;
      }
      case 'p': {
        // A pointer is shown as an address, never read as a string.
        void* v = va_arg(args, void*);
        out = FormatValue(spec.text, spec.stars, starValues, v);
        items->addString(out.data(), out.size());
        break;
      }
      case 'e': case 'E': case 'f': case 'g': case 'G': {
        if (spec.longMod) return false;
        double v = va_arg(args, double);
        out = FormatValue(spec.text, spec.stars, starValues, v);
        items->addString(out.data(), out.size());
        break;
      }
      default:
        std::fprintf(stderr, "BQX0000E Invalid conversion specifier '%c' for message '%s'\n",
                     spec.letter, body);
        out.assign(p, static_cast<size_t>(len));
        break;
    }
    text->add(out.data(), out.size());
    p += len;
  }
  return true;
}

// Formats the inserts of a 0x00-form text from the program's arguments (in
// their order) and assembles the text.
bool OrderReordered(const Reordered& r, va_list args, bool fastPath, TextBuf* text, ItemArea* items) {
  // Filled in argument order but indexed by text position, because a va_list can only be read
  // forwards. For "@2%s has @1%d" with the arguments 5 and "disk", i = 0 stores "5" in slot 1 and
  // i = 1 stores "disk" in slot 0; the loop at the end then builds "disk has 5".
  std::string inserts[MSG_MAX_INSERTS];
  for (int i = 0; i < r.n; ++i) {
    int pos = r.order[i];
    int starValues[2] = {0, 0};
    for (int k = 0; k < r.stars[pos]; ++k) {
      starValues[k] = va_arg(args, int);
      // Unlike the in-order form, this one records each star value as an item of its own ahead of
      // the value. InsertReordered takes them back in the same order, so the two must change
      // together.
      if (fastPath) items->addInt(starValues[k]);
    }
    const char* spec = r.specs[pos];
    switch (r.types[pos]) {
      case 0: {
        const char* s = va_arg(args, const char*);
        if (s == nullptr) s = "UNKNOWN";
        size_t n = std::strlen(s);
        if (r.stars[pos] > 0 && starValues[r.stars[pos] - 1] >= 0 &&
            static_cast<size_t>(starValues[r.stars[pos] - 1]) < n)
          n = static_cast<size_t>(starValues[r.stars[pos] - 1]);
        bool failed = false;
        std::string local = LocalString(s, n, &failed);
        if (spec[std::strlen(spec) - 1] == 'p') {
          inserts[pos] = FormatValue(spec, r.stars[pos], starValues, static_cast<const void*>(s));
        } else {
          // As in the in-order form, the star that limits the string is replaced by its length
          // after conversion.
          int lengths[2] = {starValues[0], static_cast<int>(local.size())};
          if (r.stars[pos] == 1) lengths[0] = static_cast<int>(local.size());
          inserts[pos] = FormatString(spec, r.stars[pos], lengths, local.c_str());
        }
        if (fastPath) items->addString(local.data(), local.size());
        break;
      }
      case 1: {
        int v = va_arg(args, int);
        inserts[pos] = FormatValue(spec, r.stars[pos], starValues, v);
        if (fastPath) items->addInt(v);
        break;
      }
      case 2: {
        long v = va_arg(args, long);
        inserts[pos] = FormatValue(spec, r.stars[pos], starValues, v);
        if (fastPath) items->addInt(static_cast<int32_t>(v));
        break;
      }
      case 3: {
        double v = va_arg(args, double);
        inserts[pos] = FormatValue(spec, r.stars[pos], starValues, v);
        if (fastPath) items->addString(inserts[pos].data(), inserts[pos].size());
        break;
      }
      default:
        return false;
    }
  }
  // Pieces and inserts alternate, starting and ending with a piece, which may be empty. Pieces are
  // added as they are, without a formatter, so a percent sign in them stands singly.
  for (int k = 0; k < r.n; ++k) {
    text->add(r.pieces[k]);
    text->add(inserts[k].data(), inserts[k].size());
  }
  text->add(r.pieces[r.n]);
  return true;
}

// Substitutes the program's arguments into a stored text (identifier first)
// and builds the record. Null on a fault.
MessageRecord* OrderInsert(const CachedMessage* m, va_list* args, bool fastPath) {
  // The bytes from here on were accepted by StoredKinds before the entry was cached. The
  // formatters below depend on that check, since they fetch arguments on the word of the stored
  // text.
  const char* stored = m->text + MSG_ID_LENGTH;
  const char* end = m->text + m->length;
  TextBuf text;
  ItemArea items;
  // Severities 0 and 1, the letters T and R, are given out without an identifier; from 2 on the
  // text starts with it.
  if (m->severity > 1) text.add(m->text, MSG_ID_LENGTH);
  bool ok = true;
  if (stored[0] == 0x01) {
    const char* body = stored + 1;
    if (args == nullptr) {
      // Without arguments no formatter runs, so conversions and doubled percent signs stay in the
      // text as stored.
      text.add(body);
    } else {
      va_list copy;
      // A va_list is used up by reading it. Working on a copy leaves the caller's list at its
      // start, and each copy needs its va_end on the way out, also after a fault.
      va_copy(copy, *args);
      if (fastPath) {
        ok = DoFastpathMessage(body, copy, &text, &items);
        if (!ok) std::fprintf(stderr, "BQX0000E Error processing message %d.\n", m->number);
      } else {
        char buf[MSG_MAX_TEXT + 1];
        // Without the fast path the whole body is formatted in one call and no items are recorded.
        // The returned count is the length the text would have had, so it is capped to what the
        // buffer really holds.
        int n = std::vsnprintf(buf, sizeof(buf), body, copy);
        if (n < 0) ok = false;
        else text.add(buf, std::min(static_cast<size_t>(n), sizeof(buf) - 1));
      }
      va_end(copy);
    }
  } else {
    Reordered r;
    if (!ParseReordered(stored, end, &r)) return nullptr;
    if (args == nullptr) {
      // The form has no single format string to copy, so the result is the pieces joined, with
      // nothing in place of the inserts.
      for (int k = 0; k <= r.n; ++k) text.add(r.pieces[k]);
    } else {
      va_list copy;
      va_copy(copy, *args);
      ok = OrderReordered(r, copy, fastPath, &text, &items);
      va_end(copy);
    }
  }
  if (!ok) return nullptr;
  MessageRecord* rec = NewRecord(m->number);
  if (rec == nullptr) return nullptr;
  rec->severity = m->severity;
  rec->number = static_cast<int16_t>(m->number);
  std::memcpy(rec->text, text.str(), text.size() + 1);
  rec->textLength = static_cast<int32_t>(text.size());
  // Without the fast path the insert length and count stay 0 from NewRecord.
  if (fastPath) items.copyTo(rec);
  return rec;
}

// ---------------------------------------------------------------------------
// Reading a message from its source
// ---------------------------------------------------------------------------

// The stored text of one message, identifier first.
struct ReadMessage {
  int severity = 0;
  int length = 0;  // with the identifier and the final NUL
  char text[MSG_MAX_TEXT + 1];
};

FILE* OpenPath(const char* path) { return psSysFopen(path, "rb"); }

// Opens the repository file of a language: under ZOZUZAR_DIR (pkFopen), and
// when ZOZUZAR_DIR is not set and the working directory has no such file,
// next to the executable. `resolved` receives the path that opened.
FILE* OpenRepository(const char* fileName, char* resolved, size_t size) {
  char dir[4096 + 2] = "";
  pkGetDirVar(dir);
  FILE* f = pkFopen(fileName, "rb");
  if (f != nullptr) {
    // The name with its directory is put together again here, because the record keeps the path
    // and later reads reopen it through OpenPath, which adds no directory. No separator is
    // inserted, so dir has to end with one.
    if (fileName[0] == '/' || fileName[0] == '.') std::snprintf(resolved, size, "%s", fileName);
    else std::snprintf(resolved, size, "%s%s", dir, fileName);
    return f;
  }
  // A directory that is set is binding: a missing file there is a failure, and the executable's
  // directory is not tried.
  if (dir[0] != '\0') return nullptr;
  char exe[4096 + 1];
  // readlink does not terminate its result, so one byte is held back for the NUL set below.
  ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
  if (n <= 0) return nullptr;
  exe[n] = '\0';
  char* slash = std::strrchr(exe, '/');
  if (slash == nullptr) return nullptr;
  // Cutting after the last slash keeps it: "/opt/app/server" becomes "/opt/app/", to which the
  // file name can be added directly.
  slash[1] = '\0';
  std::snprintf(resolved, size, "%s%s", exe, fileName);
  return OpenPath(resolved);
}

// Reads message `number` from a repository file. Returns 0, 1 when the
// repository has no such message, 2 on a read fault.
int ReadStandardMsgFile(LanguageRecord* lang, int number, ReadMessage* out) {
  // The file is opened for each message that is not cached and closed before returning, so no
  // handle stays with the language record.
  FILE* f = OpenPath(lang->openPath);
  if (f == nullptr) {
    std::printf("%3.3s0000E Error reading message repository for language %s.\n", "BQX", lang->name);
    return 2;
  }
  unsigned char two[2];
  // An index of 2-byte entries follows the 64-byte control record, starting with message 1: its
  // entry is at 62 + 2 = 64, that of message 100 at 262.
  if (std::fseek(f, 62L + 2L * number, SEEK_SET) != 0 || std::fread(two, 1, 2, f) != 2) {
    std::printf("%3.3s0000E Error reading message repository for language %s.\n", "BQX", lang->name);
    std::fclose(f);
    return 2;
  }
  // Put together from bytes, low byte first, so the result does not depend on the machine's byte
  // order. Block 0 marks a number without a text, which is a normal answer and not a read fault.
  unsigned block = two[0] | (two[1] << 8);
  if (block == 0) {
    std::fclose(f);
    return 1;
  }
  // The identifier is not in the file. Its nine bytes are left free at the front and filled once
  // the severity is known.
  int length = MSG_ID_LENGTH;
  bool first = true;
  int rc = 0;
  // Blocks are 64 bytes and counted from 1, so block 3 starts at offset 128.
  if (std::fseek(f, static_cast<long>(block - 1) * 64L, SEEK_SET) != 0) rc = 2;
  while (rc == 0) {
    if (std::fread(two, 1, 2, f) != 2) {
      std::printf("BQX0000E Error reading message repository for language %s.\n", lang->name);
      rc = 2;
      break;
    }
    // The low 12 bits are the length of the piece, the next three the severity, and the top bit
    // says that another piece follows directly. 0xC010 means 16 bytes, severity 4 and one more
    // piece to come. The severity is taken from the first piece only.
    unsigned header = two[0] | (two[1] << 8);
    int pieceLength = static_cast<int>(header & 0x0FFF);
    if (first) {
      out->severity = static_cast<int>((header >> 12) & 0x7);
      first = false;
    }
    // Checked before the read, because a piece can be up to 4095 bytes while the buffer holds
    // MSG_MAX_TEXT and a terminator.
    if (length + pieceLength > MSG_MAX_TEXT) {
      // Longer than a message may be: the entry is refused.
      std::fprintf(stderr, "%3.3s0000E Message %d of language %s is longer than %d bytes.\n", "BQX",
                   number, lang->name, MSG_MAX_TEXT);
      rc = 2;
      break;
    }
    if (pieceLength > 0 &&
        std::fread(out->text + length, 1, static_cast<size_t>(pieceLength), f) !=
            static_cast<size_t>(pieceLength)) {
      std::fprintf(stderr, "%3.3s0000E Error reading message repository for language %s.\n", "BQX",
                   lang->name);
      rc = 2;
      break;
    }
    length += pieceLength;
    if ((header & 0x8000) == 0) break;
  }
  std::fclose(f);
  if (rc != 0) return rc;
  // An entry whose pieces are all empty counts as no message, so the search can go on in another
  // language.
  if (length <= MSG_ID_LENGTH) return 1;
  char id[MSG_ID_LENGTH + 1];
  MakeIdentifier(id, number, out->severity);
  std::memcpy(out->text, id, MSG_ID_LENGTH);
  out->length = length;
  out->text[length] = '\0';
  return 0;
}

// Converts the text of a catalogue message (after its identifier and blank)
// with "@n" insert marks into the stored form. Returns false on a fault.
bool MakeStandardMsgFormat(const char* catText, int number, std::string* stored) {
  (void)number;
  // Everything up to the first blank is the catalogue's identifier. It is dropped, as psReadMsg
  // builds a new one.
  const char* blank = std::strchr(catText, ' ');
  if (blank == nullptr) {
    std::printf("BQX9999D outmsg(1132?):  Error setting standard message format.\n");
    return false;
  }
  const char* p = blank + 1;
  // Both forms are built side by side, because the order of the inserts is known only at the end.
  // flat goes through a formatter later and needs "%%" for a percent sign; pieces are copied as
  // they are and hold a single "%".
  std::string flat;                     // 0x01 body
  std::string pieces[MSG_MAX_INSERTS + 1];
  Spec specs[MSG_MAX_INSERTS];
  int args[MSG_MAX_INSERTS];
  int n = 0;
  bool increasing = true;
  // Resets the shift state, so that a message does not start in a state left by an earlier call.
  // Multibyte characters are then copied whole below, and a later byte that equals "@" or "%" is
  // not taken for a mark.
  std::mblen(nullptr, 0);
  while (*p != '\0') {
    int step = std::mblen(p, MB_CUR_MAX);
    if (step <= 0) step = 1;
    if (step > 1) {
      flat.append(p, static_cast<size_t>(step));
      pieces[n].append(p, static_cast<size_t>(step));
      p += step;
      continue;
    }
    if (*p == '@') {
      if (p[1] == '@') {
        flat += '@';
        pieces[n] += '@';
        p += 2;
        continue;
      }
      char* after = nullptr;
      errno = 0;
      long arg = std::strtol(p + 1, &after, 10);
      // After "@" a number from 1 to 12 and then directly a conversion are required. This check
      // also keeps n below the size of the arrays that the conversion is stored in.
      if (after == p + 1 || arg < 1 || arg > MSG_MAX_INSERTS || *after != '%' || n >= MSG_MAX_INSERTS) {
        std::printf("BQX9999D outmsg(1505?): Error finding valid insert - prx = %d, errno %d.\n",
                    static_cast<int>(p - catText), errno);
        return false;
      }
      Spec spec;
      int len = ParseSpec(after, after + std::strlen(after), &spec);
      if (len == 0 || spec.letter == 'n' || spec.type < 0) {
        std::printf("BQX9999D outmsg(1154?): Error parsing message for standard format.\n");
        return false;
      }
      if (spec.type == 3 && spec.longMod) {
        std::printf("Long double (%%le, %%lf, or %%lg) not " "supported in this release.\n");
        std::printf("Raw message text:\n%s\n", catText);
        return false;
      }
      if (spec.stars > 2) {
        std::printf("More than 2 asterisks in the control string\n");
        return false;
      }
      // One number that is not greater than the one before it is enough to need the reordered
      // form; a repeated number is then refused by the position check.
      if (n > 0 && arg <= args[n - 1]) increasing = false;
      args[n] = static_cast<int>(arg);
      specs[n] = spec;
      flat += spec.text;
      ++n;
      p = after + len;
      continue;
    }
    if (*p == '%') {
      // A percent sign outside an insert is plain text.
      flat += "%%";
      pieces[n] += '%';
      p += (p[1] == '%') ? 2 : 1;
      continue;
    }
    flat += *p;
    pieces[n] += *p;
    ++p;
  }
  stored->clear();
  if (increasing) {
    stored->push_back('\x01');
    stored->append(flat);
    stored->push_back('\0');
    return true;
  }
  // Reordered: the argument numbers must be 1..n, each once.
  int position[MSG_MAX_INSERTS + 1];
  // position is the inverse of args: args gives the argument for a text position, position the
  // text position for an argument. A slot that is already filled shows a number used twice.
  for (int a = 0; a <= MSG_MAX_INSERTS; ++a) position[a] = -1;
  for (int k = 0; k < n; ++k) {
    if (args[k] > n || position[args[k]] >= 0) {
      std::printf("BQX9999D outmsg(1154?): Error parsing message for standard format.\n");
      return false;
    }
    position[args[k]] = k;
  }
  // "@2%s has @1%d" is stored as 0x00, "2" for the count, "10" for the positions of arguments 1
  // and 2, then "00%s" and "01%d", each with a NUL, and the pieces "", " has " and "", also each
  // with a NUL. ParseReordered reads exactly this sequence.
  stored->push_back('\x00');
  stored->push_back(static_cast<char>('0' + n));
  for (int a = 1; a <= n; ++a) stored->push_back(static_cast<char>('0' + position[a]));
  for (int k = 0; k < n; ++k) {
    stored->push_back(static_cast<char>('0' + specs[k].stars));
    stored->push_back(static_cast<char>('0' + specs[k].type));
    stored->append(specs[k].text);
    stored->push_back('\0');
  }
  for (int k = 0; k <= n; ++k) {
    stored->append(pieces[k]);
    stored->push_back('\0');
  }
  return true;
}

// The position in the string is the severity code, so E is 4 and D is 9. NUL is excluded first
// because strchr would find the string's own terminator and give a code of 10.
int CatalogueSeverity(char letter) {
  const char* letters = "TRIWESLZKD";
  const char* p = letter != '\0' ? std::strchr(letters, letter) : nullptr;
  return p == nullptr ? -1 : static_cast<int>(p - letters);
}

// Reads message `number` from a language's catalogue and converts it to the
// stored form. Returns 0, 1 when not found or not convertible, 2 when the
// catalogue cannot be opened.
int psReadMsg(LanguageRecord* lang, int number, ReadMessage* out) {
  // The catalogue is opened and closed for each message that is not cached. The name contains a
  // slash, so catopen takes it as a path and does not search for it.
  nl_catd cat = catopen(lang->fileName, 0);
  if (cat == reinterpret_cast<nl_catd>(-1)) return 2;
  const char* t = catgets(cat, 1, number & 0xFFFF, kCatalogueDefault);
  int rc = 1;
  if (t != nullptr && std::strcmp(t, kCatalogueDefault) != 0) {
    // Copied before any other work, since the text belongs to the catalogue and must not be used
    // after catclose.
    std::string text(t);
    // The severity letter follows three letters and four digits, index 7, or five digits from
    // number 20000 on, index 8. A text too short to have one is treated like an unknown letter.
    size_t pos = number >= 20000 ? 8 : 7;
    int sev = text.size() > pos ? CatalogueSeverity(text[pos]) : -1;
    std::string stored;
    if (sev < 0) {
      std::printf("Error determining severity for string \"%s\"\n", text.c_str());
    } else if (MakeStandardMsgFormat(text.c_str(), number, &stored) &&
               stored.size() + MSG_ID_LENGTH <= static_cast<size_t>(MSG_MAX_TEXT)) {
      out->severity = sev;
      MakeIdentifier(out->text, number, sev);
      // The stored form can hold NULs inside, so it is copied by size. That size already includes
      // the final NUL, which makes length agree with what the repository reader returns.
      std::memcpy(out->text + MSG_ID_LENGTH, stored.data(), stored.size());
      out->length = MSG_ID_LENGTH + static_cast<int>(stored.size());
      out->text[out->length] = '\0';
      rc = 0;
    }
  }
  catclose(cat);
  return rc;
}

// Opens a language's catalogue "<dir>/<name>/zozuzar.cat" and reads its
// newline character. Returns true when the catalogue serves the language.
bool psInitMsgFile(LanguageRecord* lang, const char* canonicalName) {
  if (!PS_LOCALE_ENABLED) return false;
  char dir[4096 + 2] = "";
  pkGetDirVar(dir);
  // The canonical spelling is used here and not the upper-case name in the record, because file
  // names on this platform are case-sensitive.
  std::snprintf(lang->fileName, sizeof(lang->fileName), "%s%s/zozuzar.cat",
                dir[0] != '\0' ? dir : "./", canonicalName);
  nl_catd cat = catopen(lang->fileName, 0);
  if (cat == reinterpret_cast<nl_catd>(-1)) return false;
  const char* t = catgets(cat, 1, 1, kCatalogueDefault);
  // Message 1 supplies the newline character as the first byte after its nine-character
  // identifier. A catalogue without that message, or with a shorter one, is not accepted, and the
  // caller may then try the repository file.
  bool ok = t != nullptr && std::strcmp(t, kCatalogueDefault) != 0 && std::strlen(t) > 9;
  lang->newlineChar = ok ? t[9] : '|';
  catclose(cat);
  if (!ok) return false;
  lang->sourceKind = LANG_SOURCE_CATALOGUE;
  lang->lowMsg = 0;
  lang->highMsg = 29999;
  lang->dateFormat = lang->timeFormat = lang->numberFormat = 0;
  lang->upperCase = 0;
  return true;
}

// Reads byte by byte, so it works at any alignment and on any byte order.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Opens a language's repository file and takes its control record. Returns
// true when the repository serves the language.
bool ValidateStandardMsgFile(LanguageRecord* lang) {
  char lower[MSG_LANGUAGE_NAME_MAX + 1];
  LowerCopy(lower, lang->name, sizeof(lower));
  // fileName is written anew, replacing a catalogue path that a failed psInitMsgFile has left
  // there.
  std::snprintf(lang->fileName, sizeof(lang->fileName), "kvo%s.txt", lower);
  FILE* f = OpenRepository(lang->fileName, lang->openPath, sizeof(lang->openPath));
  if (f == nullptr) return false;
  unsigned char c[64];
  size_t got = std::fread(c, 1, sizeof(c), f);
  std::fclose(f);
  // The size is compared first, so a file shorter than the control record is refused before its
  // bytes are looked at.
  if (got != sizeof(c) || std::memcmp(c, "CGSM", 4) != 0) {
    std::fprintf(stderr, "%3.3s0000W Message repository for language %s has an invalid control record.\n",
                 "BQX", lang->name);
    return false;
  }
  // Another level only brings warnings; the language is loaded all the same. The 28 date bytes
  // reach to the end of the 64-byte record and have no terminator, hence the copy.
  if (Le32(c + 16) != MSG_REPOSITORY_LEVEL) {
    char date[29];
    std::memcpy(date, c + 36, 28);
    date[28] = '\0';
    std::fprintf(stderr, "%3.3s0000W Message repository for language %s does not match program level.\n",
                 "BQX", lang->name);
    std::fprintf(stderr, "%3.3s0000I Message repository's compile date: %s\n", "BQX", date);
    std::fprintf(stderr, "%3.3s0000I Program's message timestamp:       %s\n", "BQX",
                 "Mon Jan 19 09:54:05 2004");
  }
  lang->sourceKind = LANG_SOURCE_REPOSITORY;
  lang->lowMsg = static_cast<int32_t>(Le32(c + 4));
  lang->highMsg = static_cast<int32_t>(Le32(c + 8));
  lang->dateFormat = c[20];
  lang->timeFormat = c[21];
  lang->numberFormat = c[22];
  lang->upperCase = Le32(c + 24) == 1 ? 1 : 0;
  // The newline character falls back to "|" when the record has none. It must not be NUL, as
  // KeepEventText compares text bytes with it.
  lang->newlineChar = c[29] != 0 ? static_cast<char>(c[29]) : '|';
  return true;
}

// ---------------------------------------------------------------------------
// The cache
// ---------------------------------------------------------------------------

CachedMessage* CacheFind(LanguageRecord* lang, int number) {
  // A linear search from the most recently used entry. The caller must hold the language's latch,
  // because even a successful lookup relinks the list.
  for (CachedMessage* m = lang->cacheFirst; m != nullptr; m = m->next) {
    if (m->number != static_cast<uint16_t>(number)) continue;
    // Being past the first entry guarantees a predecessor, so m->prev needs no check. When the
    // entry was the last one, cacheLast has to move back before the entry goes to the front.
    if (m != lang->cacheFirst) {  // move to the front
      m->prev->next = m->next;
      if (m->next != nullptr) m->next->prev = m->prev;
      else lang->cacheLast = m->prev;
      m->prev = nullptr;
      m->next = lang->cacheFirst;
      lang->cacheFirst->prev = m;
      lang->cacheFirst = m;
    }
    return m;
  }
  return nullptr;
}

void FreeEntry(CachedMessage* m) {
  PK_FREE(m->text);
  PK_FREE(m);
}

CachedMessage* CacheAdd(LanguageRecord* lang, int number, const ReadMessage& read) {
  CachedMessage* m = static_cast<CachedMessage*>(PK_ALLOC(sizeof(CachedMessage)));
  // Both allocations are made before the list is touched, so a shortage of memory leaves the cache
  // as it was and evicts nothing.
  char* text = m != nullptr ? static_cast<char*>(PK_ALLOC(static_cast<size_t>(read.length) + 1)) : nullptr;
  if (text == nullptr) {
    if (m != nullptr) PK_FREE(m);
    std::fprintf(stderr, "%3.3s0000E Insufficient memory to allocate message language %s.\n", "BQX",
                 lang->name);
    return nullptr;
  }
  std::memcpy(text, read.text, static_cast<size_t>(read.length));
  text[read.length] = '\0';
  m->text = text;
  m->severity = static_cast<int16_t>(read.severity);
  m->number = static_cast<uint16_t>(number);
  m->length = static_cast<uint16_t>(read.length);
  // Evicts the least recently used entry before linking the new one, so the count stays within the
  // capacity. With a capacity of 1 the eviction empties the list, both ends become null, and the
  // code below sets them both to the new entry.
  if (lang->cachedCount >= lang->cacheCapacity && lang->cacheLast != nullptr) {
    CachedMessage* last = lang->cacheLast;
    lang->cacheLast = last->prev;
    if (last->prev != nullptr) last->prev->next = nullptr;
    else lang->cacheFirst = nullptr;
    FreeEntry(last);
    --lang->cachedCount;
  }
  m->prev = nullptr;
  m->next = lang->cacheFirst;
  if (lang->cacheFirst != nullptr) lang->cacheFirst->prev = m;
  lang->cacheFirst = m;
  if (lang->cacheLast == nullptr) lang->cacheLast = m;
  ++lang->cachedCount;
  return m;
}

bool FastPathOn() {
  unsigned char receivers[2] = {0, 0};
  // Through the output service's receiver queries, which tests can replace.
  out::Receivers().getActiveReceivers(receivers);
  // Receivers are bits counted from the high end of each byte: receiver 3 is mask 0x10 of byte 0,
  // receiver 10 is mask 0x20 of byte 1. The answer decides whether typed insert items are recorded
  // beside the text.
  return (receivers[RECEIVER_EVENTSERVER / 8] & (0x80 >> (RECEIVER_EVENTSERVER % 8))) != 0;
}

// Retrieval with the service mutex held.
MessageRecord* GetMsgLocked(MutexHandle* mutex, int number, LanguageRecord* language, va_list* args,
                            int* nullFlag, int raw) {
  if (nullFlag != nullptr) *nullFlag = 0;
  if (language == nullptr) return SetNullMsg(number, "", nullFlag);
  // Placeholders name the language that was asked for, even after the search has moved on to
  // others.
  const char* askedName = language->name;
  // A number outside the asked language's range ends here without any fallback. Inside the loop a
  // range that is exceeded counts as not found, so a fallback language with a smaller range is
  // simply passed over.
  if (number < language->lowMsg || number > language->highMsg) {
    TRACE(kTraceExternal, "Message %d is out of range.\n", number);
    return SetNullMsg(number, askedName, nullFlag);
  }
  bool fastPath = FastPathOn();
  LanguageRecord* lang = language;
  AcquireXLatch(&lang->latch, mutex);
  CachedMessage* entry = nullptr;
  while (entry == nullptr) {
    // A cached entry is used without a new check, because only texts that passed the check below
    // are ever added.
    entry = (number >= lang->lowMsg && number <= lang->highMsg) ? CacheFind(lang, number) : nullptr;
    if (entry != nullptr) break;
    ReadMessage read;
    int rc = 1;
    if (number < lang->lowMsg || number > lang->highMsg) rc = 1;
    else if (lang->sourceKind == LANG_SOURCE_REPOSITORY) rc = ReadStandardMsgFile(lang, number, &read);
    else if (lang->sourceKind == LANG_SOURCE_CATALOGUE) rc = psReadMsg(lang, number, &read);
    else {
      TRACE(kTraceExternal, "Error retrieving message %d for %d from %s.\n", number, lang->sourceKind,
            lang->fileName);
      ReleaseXLatch(&lang->latch);
      return SetNullMsg(number, askedName, nullFlag);
    }
    bool next = false;
    if (rc != 0) {
      // From a catalogue the search goes on to whatever comes next; from a repository it goes on
      // only to another repository. In other cases the result is the placeholder.
      LanguageRecord* following = lang->next;
      if (following != nullptr &&
          (lang->sourceKind == LANG_SOURCE_CATALOGUE || following->sourceKind == LANG_SOURCE_REPOSITORY)) {
        next = true;
      } else {
        if (following != nullptr)
          TRACE(kTraceExternal, "Error %d retrieving message %d from %s.\n", rc, number, lang->fileName);
        ReleaseXLatch(&lang->latch);
        return SetNullMsg(number, askedName, nullFlag);
      }
    } else {
      // Every conversion of the stored text is checked against the kind of
      // the insert the program passes, not only their number: a text that
      // does not fit never reaches a formatter.
      std::string expected;
      // The identifier is skipped, as the check starts at the form byte. Kinds are compared as
      // strings, so "%s %d" needs a table row of exactly "si".
      bool countable = StoredKinds(read.text + MSG_ID_LENGTH, read.length - MSG_ID_LENGTH, &expected);
      const char* provided = ProgramKinds(number);
      if (!countable || expected != provided) {
        if (!countable)
          std::fprintf(stderr, "%3.3s0000E Error validating message %d for language %s.\n", "BQX", number,
                       lang->name);
        else if (expected.size() != std::strlen(provided))
          std::fprintf(stderr,
                       "%3.3s0000E Message %d expected %d arguments while server provided %d for language %s.\n",
                       "BQX", number, static_cast<int>(expected.size()), static_cast<int>(std::strlen(provided)),
                       lang->name);
        else
          std::fprintf(stderr,
                       "%3.3s0000E Message %d expected inserts of kinds %s while server provided %s for language %s.\n",
                       "BQX", number, expected.c_str(), provided, lang->name);
        // A misfit in a catalogue can be made good by the next language. A misfit in a repository
        // ends the search with the placeholder, even if more languages follow.
        if (lang->sourceKind == LANG_SOURCE_CATALOGUE && lang->next != nullptr) {
          next = true;
        } else {
          ReleaseXLatch(&lang->latch);
          return SetNullMsg(number, askedName, nullFlag);
        }
      } else {
        // The entry goes into the cache of the language that supplied it. A language that lacked
        // the message remembers nothing, so its source is read again on the next request.
        entry = CacheAdd(lang, number, read);
        if (entry == nullptr) {
          ReleaseXLatch(&lang->latch);
          return nullptr;
        }
      }
    }
    if (next) {
      LanguageRecord* following = lang->next;
      // One latch is released before the next is taken, so a thread holds no more than one
      // language latch. The following pointer is read beforehand; the service mutex keeps the list
      // itself from changing.
      ReleaseXLatch(&lang->latch);
      lang = following;
      AcquireXLatch(&lang->latch, mutex);
    }
  }
  MessageRecord* rec = nullptr;
  if (raw) {
    rec = NewRecord(number);
    if (rec != nullptr) {
      rec->severity = entry->severity;
      rec->number = static_cast<int16_t>(number);
      // length includes the identifier and the final NUL, and textLength passes it on as it is.
      // The reordered form has NULs inside, so a reader of a raw record must go by that length and
      // not by strlen.
      std::memcpy(rec->text, entry->text, entry->length);
      rec->textLength = entry->length;
    }
    ReleaseXLatch(&lang->latch);
    return rec;
  }
  // The record is finished before the latch is released, since the entry can be evicted and freed
  // by another retrieval once the latch is free.
  rec = OrderInsert(entry, args, fastPath);
  ReleaseXLatch(&lang->latch);
  if (rec == nullptr) {
    TRACE(kTraceExternal, "OrderInsert failed.\n");
    return SetNullMsg(number, askedName, nullFlag);
  }
  return rec;
}

// Keeps a retrieved text cut at the language's newline character.
bool KeepEventText(MutexHandle* mutex, LanguageRecord* lang, int number, char* out) {
  int nullFlag = 0;
  // No arguments are passed, so conversions in the text are kept as written.
  MessageRecord* rec = GetMsgLocked(mutex, number, lang, nullptr, &nullFlag, 0);
  if (rec == nullptr) {
    std::printf("Memory constrained!  Error obtaining message %d.\n", number);
    return false;
  }
  size_t n = 0;
  // Stops at the end, at the language's own newline character or at a real newline, whichever
  // comes first. With "~" as that character, "Session: %d~" is kept as "Session: %d".
  while (rec->text[n] != '\0' && rec->text[n] != lang->newlineChar && rec->text[n] != '\n' &&
         n < static_cast<size_t>(MSG_MAX_TEXT))
    ++n;
  std::memcpy(out, rec->text, n);
  out[n] = '\0';
  PK_FREE(rec);
  return true;
}

// The language must already be out of the list, or the whole list must be going away, as nothing
// is unlinked here.
void FreeLanguage(LanguageRecord* lang) {
  for (CachedMessage* m = lang->cacheFirst; m != nullptr;) {
    CachedMessage* next = m->next;
    FreeEntry(m);
    m = next;
  }
  DestroyXLatch(&lang->latch);
  PK_FREE(lang);
}

// The spelling of a loadable language name as the program knows it.
const char* CanonicalName(const char* name) {
  // Accepts a fixed set of names and returns the program's own spelling from it. File names are
  // built from that spelling and not from the caller's string, so characters such as "/" in a name
  // never reach a path.
  if (name == nullptr || name[0] == '\0' || std::strlen(name) > MSG_LANGUAGE_NAME_MAX) return nullptr;
  if (strcasecmp(name, "AMENG") == 0) return "AMENG";
  for (int k = 0; k < psSupportedLocaleCount; ++k)
    if (strcasecmp(name, psSupportedLocales[k]) == 0) return psSupportedLocales[k];
  return nullptr;
}

int AddLanguageLocked(MutexHandle* mutex, const char* name, int mode) {
  const char* canonical = CanonicalName(name);
  if (canonical == nullptr) return 2;  // never part of a path
  LanguageRecord* lang = static_cast<LanguageRecord*>(PK_ALLOC(sizeof(LanguageRecord)));
  if (lang == nullptr) return 1;
  // The zeroes are the empty cache: no first or last entry and a count of 0.
  std::memset(lang, 0, sizeof(LanguageRecord));
  UpperCopy(lang->name, canonical, sizeof(lang->name));
  lang->cacheCapacity = g_cacheCapacity;
  bool opened = false;
  // Mode 2 falls through to the repository when the catalogue fails, mode 1 gives up with -1, and
  // other modes skip the catalogue.
  if (mode == 1 || mode == 2) opened = psInitMsgFile(lang, canonical);
  if (!opened && mode == 1) {
    PK_FREE(lang);
    return -1;
  }
  if (!opened) opened = ValidateStandardMsgFile(lang);
  if (!opened) {
    PK_FREE(lang);
    return 2;
  }
  CreateXLatch(&lang->latch);
  // The latch and next must be in place before the event texts are fetched, because that goes
  // through the normal retrieval, which takes the latch and may fall back to the older languages.
  lang->next = out::LanguageList;
  out::LanguageList = lang;
  bool ok = KeepEventText(mutex, lang, MSG_EVENT_SESSION, lang->eventSessionText) &&
            KeepEventText(mutex, lang, MSG_EVENT_NODE, lang->eventNodeText) &&
            KeepEventText(mutex, lang, MSG_EVENT_ORIGIN, lang->eventOriginText);
  if (!ok) {
    // Unlinked before it is freed, so the list head does not point at a dead record. The new
    // language is still first, as the mutex is held throughout.
    out::LanguageList = lang->next;
    FreeLanguage(lang);
    return 2;
  }
  return 0;
}

LanguageRecord* FindLanguageLocked(const char* name) {
  if (name == nullptr) return nullptr;
  char upper[MSG_LANGUAGE_NAME_MAX + 1];
  // Language names are stored in upper case, so the argument is folded the same way. The match is
  // on any part of the name, newest language first: "eng" finds AMENG, and an empty name finds the
  // newest language.
  UpperCopy(upper, name, sizeof(upper));
  for (LanguageRecord* l = out::LanguageList; l != nullptr; l = l->next)
    if (std::strstr(l->name, upper) != nullptr) return l;
  return nullptr;
}

// Reads one received insert item at `p` (bounded by `end`): its type and data.
bool TakeItem(const unsigned char*& p, const unsigned char* end, int* type, const unsigned char** data,
              int* dataLength) {
  // The header must be there before its length is read, and the length must then cover the header
  // and stay within the remaining bytes. p moves only on success, by the full length, so it cannot
  // stand still or run past the end.
  if (end - p < 4) return false;
  int total = GetTwo(p);
  if (total < 4 || total > end - p) return false;
  *type = GetTwo(p + 2);
  *data = p + 4;
  *dataLength = total - 4;
  p += total;
  return true;
}

// The item's type decides how many bytes are read, and the data must be at least that long.
// Strings and other types are refused, so text never reaches an integer conversion.
bool ItemInteger(int type, const unsigned char* data, int length, long* value) {
  if (type == INSERT_CHAR && length >= 1) *value = data[0];
  else if (type == INSERT_UNSIGNED && length >= 2) *value = GetTwo(data);
  else if (type == INSERT_INT && length >= 4) *value = static_cast<int32_t>(GetFour(data));
  else return false;
  return true;
}

// Fills a 0x01 text from received items. Returns false on a fault (after the
// fault line and the message text on standard error).
bool InsertArgs(const char* body, const unsigned char* items, int itemsLength, int insertCount, TextBuf* text) {
  const unsigned char* p = items;
  // Null items give an empty range whatever length was passed, so every conversion is then left as
  // written.
  const unsigned char* end = items + (items != nullptr ? itemsLength : 0);
  int remaining = insertCount;
  int conversions = 0;
  const char* bodyEnd = body + std::strlen(body);
  auto fail = [&](const char* line) {
    std::fprintf(stderr, "%s", line);
    std::fprintf(stderr, "%s\n", body);
    return false;
  };
  for (const char* s = body; *s != '\0';) {
    if (*s != '%') {
      const char* q = std::strchr(s, '%');
      size_t n = q == nullptr ? std::strlen(s) : static_cast<size_t>(q - s);
      text->add(s, n);
      s += n;
      continue;
    }
    if (s[1] == '%') {
      text->add("%", 1);
      s += 2;
      continue;
    }
    // A percent sign at the end of the text or of a line is plain text here: "100%~" keeps its
    // sign.
    if (s[1] == '\n' || s[1] == '~' || s[1] == '\0') {
      text->add("%", 1);
      ++s;
      continue;
    }
    Spec spec;
    int len = ParseSpec(s, bodyEnd, &spec);
    if (len == 0) {
      text->add(s);
      break;
    }
    // Too few items is not a fault in this form: the conversions left over appear in the result as
    // "%s" or "%d".
    if (remaining <= 0 || p >= end || conversions >= MSG_MAX_INSERTS) {
      text->add(s, static_cast<size_t>(len));  // no item left: the conversion stays as written
      s += len;
      continue;
    }
    int type = 0, dataLength = 0;
    const unsigned char* data = nullptr;
    if (!TakeItem(p, end, &type, &data, &dataLength)) return fail("BQX0000E Event insert items are damaged.\n");
    --remaining;
    ++conversions;
    if (dataLength < 1 || dataLength > MSG_MAX_TEXT) {
      std::fprintf(stderr,
                   "BQX0000E Event insert length of %d is  greater than the allowed maximum message length.\n",
                   dataLength);
      std::fprintf(stderr, "%s\n", body);
      return false;
    }
    if (spec.stars > 1) return fail("BQX0000E More than 2 asterisks in control string\n\n");
    if (spec.type >= 0 && spec.type != 3 && !SpecIsFormattable(spec))
      return fail("BQX0000E No conversion specifier - default integer set!\n");
    std::string out;
    switch (spec.letter) {
      case 'c': case 'd': case 'i': case 'u': case 'x': case 'X': {
        long v = 0;
        if (!ItemInteger(type, data, dataLength, &v)) return fail("BQX0000E No conversion specifier - default integer set!\n");
        if (spec.stars == 1) return fail("BQX0000E More than 2 asterisks in control string\n\n");
        // The value must have the width that the conversion names, since it goes through a
        // variadic call: a long for "%ld", an int for "%d".
        if (spec.longMod) out = Fmt(spec.text, v);
        else out = Fmt(spec.text, static_cast<int>(v));
        break;
      }
      case 's': case 'p': {
        bool failed = false;
        std::string local = LocalString(reinterpret_cast<const char*>(data), static_cast<size_t>(dataLength), &failed);
        if (failed) {
          std::fprintf(stderr, "Error converting insert(%.*s), len(%d), rc(%d)\n", dataLength,
                       reinterpret_cast<const char*>(data), dataLength, 9);
          std::fprintf(stderr, "%s\n", body);
          return false;
        }
        std::string sspec(spec.text);
        // A pointer was sent as its printed text, so "%p" is turned into "%s" with its flags and
        // width kept.
        sspec.back() = 's';
        if (spec.stars == 1) out = Fmt(sspec.c_str(), static_cast<int>(local.size()), local.c_str());
        else out = Fmt(sspec.c_str(), local.c_str());
        break;
      }
      case 'e': case 'E': case 'f': case 'g': case 'G':
        if (spec.longMod) {
          std::fprintf(stderr, "Long double (%%le, %%lf, or %%lg) not supported in this release.\n");
          std::fprintf(stderr, "Raw message text:\n%s\n", body);
          return false;
        }
        return fail("BQX0000E No conversion specifier - default integer set!\n");
      default:
        return fail("BQX0000E No conversion specifier - default integer set!\n");
    }
    text->add(out.data(), out.size());
    s += len;
  }
  return true;
}

// Fills a 0x00 text from received items, in argument order.
bool InsertReordered(const Reordered& r, int number, const unsigned char* items, int itemsLength,
                     int insertCount, TextBuf* text) {
  // Stricter than the in-order form: a missing item cannot be left as written, because the items
  // are in argument order and not in text order. More items than needed are accepted.
  if (insertCount < r.n) {
    OUT_DIAG("Number of inserts (%d) received for message %d for event logging does not match the number of "
             "inserts in the message repository.~",
             insertCount, number);
    return false;
  }
  const unsigned char* p = items;
  const unsigned char* end = items + (items != nullptr ? itemsLength : 0);
  std::string inserts[MSG_MAX_INSERTS];
  for (int i = 0; i < r.n; ++i) {
    int pos = r.order[i];
    int starValues[2] = {0, 0};
    int type = 0, dataLength = 0;
    const unsigned char* data = nullptr;
    // Reads back the star items that OrderReordered recorded ahead of the value. Each must be a
    // 4-byte integer; any other type means the items do not belong to this text.
    for (int k = 0; k < r.stars[pos]; ++k) {
      if (!TakeItem(p, end, &type, &data, &dataLength) || type != INSERT_INT || dataLength < 4) return false;
      starValues[k] = static_cast<int32_t>(GetFour(data));
    }
    if (!TakeItem(p, end, &type, &data, &dataLength)) return false;
    if (dataLength > MSG_MAX_TEXT) {
      OUT_DIAG("Event insert length of %d in position %d of message %d is greater than the allowed maximum length.~",
               dataLength, i, number);
      return false;
    }
    const char* spec = r.specs[pos];
    switch (r.types[pos]) {
      case 0: {
        if (type != INSERT_STRING) return false;
        // The last "*" value, when given, bounds the string.
        size_t n = static_cast<size_t>(dataLength);
        if (r.stars[pos] > 0 && starValues[r.stars[pos] - 1] >= 0 &&
            static_cast<size_t>(starValues[r.stars[pos] - 1]) < n)
          n = static_cast<size_t>(starValues[r.stars[pos] - 1]);
        bool failed = false;
        std::string local = LocalString(reinterpret_cast<const char*>(data), n, &failed);
        std::string sspec(spec);
        sspec.back() = 's';
        int lengths[2] = {starValues[0], static_cast<int>(local.size())};
        if (r.stars[pos] == 1) lengths[0] = static_cast<int>(local.size());
        inserts[pos] = FormatString(sspec.c_str(), r.stars[pos], lengths, local.c_str());
        break;
      }
      case 1: {
        long v = 0;
        if (!ItemInteger(type, data, dataLength, &v)) return false;
        inserts[pos] = FormatValue(spec, r.stars[pos], starValues, static_cast<int>(v));
        break;
      }
      case 2:
        if (type == INSERT_LONG) std::printf("Received intlong.\n");
        break;
      default:
        break;
    }
  }
  for (int k = 0; k < r.n; ++k) {
    text->add(r.pieces[k]);
    text->add(inserts[k].data(), inserts[k].size());
  }
  text->add(r.pieces[r.n]);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public calls
// ---------------------------------------------------------------------------

int outGetNumInserts(int number, int* count) {
  // Looks in the program's table even when MsgUseKindsTable has set another one for the checks.
  // The return code is 0 when found and 4 when not, and the count is then left unchanged.
  int lo = 0, hi = VEK_msgInfoCount - 1;
  while (lo <= hi) {
    int mid = (lo + hi) / 2;
    if (VEK_msgInfoTable[mid].number == number) {
      if (count != nullptr) *count = VEK_msgInfoTable[mid].inserts;
      return 0;
    }
    if (VEK_msgInfoTable[mid].number < number) lo = mid + 1;
    else hi = mid - 1;
  }
  return 4;
}

namespace out {

// The table is not copied, so it has to stay in place until it is replaced. Texts already in a
// cache were checked against the previous table and are not checked again.
void MsgUseKindsTable(const MsgInfo* table, int count) {
  gKindsTable = table;
  gKindsCount = table != nullptr ? count : 0;
}

// Call this before other threads use the repository, as the two settings are written without a
// lock. From then on ServiceLock acquires nothing, and callers of the functions below must hold
// this mutex themselves. A capacity of 0 or less selects the default, so a cache holds at least
// one entry.
void MsgInit(MutexHandle* serviceMutex, int cacheCapacity) {
  g_serviceMutex = serviceMutex;
  g_cacheCapacity = cacheCapacity > 0 ? cacheCapacity : MSG_DEFAULT_CACHE;
}

bool IsLoadableLanguageName(const char* name) { return CanonicalName(name) != nullptr; }

int AddLanguage(const char* name, int mode) {
  ServiceLock lock;
  return AddLanguageLocked(lock.mutex(), name, mode);
}

LanguageRecord* FindLanguage(const char* name) {
  ServiceLock lock;
  return FindLanguageLocked(name);
}

// A catalogue loaded under the same name is passed over, since the source kind must match too.
LanguageRecord* BaseLanguage() {
  ServiceLock lock;
  for (LanguageRecord* l = LanguageList; l != nullptr; l = l->next)
    if (std::strcmp(l->name, "AMENG") == 0 && l->sourceKind == LANG_SOURCE_REPOSITORY) return l;
  return nullptr;
}

// The name must match in full here, not in part as in FindLanguage. Without a match the default
// language serves, then AMENG, then the newest language; null is returned only when the list is
// empty.
LanguageRecord* SessionLanguage(const char* name) {
  ServiceLock lock;
  if (name != nullptr) {
    char upper[MSG_LANGUAGE_NAME_MAX + 1];
    UpperCopy(upper, name, sizeof(upper));
    for (LanguageRecord* l = LanguageList; l != nullptr; l = l->next)
      if (std::strcmp(l->name, upper) == 0) return l;
  }
  if (DefLangP != nullptr) return DefLangP;
  for (LanguageRecord* l = LanguageList; l != nullptr; l = l->next)
    if (std::strcmp(l->name, "AMENG") == 0) return l;
  return LanguageList;
}

MessageRecord* OutGetMsg(int number, LanguageRecord* language, va_list* args, int* nullFlag, int raw) {
  ServiceLock lock;
  return GetMsgLocked(lock.mutex(), number, language, args, nullFlag, raw);
}

MessageRecord* OutOrderEventInsert(const char* stored, int storedLength, int number, int severity,
                                   int insertCount, const unsigned char* items, int itemsLength) {
  // The shortest text has 11 bytes: the identifier, the form byte and the final NUL. That NUL is
  // required because the in-order branch finds the end of the body with strlen.
  if (stored == nullptr || storedLength < MSG_ID_LENGTH + 2 || storedLength > MSG_MAX_TEXT ||
      stored[storedLength - 1] != '\0' || itemsLength < 0)
    return nullptr;
  TextBuf text;
  // The same rule as in OrderInsert: severities 0 and 1 carry no identifier.
  if (severity > 1) text.add(stored, MSG_ID_LENGTH);
  const char* body = stored + MSG_ID_LENGTH;
  const char* end = stored + storedLength;
  bool ok;
  if (body[0] == 0x01) {
    ok = InsertArgs(body + 1, items, itemsLength, insertCount, &text);
  } else {
    Reordered r;
    ok = ParseReordered(body, end, &r) && InsertReordered(r, number, items, itemsLength, insertCount, &text);
  }
  if (!ok) return nullptr;
  MessageRecord* rec = NewRecord(number);
  if (rec == nullptr) return nullptr;
  rec->severity = static_cast<int16_t>(severity);
  rec->number = static_cast<int16_t>(number);
  std::memcpy(rec->text, text.str(), text.size() + 1);
  rec->textLength = static_cast<int32_t>(text.size());
  return rec;
}

// Every pointer to a language obtained before this call is dead afterwards, which is why the
// default language is cleared along with the list.
void MsgTerm() {
  ServiceLock lock;
  for (LanguageRecord* l = LanguageList; l != nullptr;) {
    LanguageRecord* next = l->next;
    FreeLanguage(l);
    l = next;
  }
  LanguageList = nullptr;
  DefLangP = nullptr;
}

}  // namespace out

// The kinds of a message's inserts in the order the program passes them, for
// callers that make up inserts (the event generator of the tests): "s" a
// text, "i" an int (also a "*" width), "l" a long, "f" a double.
int outGetInsertKinds(int number, char* kinds, int size) {
  if (kinds == nullptr || size <= 0) return 4;
  // The result is an empty string on every later failure, so a caller that ignores the return code
  // still reads a terminated text.
  kinds[0] = '\0';
  LanguageRecord* language = out::BaseLanguage();
  if (language == nullptr) return 4;
  int nullFlag = 0;
  OUTV* outv = out::Outv();
  // OutGetMsg expects its caller to hold the output service's mutex. BaseLanguage is called before
  // it is taken, and the mutex is given back as soon as the record, which is the caller's own
  // copy, is there.
  if (outv != nullptr) pkAcquireMutex(&outv->mutex);
  // The raw form is needed, because a substituted text no longer contains its conversions.
  MessageRecord* rec = out::OutGetMsg(number, language, nullptr, &nullFlag, 1);
  if (outv != nullptr) pkReleaseMutex(&outv->mutex);
  if (rec == nullptr) return 4;
  int rc = 0;
  std::string found;
  auto kindOf = [](int type) { return type == 0 ? 's' : type == 1 ? 'i' : type == 2 ? 'l' : 'f'; };
  const char* end = rec->text + rec->textLength;
  const char* body = rec->text + MSG_ID_LENGTH;
  if (nullFlag || rec->textLength <= MSG_ID_LENGTH) {
    rc = 4;
  } else if (body[0] == 0x01) {
    for (const char* p = body + 1; p < end && *p != '\0'; ++p) {
      if (*p != '%') continue;
      if (p[1] == '%') {
        ++p;
        continue;
      }
      Spec spec;
      int length = ParseSpec(p, end, &spec);
      if (length == 0 || !SpecIsFormattable(spec)) {
        rc = 4;
        break;
      }
      found.append(static_cast<size_t>(spec.stars), 'i');
      found += kindOf(spec.type);
      p += length - 1;
    }
  } else {
    Reordered r;
    if (!ParseReordered(body, end, &r)) {
      rc = 4;
    } else {
      for (int k = 0; k < r.n; ++k) {
        found.append(static_cast<size_t>(r.stars[k]), 'i');
        found += kindOf(r.types[k]);
      }
    }
  }
  PK_FREE(rec);
  // The terminator counts as well: "sil" needs a size of 4. A result that does not fit is refused
  // and not cut.
  if (rc != 0 || found.size() + 1 > static_cast<size_t>(size)) return 4;
  std::memcpy(kinds, found.c_str(), found.size() + 1);
  return 0;
}
