// Definitions of the export stream replayed as administrative commands: each
// definition record becomes the QUERY, DEFINE or REGISTER, UPDATE, GRANT,
// LOCK, ASSIGN and ACTIVATE commands an administrator would type, sent
// through the import's in-process administrative session and carried out
// with that administrator's authority.
//
// Nothing from the stream changes what a command does: every name is
// checked against the name character set and its width before it enters a
// command (an association's node list as comma-separated names), free texts
// go between double quotes with their quotes doubled, and a command that
// would pass its 1500-byte buffer is not sent. Such a record is refused
// (message 729) and counted as an error; the import goes on. Passwords enter
// only the command itself; traces and messages show "XXXX".
#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "exportimport/ex.h"
#include "exportimport/ex_admsess.h"
#include "exportimport/ex_int.h"
#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/tr.h"
#include "kernel/wildcard.h"

namespace {

// Name of the temporary policy set that stands in for a domain's active set during the import.
// XiProcessPolicyDefRec defines it and notes the domain, ClassRecord and XiProcessCopyGroupDefRec
// fill it, and XiActivatePolicySets later activates and deletes it. NameChar has no '$', so NameOk
// refuses this text when a record carries it as a set name; the record's active flag is what leads
// here.
constexpr const char* kActiveSet = "$$ACTIVE$$";
// Widths that NameOk enforces. The name buffers below are declared as one of these plus 1 for the
// terminator, so raising a width widens them too, but the "%.30s" in ClassRecord is written out by
// hand and has to follow kPolicyMax.
constexpr size_t kNameMax = 64, kPolicyMax = 30;

// ---------------------------------------------------------------------------
// Command texts
// ---------------------------------------------------------------------------

// One command being built in its 1500-byte buffer; a text that would not
// fit marks it too long (it is then never sent).
struct Cmd {
  // Invariant: text is terminated at `length` after every Add, including a failed one. Callers can
  // therefore use text as a string at once, but must look at tooLong before sending it.
  char text[XI_CMD_BUFFER_SIZE];
  size_t length = 0;
  bool tooLong = false;
  Cmd() { text[0] = '\0'; }
  // Node and administrator commands hold the password in clear, so the buffer is wiped on every
  // way out of the function that built it.
  ~Cmd() { pkWipe(text, sizeof(text)); }
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    // Too long is a lasting state: a later, shorter piece must not be appended after a missing
    // one, since the command would then mean something else.
    if (tooLong) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(text + length, sizeof(text) - length, format, args);
    va_end(args);
    // vsnprintf returns the length the piece needs without its terminator. With 10 bytes left, a
    // 9-character piece fits with its terminator and a 10-character piece does not. In that case
    // the partly written piece is cut off again, so the text ends after the last whole piece.
    if (n < 0 || static_cast<size_t>(n) >= sizeof(text) - length) {
      tooLong = true;
      text[length] = '\0';
      return;
    }
    length += static_cast<size_t>(n);
  }
  // ` KEYWORD="text"` with the text's double quotes doubled.
  void Quoted(const char* keyword, const char* value) {
    Add(" %s=\"", keyword);
    // Each character goes through Add separately, so the loop stops as soon as the buffer is full.
    // A null or empty value gives KEYWORD="" and thus still sends the parameter. The value a"b
    // becomes "a""b" between the outer quotes.
    for (const char* p = value; p != nullptr && *p != '\0' && !tooLong; ++p) Add(*p == '"' ? "\"\"" : "%c", *p);
    Add("\"");
  }
};

// Blank, comma, quote, equal sign, '*' and '$' are outside the set. A name that passes therefore
// stays one operand: it cannot begin another parameter, extend a list or act as a pattern.
bool NameChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-' || c == '+' || c == '&';
}

// A name that may enter a command: 1 to `width` characters of the name
// character set.
bool NameOk(const char* name, size_t width) {
  size_t n = std::strlen(name);
  if (n == 0 || n > width) return false;
  for (size_t i = 0; i < n; i++)
    if (!NameChar(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// A name that may be absent (an empty text leaves its parameter out).
bool OptionalNameOk(const char* name, size_t width) { return name[0] == '\0' || NameOk(name, width); }

// A comma-separated list of node names.
bool NameListOk(const char* list) {
  // An empty list is refused here, which also covers a list that Text emptied because it did not
  // fit its buffer.
  if (list[0] == '\0') return false;
  std::string item;
  for (const char* p = list;; ++p) {
    // The terminator closes the last item just as a comma closes the others, so each item goes
    // through NameOk. Empty items fail there: "A,B" passes, while "A,,B" and "A," are refused.
    if (*p == ',' || *p == '\0') {
      if (!NameOk(item.c_str(), kNameMax)) return false;
      item.clear();
      if (*p == '\0') return true;
    } else {
      item.push_back(*p);
    }
  }
}

// A password that may enter a command: printable, without blanks, quotes,
// commas or equal signs.
bool PasswordOk(const char* password) {
  size_t n = std::strlen(password);
  if (n == 0 || n > kNameMax) return false;
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(password[i]);
    // The password is placed in the command without quotes, so a blank or comma would split it and
    // an equal sign could turn it into a parameter. The tests on ' ' and 0x7F also exclude control
    // characters and bytes beyond ASCII.
    if (c <= ' ' || c >= 0x7F || c == '"' || c == '\'' || c == ',' || c == '=') return false;
  }
  return true;
}

// The counters in XiParms are changed under its mutex. The functions that call this must not
// already hold it.
void AddError(XiParms* r, uint32_t n = 1) {
  pkAcquireMutex(&r->mutex);
  r->errors += n;
  pkReleaseMutex(&r->mutex);
}

// Counts a record: its bytes and, when given, one on its counter.
void Count(XiParms* r, const unsigned char* rec, uint32_t* counter) {
  // The counter passed in is a field of the same XiParms, so one hold of the mutex covers both it
  // and the byte total. The bytes come from the record's own length in its first two bytes.
  // Callers without a counter of their own pass null and add bytes alone.
  pkAcquireMutex(&r->mutex);
  r->bytes += GetTwo(rec);
  if (counter != nullptr) (*counter)++;
  pkReleaseMutex(&r->mutex);
}

// Refuses a record that would give an unsafe or over-long command: message
// 729 naming the command and why, one more error; the import goes on.
int Refuse(XiParms* r, const char* what, const char* why) {
  // Holds the command's name and the reason, not the command text, so no password can reach the
  // message. A longer text is cut by snprintf. The result is 0 so that a caller can return it
  // directly and the import goes on with the next record.
  char shown[200];
  std::snprintf(shown, sizeof(shown), "%s (%s)", what, why);
  outMsgf(729, r->processName, shown);
  AddError(r);
  return 0;
}

// The record's fixed part (the checks before the reader made sure the
// record covers it and every pair lies inside the record).
uint32_t Fixed(XiParms* r, const unsigned char* rec) {
  int fixed = XiFixedPartLength(rec[2], r->version);
  // Without a known fixed length the whole record counts as fixed part. No room is then left for a
  // variable area, so RawText rejects every text that has a length above zero.
  return fixed > 0 ? static_cast<uint32_t>(fixed) : GetTwo(rec);
}

// A text of the record, converted from EBCDIC unless tagged; empty when
// absent or when it does not fit `size`.
void Text(XiParms* r, const unsigned char* rec, uint32_t pairAt, char* out, size_t size) {
  uint32_t got = 0;
  out[0] = '\0';
  // The limit is size - 1, which leaves room for the terminator. A failed conversion may have
  // written part of the text, hence the second clearing: callers see either the whole text or an
  // empty one, never a cut name.
  if (XiRecordText(rec, GetTwo(rec), Fixed(r, rec), pairAt, static_cast<uint32_t>(size - 1), out, size, &got) !=
      0)
    out[0] = '\0';
}

// A text's bytes as stored (an enciphered password): its length, or -1.
int RawText(XiParms* r, const unsigned char* rec, uint32_t pairAt, unsigned char* out, size_t size) {
  // Reads the (offset, length) pair itself because an enciphered password must not be converted or
  // terminated. The offset counts from the end of the fixed part. With a fixed part of 56, offset
  // 10 and length 8, the text occupies bytes 66 to 73 and the record must be at least 74 long.
  uint32_t fixed = Fixed(r, rec), length = GetTwo(rec);
  if (pairAt + 4 > fixed) return -1;
  uint32_t offset = GetTwo(rec + pairAt), n = GetTwo(rec + pairAt + 2);
  // An absent text is length 0, not an error; TakePassword turns it into an empty password, which
  // PasswordOk then refuses.
  if (n == 0) return 0;
  if (n > size || fixed + offset + n > length) return -1;
  std::memcpy(out, rec + fixed + offset, n);
  return static_cast<int>(n);
}

bool Has(const unsigned char* rec, uint32_t fixed, uint32_t at, uint32_t width) {
  (void)rec;
  // Asks whether a field lies wholly inside the fixed part, for fields that shorter forms of a
  // record do not have.
  return at + width <= fixed;
}

// Matches a name against an encoded pattern list: true without a list.
bool Selected(char** patterns, const char* name) {
  // A null list means no selection was given, so everything passes. A list that exists but has no
  // entries selects nothing.
  if (patterns == nullptr) return true;
  for (int i = 0; patterns[i] != nullptr; i++)
    if (Match(name, static_cast<int>(std::strlen(name)), patterns[i], static_cast<int>(std::strlen(patterns[i]))))
      return true;
  return false;
}

// ---------------------------------------------------------------------------
// Responses
// ---------------------------------------------------------------------------

void OutputMessages(XiRespHandle** h, XiParms* r) {
  if (*h != nullptr)
    for (int i = 0; i < (*h)->count; i++) {
      // The first nine characters of a message are left out because the text is shown again inside
      // message 646; a message of nine characters or fewer is shown whole.
      const char* text = (*h)->messages[i];
      outMsgf(646, r->processName, std::strlen(text) > 9 ? text + 9 : text);
    }
  XiFreeRespHandle(h);
}

// Releases the response even when tracing is off, so calling this is also how a caller discards an
// answer it needs no more. A '~' in a message stands for a line break and is replaced in a copy.
void TraceMessages(XiRespHandle** h) {
  if (*h != nullptr && TR_ENABLED(TR_XI))
    for (int i = 0; i < (*h)->count; i++) {
      std::string line((*h)->messages[i]);
      for (char& c : line)
        if (c == '~') c = '\n';
      TRACE(TR_XI, "%s\n", line.c_str());
    }
  XiFreeRespHandle(h);
}

// A response that says the command is not supported by this server (the
// storage agent's answer to most definition commands, with return code 0).
bool Unsupported(const XiRespHandle* h) {
  if (h == nullptr) return false;
  for (int i = 0; i < h->count; i++) {
    const char* t = h->messages[i];
    // Compares four digits after a three-character prefix; the length test keeps the comparison
    // inside the text. Any line of the response may carry the number. The check is needed because
    // the return code alone can say 0 for such an answer.
    if (std::strlen(t) >= 8 && std::strncmp(t + 3, "3604", 4) == 0) return true;
  }
  return false;
}

// Chooses what messages may show: the display text where the caller gave one, as for commands with
// a password, else the command itself.
const char* Shown(const char* command, const char* display) { return display != nullptr ? display : command; }

// Shows the server's own messages first, then the command they belong to. The response is released
// by OutputMessages, so the caller must not read it afterwards.
void SyntaxError(XiRespHandle** h, XiParms* r, const char* shown) {
  OutputMessages(h, r);
  outMsgf(729, r->processName, shown);
  AddError(r);
}

void CommandFailure(XiRespHandle** h, XiParms* r, const char* shown) {
  OutputMessages(h, r);
  outMsgf(730, r->processName, shown);
  AddError(r);
}

// Sends one command and reads its whole response: 0 with the response's code
// in *code (-1 for table output), or the send's or the reading's failure.
int Send(void* endpoint, XiParms* r, const char* command, const char* display, XiRespHandle** h, int* code) {
  *h = nullptr;
  // The display text goes along with the command so that the password need not be shown by the
  // sending side.
  int rc = XiSendCommand(endpoint, command, display);
  if (rc != 0) {
    AddError(r);
    return rc;
  }
  rc = XiGetCmdResponse(endpoint, h);
  // -1 is a valid answer, table output, so only values below it are failures of the reading. Those
  // free the response and count the error here; callers pass the result on without counting it
  // again.
  if (rc < -1) {
    XiFreeRespHandle(h);
    AddError(r);
    return rc;
  }
  *code = rc;
  return 0;
}

// The answer to a command sent directly.
struct Reply {
  // Ownership: after Direct reports a failure or an unsupported command nothing is held any more;
  // otherwise the caller has to hand the reply to GoesOn, which releases it on each of its paths.
  XiRespHandle* h = nullptr;  // the response, still held
  int code = 0;
  bool unsupported = false;  // not carried out by this server: reported
};

// A command sent directly: 0 with the answer, else the send's failure. A
// command the server does not carry out is reported as failed.
int Direct(void* endpoint, XiParms* r, const Cmd& c, Reply* a) {
  int rc = Send(endpoint, r, c.text, nullptr, &a->h, &a->code);
  if (rc != 0) return rc;
  // Has to come before any look at the code, because an unsupported command can answer with code 0
  // and would pass for done.
  a->unsupported = Unsupported(a->h);
  if (a->unsupported) CommandFailure(&a->h, r, c.text);
  return 0;
}

// How the record goes on after a direct command's answer: true after its
// messages are traced (a code of `traced`) or shown (one of `shown`), *rc
// 0; else false with the record's result in *rc: 0 after a syntax error,
// the server's code after a failure.
bool GoesOn(Reply* a, XiParms* r, const Cmd& c, std::initializer_list<int> traced, std::initializer_list<int> shown,
            int* rc) {
  *rc = 0;
  // The lists are tested before the syntax code, so the caller's lists decide first what counts as
  // done for its command. XiProcessScheduleAssocDefRec, for instance, traces RC_EXISTS but shows
  // the messages of RC_NOTFOUND and still counts the record.
  if (std::find(traced.begin(), traced.end(), a->code) != traced.end()) {
    TraceMessages(&a->h);
    return true;
  }
  if (std::find(shown.begin(), shown.end(), a->code) != shown.end()) {
    OutputMessages(&a->h, r);
    return true;
  }
  if (a->code == RC_SYNTAX) {
    SyntaxError(&a->h, r, c.text);
    return false;
  }
  CommandFailure(&a->h, r, c.text);
  *rc = a->code;
  return false;
}

}  // namespace

// Doubles the quotes in place. The size is checked before anything moves, so on -1 the text is
// unchanged. For a"b, n is 3 and quotes is 1, so 5 bytes are needed including the terminator.
int DoQuotes(char* text, size_t size) {
  size_t n = std::strlen(text), quotes = 0;
  for (size_t i = 0; i < n; i++)
    if (text[i] == '"') quotes++;
  if (n + quotes + 1 > size) return -1;
  // Copies from the end, terminator first, because the text only grows: going forward would
  // overwrite characters not yet read. For a"b the terminator moves from 3 to 4, b from 2 to 3,
  // the quotes land on 2 and 1, and a stays at 0.
  for (size_t i = n + 1, j = n + quotes + 1; i > 0;) {
    --i;
    text[--j] = text[i];
    if (text[i] == '"') text[--j] = '"';
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Command functions
// ---------------------------------------------------------------------------

namespace {

// One command of IssueDefUpdCmds: true when it is settled here, its answer
// in *rc (the send failed; the server does not carry the command out,
// whatever its code, and the object is not imported; it took, *outcome
// `took`; it was refused for its syntax), else false with the server's
// code in *code and its response in *h for the caller.
bool DefUpdStep(void* endpoint, XiParms* r, const char* command, const char* display, int took, XiRespHandle** h,
                int* code, int* outcome, int* rc) {
  *rc = Send(endpoint, r, command, display, h, code);
  // Send has already counted the error and released the response, so the caller just returns the
  // result.
  if (*rc != 0) return true;
  // Tested before the code for the same reason as in Direct. *rc stays 0 and *outcome stays
  // XI_DEF_LEFT, so the import continues while the record is not counted.
  if (Unsupported(*h)) {
    CommandFailure(h, r, Shown(command, display));
    return true;
  }
  // Table output (-1) counts as success as well as RC_OK; for a DEFINE or UPDATE both mean that
  // the command took.
  if (*code == RC_OK || *code == -1) {
    TraceMessages(h);
    *outcome = took;
    return true;
  }
  if (*code == RC_SYNTAX) {
    SyntaxError(h, r, Shown(command, display));
    *outcome = XI_DEF_SYNTAX;
    return true;
  }
  return false;
}

}  // namespace

// Sends DEFINE and falls back to UPDATE when the object exists and definitions are to be replaced.
// The result and *outcome say different things: a non-zero result is a failure the caller may end
// the import for, while a result of 0 needs *outcome to tell whether the object was really defined
// or updated. XI_DEF_LEFT with 0 means the record had no effect.
int IssueDefUpdCmds(void* endpoint, const char* define, const char* update, const char* defineDisplay,
                    const char* updateDisplay, XiParms* r, int* outcome) {
  XiRespHandle* h = nullptr;
  int code = 0, rc = 0;
  *outcome = XI_DEF_LEFT;
  if (DefUpdStep(endpoint, r, define, defineDisplay, XI_DEF_DEFINED, &h, &code, outcome, &rc)) return rc;
  // The object is there and must stay as it is. The outcome remains XI_DEF_LEFT, so callers leave
  // the record uncounted, and no error is added.
  if (code == RC_EXISTS && !r->replaceDefs) {
    TraceMessages(&h);
    return 0;
  }
  if (code == RC_EXISTS) {
    // Releases the answer to the DEFINE before the same handle takes the answer to the UPDATE.
    TraceMessages(&h);
    if (DefUpdStep(endpoint, r, update, updateDisplay, XI_DEF_UPDATED, &h, &code, outcome, &rc)) return rc;
    // An object in use cannot be updated now. This is treated like an object left alone: result 0,
    // no error counted, outcome XI_DEF_LEFT.
    if (code == RC_INUSE) {
      TraceMessages(&h);
      return 0;
    }
    CommandFailure(&h, r, Shown(update, updateDisplay));
    return code;
  }
  CommandFailure(&h, r, Shown(define, defineDisplay));
  return code;
}

// Reduces a query to one of four answers. Table output means the object exists and RC_NOTFOUND
// that it does not; a syntax error and an unclear reply have their own answers. With a result of 0
// the caller must still look at *answer, since XI_QRY_UNKNOWN is not the same as "not there".
int IssueQueryCmd(void* endpoint, const char* command, XiParms* r, int* answer) {
  XiRespHandle* h = nullptr;
  int code = 0;
  *answer = XI_QRY_UNKNOWN;
  int rc = Send(endpoint, r, command, nullptr, &h, &code);
  if (rc != 0) return rc;
  // A table is taken as an answer whatever its lines contain, so the unsupported check applies
  // only to replies without one.
  if (Unsupported(h) && code != -1) {
    // No answer from this server: the record is skipped.
    CommandFailure(&h, r, command);
    return 0;
  }
  if (code == -1) {
    XiFreeRespHandle(&h);
    *answer = XI_QRY_EXISTS;
    return 0;
  }
  if (code == RC_NOTFOUND) {
    TraceMessages(&h);
    *answer = XI_QRY_NOTFOUND;
    return 0;
  }
  if (code == RC_SYNTAX) {
    SyntaxError(&h, r, command);
    *answer = XI_QRY_SYNTAX;
    return 0;
  }
  if (code == RC_OK) {
    // No table: this server gave no answer (it does not support the
    // query); the record is skipped.
    CommandFailure(&h, r, command);
    return 0;
  }
  CommandFailure(&h, r, command);
  return code;
}

namespace {

// GRANT and LOCK: `accepted` is the second code taken as done.
int IssueSimple(void* endpoint, const char* command, XiParms* r, int accepted) {
  XiRespHandle* h = nullptr;
  int code = 0;
  int rc = Send(endpoint, r, command, nullptr, &h, &code);
  if (rc != 0) return rc;
  // An unsupported or syntactically refused GRANT or LOCK is reported and counted as an error but
  // gives 0, so the import goes on. Other codes are returned and make the callers stop.
  if (Unsupported(h)) {
    CommandFailure(&h, r, command);
    return 0;
  }
  if (code == RC_OK || code == accepted) {
    TraceMessages(&h);
    return 0;
  }
  if (code == RC_SYNTAX) {
    SyntaxError(&h, r, command);
    return 0;
  }
  CommandFailure(&h, r, command);
  return code;
}

// The query a preview or a replace-off import asks: true when the record
// is to be skipped (the object is there, or no answer came).
int QueryExists(void* endpoint, XiParms* r, const Cmd& q, bool* skip) {
  *skip = false;
  // A query that was cut could ask about another object, so it is not sent and the record is
  // skipped.
  if (q.tooLong) {
    *skip = true;
    return Refuse(r, "QUERY", "the command is too long");
  }
  int answer = 0;
  int rc = IssueQueryCmd(endpoint, q.text, r, &answer);
  if (rc != 0) return rc;
  *skip = answer != XI_QRY_NOTFOUND;
  return 0;
}

// Under PREVIEW, whether a record's object is passed over: QueryExists'
// answer, or 0 without a skip under REPLACEDEFS (nothing is asked).
int Previewed(void* endpoint, XiParms* r, const Cmd& q, bool* skip) {
  *skip = false;
  // With replaceDefs on, an existing object would be updated anyway, so its presence makes no
  // difference to what the preview counts.
  return r->replaceDefs ? 0 : QueryExists(endpoint, r, q, skip);
}

// An object that a definition record names, as the commands name it.
struct NamedObject {
  const char* query;  // the query that asks whether it is there
  const char* kind;   // the word after DEFINE and UPDATE
  bool endOnFailure;  // a failed command ends the import
};

// The definition record of a named object, its operands in `params`:
// under PREVIEW counted unless the object is there; else DEFINE, or UPDATE
// when it exists under REPLACEDEFS, counted when either took. 0, or the
// failure that ends the import.
int DefineNamed(void* endpoint, XiParms* r, unsigned char* rec, const NamedObject& o, const char* name,
                const Cmd& params, uint32_t* counter) {
  if (r->preview) {
    Cmd q;
    // The length of this query is not checked here: QueryExists does it before sending.
    q.Add("%s %s", o.query, name);
    bool skip = false;
    int rc = Previewed(endpoint, r, q, &skip);
    if (rc != 0 || skip) return rc;
    Count(r, rec, counter);
    return 0;
  }
  Cmd def, upd;
  // Both commands share the same operands, so DEFINE and UPDATE can only differ in their first
  // word.
  def.Add("DEFINE %s %s%s", o.kind, name, params.text);
  upd.Add("UPDATE %s %s%s", o.kind, name, params.text);
  const std::string command = std::string("DEFINE ") + o.kind;
  // Both flags are needed. If params ran full, its text is cut but may still fit into def, which
  // would then look complete. The update needs no check of its own: "UPDATE" is as long as
  // "DEFINE", so it fits exactly when def does.
  if (params.tooLong || def.tooLong) return Refuse(r, command.c_str(), "the command is too long");
  int outcome = 0;
  int rc = IssueDefUpdCmds(endpoint, def.text, upd.text, nullptr, nullptr, r, &outcome);
  // With endOnFailure off, the failure has already been reported and counted, and the test on
  // outcome below keeps the record out of the counter.
  if (rc != 0 && o.endOnFailure) return rc;
  if (outcome == XI_DEF_DEFINED || outcome == XI_DEF_UPDATED) Count(r, rec, counter);
  return 0;
}

// The first steps of a node, administrator or schedule record: pending
// active sets are activated first.
int ActivateFirst(void* endpoint, XiParms* r, XiImportInfoRec* info) {
  // XiActivatePolicySets empties the list when it finishes, so a run of node records pays for the
  // activation once; the following ones find a count of 0 and send nothing.
  return xiTempActiveCount(info) > 0 ? XiActivatePolicySets(endpoint, r, info) : 0;
}

// "QUERY POLICYSET domain ACTIVE": true when the domain has an active set.
int DomainHasActive(void* endpoint, XiParms* r, const char* domain, bool* has) {
  Cmd q;
  q.Add("QUERY POLICYSET %s ACTIVE", domain);
  int answer = 0;
  // Anything but a clear "not found" sets *has, including a syntax error or no usable answer. In
  // doubt the callers therefore behave as if an active set existed and do not activate over it.
  int rc = IssueQueryCmd(endpoint, q.text, r, &answer);
  *has = answer != XI_QRY_NOTFOUND;
  return rc;
}

const char* OneOf(int value, std::initializer_list<const char*> names) {
  // Turns a code from the stream into a keyword by position, with null for a code outside the
  // list. For {"NO", "YES", "CLIENT"}, 2 gives CLIENT and 3 gives null. Callers then leave the
  // parameter out and report the field. The returned pointer is to a string literal, so it
  // outlives the list.
  if (value < 0 || value >= static_cast<int>(names.size())) return nullptr;
  return *(names.begin() + value);
}

const char* UnitName(uint32_t code) {
  switch (code) {
    case 11: return "DAYS";
    case 12: return "HOURS";
    case 13: return "INDEFINITE";
    case 14: return "MINUTES";
    case 15: return "MONTHS";
    case 16: return "ONETIME";
    case 17: return "SECONDS";
    case 18: return "WEEKS";
    case 19: return "YEARS";
    default: return nullptr;
  }
}

// These two accept only codes that UnitName knows, which is why AddSchedTimes can print its result
// without a null check. The sets differ: 13 (INDEFINITE) passes for a duration alone, 16 (ONETIME)
// for a period alone.
bool DurationUnitValid(uint32_t c) { return c == 17 || c == 14 || c == 12 || c == 11 || c == 13; }
bool PeriodUnitValid(uint32_t c) { return c == 17 || c == 12 || c == 11 || c == 18 || c == 15 || c == 19 || c == 16; }

const char* DayName(uint32_t code) {
  static const char* const days[] = {"MONDAY", "TUESDAY",  "WEDNESDAY", "THURSDAY", "FRIDAY",
                                     "SATURDAY", "SUNDAY", "WEEKDAY",   "WEEKEND",  "ANY"};
  // The range check protects the table index. Code 20 is the first entry, MONDAY; code 27 is index
  // 7, WEEKDAY; code 29 is the last, ANY.
  return code >= 20 && code <= 29 ? days[code - 20] : nullptr;
}

const char* ActionName(uint32_t code) {
  switch (code) {
    case 8: return "INCREMENTAL";
    case 9: return "SELECTIVE";
    case 10: return "ARCHIVE";
    case 37: return "RESTORE";
    case 38: return "RETRIEVE";
    case 39: return "COMMAND";
    case 40: return "MACRO";
    default: return nullptr;
  }
}

// The schedule parameters from the start date on, shared by client and
// administrative schedules; the validity of the units and the day of week.
struct SchedFields {
  bool unitsValid, dayValid;
};

// The four offsets are passed in because the two schedule records place the same fields
// differently. Invalid units or day are left out of the command and returned in SchedFields, so
// the caller can report them once it knows how the command went.
SchedFields AddSchedTimes(Cmd& c, const unsigned char* rec, uint32_t startAt, uint32_t dowAt, uint32_t expAt,
                          uint32_t durAt) {
  XiStreamDate start = XiGetStreamDate(rec + startAt);
  XiStreamDate exp = XiGetStreamDate(rec + expAt);
  uint32_t dow = GetFour(rec + dowAt);
  // Four consecutive four-byte values start at durAt: duration, its unit, period, its unit. For a
  // client schedule durAt is 36, so they fill bytes 36 to 51 and the action code follows at 52.
  uint32_t duration = GetFour(rec + durAt), durUnits = GetFour(rec + durAt + 4);
  uint32_t period = GetFour(rec + durAt + 8), perUnits = GetFour(rec + durAt + 12);
  c.Add(" STARTDATE=%02d/%02d/%02d", start.month, start.day, start.year);
  c.Add(" STARTTIME=%02d:%02d", start.hour, start.minute);
  SchedFields f{DurationUnitValid(durUnits) && PeriodUnitValid(perUnits), DayName(dow) != nullptr};
  // All four parameters stand or fall together: one bad unit drops the valid one as well.
  // INDEFINITE (13) takes no DURATION and ONETIME (16) takes no PERIOD, so the number is left out
  // for them. Duration 2 with unit 12 gives DURATION=2 DURUNITS=HOURS.
  if (f.unitsValid) {
    if (durUnits != 13) c.Add(" DURATION=%u", duration);
    c.Add(" DURUNITS=%s", UnitName(durUnits));
    if (perUnits != 16) c.Add(" PERIOD=%u", period);
    c.Add(" PERUNITS=%s", UnitName(perUnits));
  }
  if (f.dayValid) c.Add(" DAYOFWEEK=%s", DayName(dow));
  if (exp.year == XI_DATE_NEVER_YEAR) c.Add(" EXPIRATION=NEVER");
  else c.Add(" EXPIRATION=%02d/%02d/%02d", exp.month, exp.day, exp.year);
  return f;
}

// A node or administrator password from the record as clear text for the
// command: from version 4 it travels enciphered under a key of its owner's
// name and is deciphered here. 0, 1 when it cannot enter a command, or the
// cipher's failure.
int TakePassword(XiParms* r, const unsigned char* rec, uint32_t pairAt, const char* owner, char* out, size_t size) {
  // Cleared first so that the caller holds an empty string, not uninitialized bytes, on the early
  // returns.
  out[0] = '\0';
  if (r->version >= 4) {
    unsigned char raw[kNameMax + 8];
    int n = RawText(r, rec, pairAt, raw, sizeof(raw));
    // n must stay below size because the terminator is added at out[n]. raw is a little larger
    // than a name, so a stored text can fit there and still be too long for out.
    if (n < 0 || static_cast<size_t>(n) >= size) {
      pkWipe(raw, sizeof(raw));
      return 1;
    }
    if (n > 0) {
      // Deciphers in place, with the owner's name as the key. The owner must therefore be the name
      // exactly as Text read it from the same record. The clear text remains in raw, which is why
      // each path below wipes it.
      int rc = XiEncryptPassword(owner, raw, n, 1);
      if (rc != 0) {
        pkWipe(raw, sizeof(raw));
        return rc;
      }
    }
    std::memcpy(out, raw, static_cast<size_t>(n));
    out[n] = '\0';
    pkWipe(raw, sizeof(raw));
  } else {
    Text(r, rec, pairAt, out, size);
  }
  // Applies to both forms of the password. Callers tell the results apart by sign: below 0 ends
  // the import, any other non-zero value refuses the record.
  return PasswordOk(out) ? 0 : 1;
}

}  // namespace

int IssueGrantCmd(void* endpoint, const char* command, XiParms* r) { return IssueSimple(endpoint, command, r, 10); }
int IssueLockCmd(void* endpoint, const char* command, XiParms* r) { return IssueSimple(endpoint, command, r, 12); }

// ---------------------------------------------------------------------------
// Nodes and administrators
// ---------------------------------------------------------------------------

int XiProcessNodeDefRec(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info) {
  int rc = ActivateFirst(endpoint, r, info);
  if (rc != 0) return rc;
  const uint32_t fixed = Fixed(r, rec);
  char node[kNameMax + 1], domain[kPolicyMax + 1], contact[XI_TEXT_WORK_SIZE], url[XI_TEXT_WORK_SIZE] = "",
      optset[kNameMax + 1] = "", unused[XI_TEXT_WORK_SIZE];
  Text(r, rec, 4, node, sizeof(node));
  // Selection comes before the checks, so a record that was not asked for is passed over silently,
  // even if its contents would be refused.
  if (!Selected(r->nodePatterns, node)) return 0;
  if (!NameOk(node, kNameMax)) return Refuse(r, "REGISTER NODE", "the node name is not valid");
  char password[kNameMax + 1];
  rc = TakePassword(r, rec, 12, node, password, sizeof(password));
  if (rc < 0) return rc;
  if (rc != 0) {
    // The wiping guard is declared further down, so this return has to wipe the buffer itself.
    pkWipe(password, sizeof(password));
    return Refuse(r, "REGISTER NODE", "the password is not valid");
  }
  Text(r, rec, 8, domain, sizeof(domain));
  Text(r, rec, 16, contact, sizeof(contact));
  Text(r, rec, 20, unused, sizeof(unused));
  // The URL and option set exist from version 4 on. For older streams both buffers keep their
  // empty initial text, and the tests below then leave the parameters out.
  if (r->version >= 4) {
    Text(r, rec, 36, url, sizeof(url));
    Text(r, rec, 40, optset, sizeof(optset));
  }
  struct Wipe {
    char* p;
    size_t n;
    ~Wipe() { pkWipe(p, n); }
  } wipe{password, sizeof(password)};
  if (!NameOk(domain, kPolicyMax) || !OptionalNameOk(optset, kNameMax))
    return Refuse(r, "REGISTER NODE", "a name is not valid");

  // The domain.
  if (r->domainPatterns != nullptr) {
    // The assignment is recorded under the domain the record names, before the fallback below may
    // replace it with STANDARD.
    if (!Selected(r->domainPatterns, domain)) return 0;
    if (XiAddDomainAssignment(info, domain, node) != 0) return XI_IMPORT_NO_MEMORY;
  }
  // Each domain that was found is remembered, so many nodes of one domain cost one query. A domain
  // that does not exist, or gave no clear answer, is not remembered: message 649 is issued and the
  // node goes to STANDARD.
  if (!xiListHas(info, XI_LIST_KNOWN_DOMAINS, domain)) {
    Cmd q;
    q.Add("QUERY DOMAIN %s", domain);
    int answer = 0;
    rc = IssueQueryCmd(endpoint, q.text, r, &answer);
    if (rc != 0) return rc;
    if (answer == XI_QRY_EXISTS) {
      xiListAdd(info, XI_LIST_KNOWN_DOMAINS, domain);
    } else {
      outMsgf(649, r->processName, domain, node);
      std::snprintf(domain, sizeof(domain), "STANDARD");
    }
  }

  int compression = static_cast<int>(GetTwo(rec + 24));
  int convState = rec[26];
  int archDel = static_cast<int>(GetTwo(rec + 28)), backDel = static_cast<int>(GetTwo(rec + 30));
  int lockState = static_cast<int>(GetTwo(rec + 34));
  const char* compressionName = OneOf(compression, {"NO", "YES", "CLIENT"});
  const char* archName = OneOf(archDel, {"NO", "YES"});
  const char* backName = OneOf(backDel, {"NO", "YES"});
  // Tested by the length of the fixed part rather than by version; a record too short for the
  // field is a client node.
  bool serverNode = Has(rec, fixed, 46, 2) && GetTwo(rec + 46) != 0;

  Cmd params;
  params.Add(" DOMAIN=%s", domain);
  params.Quoted("CONTACT", contact);
  if (compressionName != nullptr) params.Add(" COMPRESSION=%s", compressionName);
  if (archName != nullptr) params.Add(" ARCHDELETE=%s", archName);
  if (backName != nullptr) params.Add(" BACKDELETE=%s", backName);
  if (r->version >= 4) {
    if (url[0] != '\0') params.Quoted("URL", url);
    if (optset[0] != '\0') params.Quoted("CLOPTSET", optset);
    if (!serverNode) params.Add(" FILEAGGR=%s", GetTwo(rec + 44) != 0 ? "YES" : "NO");
  }
  // 0 means the record carries no expiration, so the parameter is left out. 0xFFFFFFFF stands for
  // an explicit 0 and is sent as PASSEXP=0, which the plain value 0 could not express.
  if (r->version >= 5 && GetFour(rec + 48) != 0)
    params.Add(" PASSEXP=%u", GetFour(rec + 48) == 0xFFFFFFFFu ? 0u : GetFour(rec + 48));
  if (r->version >= 8) {
    const char* rename = OneOf(static_cast<int>(GetTwo(rec + 52)), {"NO", "YES", "CLIENT"});
    if (rename != nullptr) params.Add(" AUTOFSRENAME=%s", rename);
  } else {
    params.Add(" AUTOFSRENAME=NO");
  }
  if (r->version >= 9) {
    uint32_t v = GetTwo(rec + 54);
    params.Add(" VALIDATEPROTOCOL=%s", v == 1 ? "ALL" : v == 2 ? "DATAONLY" : "NO");
  }
  outMsgf(635, r->processName, node, domain);

  // Reports fields whose code had no keyword and were left out of the command. Three consecutive
  // messages belong to each situation: 731 to 733 for a preview, 734 to 736 after REGISTER, 737 to
  // 739 after UPDATE, in the order compression, archive delete, backup delete.
  auto invalidFields = [&](int compressMsg) {
    if (compressionName == nullptr) { outMsgf(compressMsg, r->processName, node); AddError(r); }
    if (archName == nullptr) { outMsgf(compressMsg + 1, r->processName, node); AddError(r); }
    if (backName == nullptr) { outMsgf(compressMsg + 2, r->processName, node); AddError(r); }
  };
  if (r->preview) {
    Cmd q;
    q.Add("QUERY NODE %s", node);
    bool skip = false;
    rc = Previewed(endpoint, r, q, &skip);
    if (rc != 0 || skip) return rc;
    invalidFields(731);
    Count(r, rec, &r->nodes);
    return 0;
  }
  const char* type = serverNode ? "SERVER" : "CLIENT";
  Cmd def, upd, defShown, updShown;
  // The password follows the node name as a bare operand, which PasswordOk makes possible. The
  // shown texts are built separately with XXXX and must keep in step with these two. The node type
  // is sent with REGISTER and not with UPDATE.
  def.Add("REGISTER NODE %s %s%s TYPE=%s", node, password, params.text, type);
  upd.Add("UPDATE NODE %s %s%s", node, password, params.text);
  defShown.Add("REGISTER NODE %s XXXX%s TYPE=%s", node, params.text, type);
  updShown.Add("UPDATE NODE %s XXXX%s", node, params.text);
  if (params.tooLong || def.tooLong || upd.tooLong) return Refuse(r, "REGISTER NODE", "the command is too long");
  int outcome = 0;
  rc = IssueDefUpdCmds(endpoint, def.text, upd.text, defShown.text, updShown.text, r, &outcome);
  if (rc != 0) return rc;
  // Nothing was registered or updated, so an existing node must not be locked or have its
  // conversion state changed below.
  if (outcome == XI_DEF_SYNTAX || outcome == XI_DEF_LEFT) return 0;
  invalidFields(outcome == XI_DEF_DEFINED ? 734 : 737);

  // 0 means unlocked and needs no command, 1 locks the node, and other values are reported as an
  // error while the node stays imported.
  if (lockState == 1) {
    Cmd l;
    l.Add("LOCK NODE %s", node);
    rc = IssueLockCmd(endpoint, l.text, r);
    if (rc != 0) return rc;
  } else if (lockState != 0) {
    outMsgf(764, r->processName, node);
    AddError(r);
  }

  int32_t current = 0;
  if (admGetNodeConvState(node, &current) != 0) {
    OUT_DIAG("Error obtaining the conversion state for node %s.~", node);
    return XI_IMPORT_INVALID;
  }
  // Moves the state forward only. A record with 2 changes a node at 0 or 1 but leaves one at 2 or
  // 3 alone; a record with 0 changes nothing. Importing an older stream therefore cannot take a
  // node's conversion back.
  bool set = (convState == 1 && current != 1 && current != 2 && current != 3) ||
             (convState == 2 && current != 2 && current != 3) || (convState == 3 && current != 3);
  if (set) {
    int src = admSetNodeConvState(node, convState);
    // A conflict at commit has its own message, but neither failure ends the import: the node is
    // registered by now and is still counted.
    if (src == ADM_NODE_COMMIT_CONFLICT) {
      outMsgf(2187, node);
      AddError(r);
    } else if (src != 0) {
      OUT_DIAG("Error updating the conversion state for node %s.~", node);
      AddError(r);
    }
  }
  Count(r, rec, &r->nodes);
  return 0;
}

int XiProcessAdminDefRec(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info) {
  int rc = ActivateFirst(endpoint, r, info);
  if (rc != 0) return rc;
  char admin[kNameMax + 1], contact[XI_TEXT_WORK_SIZE], password[kNameMax + 1];
  Text(r, rec, 4, admin, sizeof(admin));
  if (!Selected(r->adminPatterns, admin)) return 0;
  if (!NameOk(admin, kNameMax)) return Refuse(r, "REGISTER ADMIN", "the administrator name is not valid");
  struct Wipe {
    char* p;
    size_t n;
    ~Wipe() { pkWipe(p, n); }
  } wipe{password, sizeof(password)};
  // The guard above is already in place, so the returns from here on need no wiping of their own,
  // unlike in XiProcessNodeDefRec.
  rc = TakePassword(r, rec, 8, admin, password, sizeof(password));
  if (rc < 0) return rc;
  if (rc != 0) {
    // AuthRecord consults this list: without the entry, the authority records that follow would
    // grant classes to an administrator of the same name whom this import did not bring in.
    xiListAdd(info, XI_LIST_ADMINS_NOT_IMPORTED, admin);
    return Refuse(r, "REGISTER ADMIN", "the password is not valid");
  }
  Text(r, rec, 12, contact, sizeof(contact));
  int lockState = static_cast<int>(GetTwo(rec + 16));
  Cmd params;
  params.Quoted("CONTACT", contact);
  if (r->version >= 5 && GetFour(rec + 18) != 0)
    params.Add(" PASSEXP=%u", GetFour(rec + 18) == 0xFFFFFFFFu ? 0u : GetFour(rec + 18));
  outMsgf(638, r->processName, admin);
  if (r->preview) {
    // Calls QueryExists directly instead of Previewed because a skipped administrator must also be
    // noted in the list.
    if (!r->replaceDefs) {
      Cmd q;
      q.Add("QUERY ADMIN %s", admin);
      bool skip = false;
      rc = QueryExists(endpoint, r, q, &skip);
      if (rc != 0) return rc;
      if (skip) {
        xiListAdd(info, XI_LIST_ADMINS_NOT_IMPORTED, admin);
        return 0;
      }
    }
    Count(r, rec, &r->admins);
    return 0;
  }
  Cmd def, upd, defShown, updShown;
  def.Add("REGISTER ADMIN %s %s%s", admin, password, params.text);
  upd.Add("UPDATE ADMIN %s %s%s", admin, password, params.text);
  defShown.Add("REGISTER ADMIN %s XXXX%s", admin, params.text);
  updShown.Add("UPDATE ADMIN %s XXXX%s", admin, params.text);
  if (params.tooLong || def.tooLong || upd.tooLong) {
    xiListAdd(info, XI_LIST_ADMINS_NOT_IMPORTED, admin);
    return Refuse(r, "REGISTER ADMIN", "the command is too long");
  }
  int outcome = 0;
  rc = IssueDefUpdCmds(endpoint, def.text, upd.text, defShown.text, updShown.text, r, &outcome);
  if (rc != 0) return rc;
  if (outcome == XI_DEF_SYNTAX || outcome == XI_DEF_LEFT) {
    // Also reached when the administrator exists and definitions are not replaced, so an existing
    // administrator's authorities are left alone too.
    xiListAdd(info, XI_LIST_ADMINS_NOT_IMPORTED, admin);
    return 0;
  }
  if (lockState == 1) {
    Cmd l;
    l.Add("LOCK ADMIN %s", admin);
    rc = IssueLockCmd(endpoint, l.text, r);
    if (rc != 0) return rc;
  } else if (lockState != 0) {
    outMsgf(765, r->processName, admin);
    AddError(r);
  }
  Count(r, rec, &r->admins);
  return 0;
}

// ---------------------------------------------------------------------------
// Authorities
// ---------------------------------------------------------------------------

namespace {

int AuthRecord(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info, int type) {
  char admin[kNameMax + 1], scope[kNameMax + 1] = "";
  Text(r, rec, 4, admin, sizeof(admin));
  if (!Selected(r->adminPatterns, admin)) return 0;
  // Depends on the administrator records being processed before their authority records, since
  // XiProcessAdminDefRec fills this list.
  if (xiListHas(info, XI_LIST_ADMINS_NOT_IMPORTED, admin)) return 0;
  bool scoped = type == XI_PolicyAuthRec || type == XI_StorageAuthRec || type == XI_ClientAccessAuthRec ||
                type == XI_ClientOwnerAuthRec;
  if (scoped) Text(r, rec, 8, scope, sizeof(scope));
  bool nodeScope = type == XI_ClientAccessAuthRec || type == XI_ClientOwnerAuthRec;
  if (!NameOk(admin, kNameMax)) return Refuse(r, "GRANT AUTHORITY", "the administrator name is not valid");
  // For policy and storage an empty scope has a meaning, the unrestricted class, so it is allowed
  // there. The node commands have no such form and need a node name.
  if (nodeScope && scope[0] == '\0') return Refuse(r, "GRANT AUTHORITY", "the record names no node");
  if (!OptionalNameOk(scope, nodeScope ? kNameMax : kPolicyMax))
    return Refuse(r, "GRANT AUTHORITY", "a name is not valid");
  if (nodeScope) {
    int32_t id = 0;
    // Authority over a node that is not registered here is passed over without a message or an
    // error.
    if (admGetNodeId(scope, &id) == ADM_NODE_NOT_REGISTERED) return 0;
  }
  if (r->preview) {
    Count(r, rec, nullptr);
    return 0;
  }
  Cmd c;
  // The length needs no check: the longest form carries two names of at most 64 characters and a
  // short fixed text.
  switch (type) {
    case XI_SysAuthRec: c.Add("GRANT AUTHORITY %s CLASSES=SYSTEM", admin); break;
    case XI_PolicyAuthRec:
      if (scope[0] != '\0') c.Add("GRANT AUTHORITY %s CLASSES=POLICY DOMAINS=%s", admin, scope);
      else c.Add("GRANT AUTHORITY %s CLASSES=POLICY", admin);
      break;
    case XI_StorageAuthRec:
      if (scope[0] != '\0') c.Add("GRANT AUTHORITY %s STGPOOLS=%s", admin, scope);
      else c.Add("GRANT AUTHORITY %s CLASSES=STORAGE", admin);
      break;
    case XI_OperAuthRec: c.Add("GRANT AUTHORITY %s CLASSES=OPERATOR", admin); break;
    case XI_AnalystAuthRec: c.Add("GRANT AUTHORITY %s CLASSES=ANALYST", admin); break;
    case XI_ClientAccessAuthRec:
      c.Add("GRANT AUTHORITY %s  CLASSES=NODE AUTHORITY=ACCESS NODE=%s", admin, scope);
      break;
    default: c.Add("GRANT AUTHORITY %s CLASSES=NODE AUTHORITY=OWNER NODE=%s", admin, scope); break;
  }
  int rc = IssueGrantCmd(endpoint, c.text, r);
  if (rc != 0) return rc;
  Count(r, rec, nullptr);
  return 0;
}

}  // namespace

int XiProcessAdminSystemAuthRec(void* e, XiParms* r, unsigned char* rec, XiImportInfoRec* i) {
  return AuthRecord(e, r, rec, i, XI_SysAuthRec);
}
int XiProcessAdminPolicyAuthRec(void* e, XiParms* r, unsigned char* rec, XiImportInfoRec* i) {
  return AuthRecord(e, r, rec, i, XI_PolicyAuthRec);
}
int XiProcessAdminStorageAuthRec(void* e, XiParms* r, unsigned char* rec, XiImportInfoRec* i) {
  return AuthRecord(e, r, rec, i, XI_StorageAuthRec);
}
int XiProcessAdminOperatorAuthRec(void* e, XiParms* r, unsigned char* rec, XiImportInfoRec* i) {
  return AuthRecord(e, r, rec, i, XI_OperAuthRec);
}
int XiProcessAdminAnalystAuthRec(void* e, XiParms* r, unsigned char* rec, XiImportInfoRec* i) {
  return AuthRecord(e, r, rec, i, XI_AnalystAuthRec);
}
int XiProcessAdminNodeAuthRec(void* e, XiParms* r, unsigned char* rec, XiImportInfoRec* i, int recordType) {
  // Any record type other than the owner's is handled as access authority.
  return AuthRecord(e, r, rec, i, recordType == XI_ClientOwnerAuthRec ? XI_ClientOwnerAuthRec : XI_ClientAccessAuthRec);
}

// ---------------------------------------------------------------------------
// Policy
// ---------------------------------------------------------------------------

int XiProcessDomainDefRec(void* endpoint, XiParms* r, unsigned char* rec) {
  char domain[kPolicyMax + 1], description[XI_TEXT_WORK_SIZE];
  Text(r, rec, 4, domain, sizeof(domain));
  if (!Selected(r->domainPatterns, domain)) return 0;
  if (!NameOk(domain, kPolicyMax)) return Refuse(r, "DEFINE DOMAIN", "the domain name is not valid");
  Text(r, rec, 8, description, sizeof(description));
  Cmd params;
  params.Quoted("DESCRIPTION", description);
  params.Add(" BACKRETENTION=%u ARCHRETENTION=%u", GetTwo(rec + 12), GetTwo(rec + 14));
  outMsgf(639, r->processName, domain);
  // A failed command ends the import here (endOnFailure is true).
  return DefineNamed(endpoint, r, rec, {"QUERY DOMAIN", "DOMAIN", true}, domain, params, &r->domains);
}

int XiProcessPolicyDefRec(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info) {
  char domain[kPolicyMax + 1], set[kPolicyMax + 1], description[XI_TEXT_WORK_SIZE];
  Text(r, rec, 4, domain, sizeof(domain));
  if (!Selected(r->domainPatterns, domain)) return 0;
  Text(r, rec, 8, set, sizeof(set));
  Text(r, rec, 12, description, sizeof(description));
  if (!NameOk(domain, kPolicyMax) || !NameOk(set, kPolicyMax))
    return Refuse(r, "DEFINE POLICYSET", "a name is not valid");
  bool active = rec[16] == 1;
  // The record's own set name still goes into the messages and the preview query; the commands
  // that change something use the temporary set when this one was active.
  const char* used = active ? kActiveSet : set;
  Cmd params;
  params.Quoted("DESCRIPTION", description);
  outMsgf(640, r->processName, set, domain);
  int rc = 0;
  if (r->preview) {
    Cmd q;
    q.Add("QUERY POLICYSET %s %s", domain, set);
    bool skip = false;
    rc = Previewed(endpoint, r, q, &skip);
    if (rc != 0 || skip) return rc;
    Count(r, rec, &r->policySets);
    return 0;
  }
  if (active) {
    Cmd q;
    q.Add("QUERY POLICYSET %s %s", domain, kActiveSet);
    int answer = 0;
    rc = IssueQueryCmd(endpoint, q.text, r, &answer);
    if (rc != 0) return rc;
    // Removes a temporary set that is already there, so that the DEFINE starts from an empty set
    // and does not mix the new classes with earlier ones.
    if (answer == XI_QRY_EXISTS) {
      rc = XiDeleteTempPolicySet(endpoint, r, domain);
      if (rc != 0) return rc;
    }
  }
  Cmd def, upd;
  def.Add("DEFINE POLICYSET %s %s%s", domain, used, params.text);
  upd.Add("UPDATE POLICYSET %s %s%s", domain, used, params.text);
  if (params.tooLong || def.tooLong) return Refuse(r, "DEFINE POLICYSET", "the command is too long");
  int outcome = 0;
  rc = IssueDefUpdCmds(endpoint, def.text, upd.text, nullptr, nullptr, r, &outcome);
  if (rc != 0) return rc;
  if (outcome == XI_DEF_SYNTAX || outcome == XI_DEF_LEFT) return 0;
  if (active) {
    // Must be noted before the query below may return early: XiActivatePolicySets works from this
    // list and is also what deletes the temporary set when it is not activated.
    xiListAdd(info, XI_LIST_TEMP_ACTIVE, domain);
    if (!r->replaceDefs) {
      bool has = false;
      rc = DomainHasActive(endpoint, r, domain, &has);
      // The domain keeps its own active set when definitions are not replaced, so this one will be
      // dropped later and is not counted.
      if (rc != 0 || has) return rc;
    }
  }
  Count(r, rec, &r->policySets);
  return 0;
}

namespace {

int ClassRecord(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info, bool sm) {
  char domain[kPolicyMax + 1], set[kPolicyMax + 1], mc[kPolicyMax + 1], description[XI_TEXT_WORK_SIZE],
      pool[kPolicyMax + 1] = "";
  Text(r, rec, 4, domain, sizeof(domain));
  if (!Selected(r->domainPatterns, domain)) return 0;
  Text(r, rec, 8, set, sizeof(set));
  Text(r, rec, 13, mc, sizeof(mc));
  Text(r, rec, 17, description, sizeof(description));
  if (sm) Text(r, rec, 28, pool, sizeof(pool));
  if (!NameOk(domain, kPolicyMax) || !NameOk(set, kPolicyMax) || !NameOk(mc, kPolicyMax) ||
      !OptionalNameOk(pool, kPolicyMax))
    return Refuse(r, "DEFINE MGMTCLASS", "a name is not valid");
  bool active = rec[12] == 1;
  bool isDefault = rec[21] == 1;
  const char* used = active ? kActiveSet : set;
  int rc = 0;

  // Reserved names get a new one that this set does not hold yet.
  char name[kPolicyMax + 1];
  std::snprintf(name, sizeof(name), "%s", mc);
  bool renamed = false;
  // Works for both spellings by replacing trailing characters with a counter, so the length stays
  // the same: DEFAULT becomes DEFAUL1, then DEFAUL2 and so on, then DEFAU10 after DEFAUL9.
  // GRACE_PERIOD becomes GRACE_PERIO1.
  if (std::strcmp(mc, "DEFAULT") == 0 || std::strcmp(mc, "GRACE_PERIOD") == 0) {
    for (int counter = 1;; counter++) {
      char digits[16];
      int n = std::snprintf(digits, sizeof(digits), "%d", counter);
      size_t keep = std::strlen(name);
      // Drops as many characters as the counter has digits, starting from the name tried last.
      // From DEFAUL9 with counter 10, 7 - 2 keeps 5 characters, DEFAU, and gives DEFAU10. At least
      // one character remains, so the name never consists of digits alone.
      keep = keep > static_cast<size_t>(n) ? keep - static_cast<size_t>(n) : 1;
      name[keep] = '\0';
      char next[kPolicyMax + 16];
      std::snprintf(next, sizeof(next), "%s%d", name, counter);
      std::snprintf(name, sizeof(name), "%.30s", next);
      Cmd q;
      q.Add("QUERY MGMTCLAS %s %s %s", domain, set, name);
      int answer = 0;
      rc = IssueQueryCmd(endpoint, q.text, r, &answer);
      if (rc != 0) return rc;
      if (answer == XI_QRY_NOTFOUND) break;
      // A syntax error or unclear answer would repeat for every further name, so the record is
      // given up. The query has already counted the error.
      if (answer != XI_QRY_EXISTS) return 0;
      if (counter >= 100000) return Refuse(r, "DEFINE MGMTCLASS", "no free class name");
    }
    renamed = true;
  }

  uint32_t technique = sm ? GetTwo(rec + 22) : 0, migReq = sm ? GetTwo(rec + 26) : 0;
  const char* techName = technique == 34 ? "AUTOMATIC" : technique == 35 ? "SELECTIVE" : technique == 36 ? "NONE" : nullptr;
  const char* migName = OneOf(static_cast<int>(migReq), {"NO", "YES"});
  Cmd params;
  params.Quoted("DESCRIPTION", description);
  if (sm) {
    if (techName != nullptr) params.Add(" SPACEMGTECHNIQUE=%s", techName);
    params.Add(" AUTOMIGNONUSE=%u", GetTwo(rec + 24));
    if (migName != nullptr) params.Add(" MIGREQUIRESBKUP=%s", migName);
    if (pool[0] != '\0') params.Add(" MIGDESTINATION=%s", pool);
  }
  if (!renamed) {
    outMsgf(641, r->processName, name, domain, set);
  } else {
    // Recorded before the preview branch and before the DEFINE, because the copy group records
    // name the class by its old name and XiProcessCopyGroupDefRec looks up the new one here.
    if (XiAddNewMcName(info, domain, set, mc, name) != 0) return XI_IMPORT_NO_MEMORY;
    outMsgf(885, r->processName, mc, domain, set, name);
  }
  auto invalid = [&](int techMsg, int migMsg) {
    if (!sm) return;
    if (techName == nullptr) { outMsgf(techMsg, r->processName, name, domain, set); AddError(r); }
    if (migName == nullptr) { outMsgf(migMsg, r->processName, name, domain, set); AddError(r); }
  };
  if (r->preview) {
    Cmd q;
    q.Add("QUERY MGMTCLAS %s %s %s", domain, set, name);
    bool skip = false;
    rc = Previewed(endpoint, r, q, &skip);
    if (rc != 0 || skip) return rc;
    invalid(582, 585);
    Count(r, rec, &r->mgmtClasses);
    return 0;
  }
  Cmd def, upd;
  def.Add("DEFINE MGMTCLASS %s %s %s%s", domain, used, name, params.text);
  upd.Add("UPDATE MGMTCLASS %s %s %s%s", domain, used, name, params.text);
  if (params.tooLong || def.tooLong) return Refuse(r, "DEFINE MGMTCLASS", "the command is too long");
  int outcome = 0;
  rc = IssueDefUpdCmds(endpoint, def.text, upd.text, nullptr, nullptr, r, &outcome);
  if (rc != 0) return rc;
  if (outcome == XI_DEF_SYNTAX || outcome == XI_DEF_LEFT) return 0;
  // The last branch means UPDATE, as the two outcomes without effect have returned above.
  if (outcome == XI_DEF_DEFINED) invalid(583, 586);
  else invalid(584, 587);
  if (isDefault) {
    Cmd c;
    // Has to follow the DEFINE, since the class must exist in the set before it can be the
    // default. Any answer but RC_OK leaves the record uncounted.
    c.Add("ASSIGN DEFMGMTCLASS %s %s %s", domain, used, name);
    Reply a;
    rc = Direct(endpoint, r, c, &a);
    if (rc != 0 || a.unsupported) return rc;
    if (!GoesOn(&a, r, c, {RC_OK}, {}, &rc)) return rc;
  }
  if (active && !r->replaceDefs) {
    bool has = false;
    rc = DomainHasActive(endpoint, r, domain, &has);
    if (rc != 0 || has) return rc;
  }
  Count(r, rec, &r->mgmtClasses);
  return 0;
}

}  // namespace

int XiProcessMgmtClassDefRec(void* e, XiParms* r, unsigned char* rec, XiImportInfoRec* i) {
  return ClassRecord(e, r, rec, i, false);
}
int XiProcessMgmtClassSMDefRec(void* e, XiParms* r, unsigned char* rec, XiImportInfoRec* i) {
  return ClassRecord(e, r, rec, i, true);
}

int XiProcessCopyGroupDefRec(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info) {
  char domain[kPolicyMax + 1], set[kPolicyMax + 1], mcOld[kPolicyMax + 1], mc[kPolicyMax + 1],
      group[kPolicyMax + 1], pool[kPolicyMax + 1];
  Text(r, rec, 4, domain, sizeof(domain));
  if (!Selected(r->domainPatterns, domain)) return 0;
  Text(r, rec, 8, set, sizeof(set));
  Text(r, rec, 13, mcOld, sizeof(mcOld));
  Text(r, rec, 17, group, sizeof(group));
  Text(r, rec, 39, pool, sizeof(pool));
  // Translates a class name that ClassRecord replaced, so the copy group reaches the renamed
  // class. The checks and commands below use the resulting name.
  XiResolveNewMcName(info, domain, set, mcOld, mc, sizeof(mc));
  if (!NameOk(domain, kPolicyMax) || !NameOk(set, kPolicyMax) || !NameOk(mc, kPolicyMax) ||
      !NameOk(group, kPolicyMax) || !OptionalNameOk(pool, kPolicyMax))
    return Refuse(r, "DEFINE COPYGROUP", "a name is not valid");
  bool active = rec[12] == 1;
  const char* used = active ? kActiveSet : set;
  uint32_t copyType = GetTwo(rec + 21);
  int verExists = XiGetSigned16(rec + 29);
  bool backup = copyType == 0;
  // Types 0 and 1 are backup and archive. With another code the field at 29 decides: a value other
  // than 0 suggests version limits, so the group is taken as backup with an error; with 0 the
  // record is skipped.
  if (copyType > 1) {
    if (verExists != 0) {
      outMsgf(740, r->processName, group, domain, set, mc);
      AddError(r);
      backup = true;
    } else {
      outMsgf(742, r->processName, group, domain, set, mc);
      AddError(r);
      return 0;
    }
  }
  // These fields are signed because a reserved value stands for NOLIMIT and must be sent as that
  // word, not as a number.
  auto signedValue = [&](Cmd& c, const char* keyword, uint32_t at) {
    int v = XiGetSigned16(rec + at);
    if (v == XI_NOLIMIT) c.Add(" %s=NOLIMIT", keyword);
    else c.Add(" %s=%d", keyword, v);
  };
  uint32_t mode = GetTwo(rec + 25), serial = GetTwo(rec + 27);
  const char* modeName = mode == 2 ? "MODIFIED" : mode == 3 ? "ABSOLUTE" : nullptr;
  const char* serialName = serial == 4   ? "STATIC"
                           : serial == 5 ? "SHRSTATIC"
                           : serial == 6 ? "SHRDYNAMIC"
                           : serial == 7 ? "DYNAMIC"
                                         : nullptr;
  Cmd typeParam, params;
  typeParam.Add(" TYPE=%s", backup ? "BACKUP" : "ARCHIVE");
  int frequency = XiGetSigned16(rec + 23);
  if (frequency == XI_FREQUENCY_CMD) params.Add(" FREQUENCY=CMD");
  else params.Add(" FREQUENCY=%d", frequency);
  if (modeName != nullptr) params.Add(" MODE=%s", modeName);
  if (serialName != nullptr) params.Add(" SERIALIZATION=%s", serialName);
  if (backup || verExists != 0) {
    signedValue(params, "VEREXISTS", 29);
    signedValue(params, "VERDELETED", 31);
    signedValue(params, "RETEXTRA", 33);
    signedValue(params, "RETONLY", 35);
  }
  if (!backup) signedValue(params, "RETVER", 37);
  if (pool[0] != '\0') params.Add(" DESTINATION=%s", pool);
  outMsgf(backup ? 642 : 643, r->processName, domain, set, mc);
  // Messages come in pairs, archive first and backup one higher. In a preview, a bad mode gives
  // 743 for an archive group and 744 for a backup group; a bad serialization gives 745 or 746.
  auto invalid = [&](int modeArch, int serialArch) {
    if (modeName == nullptr) { outMsgf(backup ? modeArch + 1 : modeArch, r->processName, group, domain, set, mc); AddError(r); }
    if (serialName == nullptr) { outMsgf(backup ? serialArch + 1 : serialArch, r->processName, group, domain, set, mc); AddError(r); }
  };
  int rc = 0;
  if (r->preview) {
    Cmd q;
    q.Add("QUERY COPYGROUP %s %s %s %s%s", domain, set, mc, group, typeParam.text);
    bool skip = false;
    rc = Previewed(endpoint, r, q, &skip);
    if (rc != 0 || skip) return rc;
    invalid(743, 745);
    Count(r, rec, &r->copyGroups);
    return 0;
  }
  Cmd def, upd;
  def.Add("DEFINE COPYGROUP %s %s %s %s%s%s", domain, used, mc, group, typeParam.text, params.text);
  upd.Add("UPDATE COPYGROUP %s %s %s %s%s%s", domain, used, mc, group, typeParam.text, params.text);
  if (params.tooLong || def.tooLong) return Refuse(r, "DEFINE COPYGROUP", "the command is too long");
  int outcome = 0;
  rc = IssueDefUpdCmds(endpoint, def.text, upd.text, nullptr, nullptr, r, &outcome);
  if (rc != 0) return rc;
  if (outcome == XI_DEF_SYNTAX || outcome == XI_DEF_LEFT) return 0;
  if (outcome == XI_DEF_DEFINED) invalid(747, 749);
  else invalid(751, 753);
  if (active && !r->replaceDefs) {
    bool has = false;
    rc = DomainHasActive(endpoint, r, domain, &has);
    if (rc != 0 || has) return rc;
  }
  Count(r, rec, &r->copyGroups);
  return 0;
}

// ---------------------------------------------------------------------------
// Schedules and associations
// ---------------------------------------------------------------------------

int XiProcessScheduleDefRec(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info) {
  int rc = ActivateFirst(endpoint, r, info);
  if (rc != 0) return rc;
  char domain[kPolicyMax + 1], sched[kPolicyMax + 1], description[XI_TEXT_WORK_SIZE], options[XI_TEXT_WORK_SIZE],
      objects[XI_TEXT_WORK_SIZE];
  Text(r, rec, 4, domain, sizeof(domain));
  if (!Selected(r->domainPatterns, domain)) return 0;
  Text(r, rec, 8, sched, sizeof(sched));
  Text(r, rec, 12, description, sizeof(description));
  Text(r, rec, 56, options, sizeof(options));
  Text(r, rec, 60, objects, sizeof(objects));
  if (!NameOk(domain, kPolicyMax) || !NameOk(sched, kPolicyMax))
    return Refuse(r, "DEFINE SCHEDULE", "a name is not valid");
  // Room for two names of 30 characters, the comma and the terminator, 62 bytes. The list entries
  // use this form, and XiProcessScheduleAssocDefRec has to build the same text to find them.
  char pair[2 * kPolicyMax + 2];
  std::snprintf(pair, sizeof(pair), "%s,%s", domain, sched);
  const char* action = ActionName(GetFour(rec + 52));
  Cmd params;
  params.Quoted("DESCRIPTION", description);
  if (action != nullptr) params.Add(" ACTION=%s", action);
  params.Quoted("OPTIONS", options);
  params.Quoted("OBJECTS", objects);
  params.Add(" PRIORITY=%u", GetTwo(rec + 16));
  // Offsets of start date, day of week, expiration and duration. They follow one another: the date
  // at 18 takes 7 bytes, the day at 25 takes 4, the expiration at 29 takes 7, and the duration
  // begins at 36.
  SchedFields f = AddSchedTimes(params, rec, 18, 25, 29, 36);
  outMsgf(645, r->processName, sched, domain);
  // Three messages in a row from `first`: action, units, day. The preview uses 755 to 757, a
  // DEFINE 758 to 760, an UPDATE 761 to 763.
  auto invalid = [&](int first) {
    if (action == nullptr) { outMsgf(first, r->processName, sched, domain); AddError(r); }
    if (!f.unitsValid) { outMsgf(first + 1, r->processName, sched, domain); AddError(r); }
    if (!f.dayValid) { outMsgf(first + 2, r->processName, sched, domain); AddError(r); }
  };
  if (r->preview) {
    if (!r->replaceDefs) {
      Cmd q;
      q.Add("QUERY SCHEDULE %s %s", domain, sched);
      bool skip = false;
      rc = QueryExists(endpoint, r, q, &skip);
      if (rc != 0) return rc;
      if (skip) {
        // Noting the pair makes the association records of this schedule pass silently, so the
        // nodes of the stream are not attached to a schedule that was already there.
        xiListAdd(info, XI_LIST_SCHEDS_NOT_IMPORTED, pair);
        return 0;
      }
    }
    invalid(755);
    Count(r, rec, &r->schedules);
    return 0;
  }
  Cmd def, upd;
  def.Add("DEFINE SCHEDULE %s %s%s", domain, sched, params.text);
  upd.Add("UPDATE SCHEDULE %s %s%s", domain, sched, params.text);
  if (params.tooLong || def.tooLong) {
    xiListAdd(info, XI_LIST_SCHEDS_NOT_IMPORTED, pair);
    return Refuse(r, "DEFINE SCHEDULE", "the command is too long");
  }
  int outcome = 0;
  rc = IssueDefUpdCmds(endpoint, def.text, upd.text, nullptr, nullptr, r, &outcome);
  if (rc != 0) return rc;
  if (outcome == XI_DEF_SYNTAX || outcome == XI_DEF_LEFT) {
    xiListAdd(info, XI_LIST_SCHEDS_NOT_IMPORTED, pair);
    return 0;
  }
  invalid(outcome == XI_DEF_DEFINED ? 758 : 761);
  Count(r, rec, &r->schedules);
  return 0;
}

int XiProcessAdminScheduleDefRec(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info) {
  int rc = ActivateFirst(endpoint, r, info);
  if (rc != 0) return rc;
  char sched[kPolicyMax + 1], description[XI_TEXT_WORK_SIZE], command[XI_TEXT_WORK_SIZE];
  Text(r, rec, 4, sched, sizeof(sched));
  Text(r, rec, 10, description, sizeof(description));
  Text(r, rec, 50, command, sizeof(command));
  if (!NameOk(sched, kPolicyMax)) return Refuse(r, "DEFINE SCHEDULE", "the schedule name is not valid");
  Cmd params;
  // The name is part of params here, with a leading blank, because an administrative schedule has
  // no domain before it.
  params.Add(" %s", sched);
  params.Quoted("DESCRIPTION", description);
  params.Add(" ACTIVE=%s", GetTwo(rec + 8) != 0 ? "YES" : "NO");
  params.Quoted("CMD", command);
  params.Add(" PRIORITY=%u", GetTwo(rec + 14));
  // Same layout as the client schedule but two bytes earlier; the command text's pair follows the
  // four values at 50.
  SchedFields f = AddSchedTimes(params, rec, 16, 23, 27, 34);
  outMsgf(573, r->processName, sched);
  auto invalid = [&](int first) {
    if (!f.unitsValid) { outMsgf(first, r->processName, sched); AddError(r); }
    if (!f.dayValid) { outMsgf(first + 1, r->processName, sched); AddError(r); }
  };
  if (r->preview) {
    Cmd q;
    q.Add("QUERY SCHEDULE %s TYPE=ADMIN", sched);
    bool skip = false;
    rc = Previewed(endpoint, r, q, &skip);
    if (rc != 0 || skip) return rc;
    invalid(574);
    Count(r, rec, &r->schedules);
    return 0;
  }
  Cmd def, upd;
  def.Add("DEFINE SCHEDULE %s TYPE=ADMIN", params.text);
  upd.Add("UPDATE SCHEDULE %s TYPE=ADMIN", params.text);
  if (params.tooLong || def.tooLong) return Refuse(r, "DEFINE SCHEDULE", "the command is too long");
  int outcome = 0;
  rc = IssueDefUpdCmds(endpoint, def.text, upd.text, nullptr, nullptr, r, &outcome);
  if (rc != 0) return rc;
  if (outcome == XI_DEF_SYNTAX || outcome == XI_DEF_LEFT) return 0;
  invalid(outcome == XI_DEF_DEFINED ? 576 : 578);
  Count(r, rec, &r->schedules);
  return 0;
}

int XiProcessScheduleAssocDefRec(void* endpoint, XiParms* r, unsigned char* rec, XiImportInfoRec* info) {
  char domain[kPolicyMax + 1], sched[kPolicyMax + 1], nodes[XI_TEXT_WORK_SIZE];
  Text(r, rec, 4, domain, sizeof(domain));
  if (!Selected(r->domainPatterns, domain)) return 0;
  Text(r, rec, 8, sched, sizeof(sched));
  Text(r, rec, 12, nodes, sizeof(nodes));
  char pair[2 * kPolicyMax + 2];
  std::snprintf(pair, sizeof(pair), "%s,%s", domain, sched);
  // Relies on the schedule records coming first. A schedule that was skipped or refused for length
  // has its entry by now.
  if (xiListHas(info, XI_LIST_SCHEDS_NOT_IMPORTED, pair)) return 0;
  if (!NameOk(domain, kPolicyMax) || !NameOk(sched, kPolicyMax) || !NameListOk(nodes))
    return Refuse(r, "DEFINE ASSOCIATION", "a name is not valid");
  if (r->preview) {
    Count(r, rec, nullptr);
    return 0;
  }
  Cmd c;
  c.Add("DEFINE ASSOCIATION %s %s %s", domain, sched, nodes);
  if (c.tooLong) return Refuse(r, "DEFINE ASSOCIATION", "the command is too long");
  Reply a;
  int rc = Direct(endpoint, r, c, &a);
  if (rc != 0 || a.unsupported) return rc;
  // An association that exists is as good as a new one. RC_NOTFOUND is accepted too, but its
  // messages are shown so that the operator sees what the server did not find. Other codes leave
  // the record uncounted.
  if (!GoesOn(&a, r, c, {RC_OK, RC_EXISTS}, {RC_NOTFOUND}, &rc)) return rc;
  Count(r, rec, nullptr);
  return 0;
}

// ---------------------------------------------------------------------------
// Client option sets
// ---------------------------------------------------------------------------

int XiProcessClientOptSetDefRec(void* endpoint, XiParms* r, unsigned char* rec) {
  char set[kNameMax + 1], description[XI_TEXT_WORK_SIZE];
  Text(r, rec, 4, set, sizeof(set));
  Text(r, rec, 8, description, sizeof(description));
  if (!NameOk(set, kNameMax)) return Refuse(r, "DEFINE CLOPTSET", "the option set name is not valid");
  Cmd params;
  params.Quoted("DESCRIPTION", description);
  // A failed command does not end the import here.
  return DefineNamed(endpoint, r, rec, {"QRY CLOPTSET", "CLOPTSET", false}, set, params, &r->optionSets);
}

int XiProcessClientOptionsDefRec(void* endpoint, XiParms* r, unsigned char* rec) {
  char set[kNameMax + 1], option[kNameMax + 1], value[XI_TEXT_WORK_SIZE], force[kNameMax + 1];
  Text(r, rec, 4, set, sizeof(set));
  Text(r, rec, 8, option, sizeof(option));
  Text(r, rec, 12, value, sizeof(value));
  Text(r, rec, 16, force, sizeof(force));
  if (!NameOk(set, kNameMax) || !NameOk(option, kNameMax) || !OptionalNameOk(force, kNameMax))
    return Refuse(r, "DEFINE CLIENTOPT", "a name is not valid");
  Cmd text;
  // The value has no keyword in this command, so Cmd::Quoted does not fit and the quoting is
  // repeated here.
  text.Add("%s %s", set, option);
  text.Add(" \"");
  for (const char* p = value; *p != '\0' && !text.tooLong; ++p) text.Add(*p == '"' ? "\"\"" : "%c", *p);
  text.Add("\"");
  text.Add(" FORCE=%s SEQNUMBER=%u", force[0] != '\0' ? force : "NO", GetFour(rec + 20));
  if (r->preview) {
    Count(r, rec, nullptr);
    return 0;
  }
  Cmd def, upd;
  def.Add("DEFINE CLIENTOPT %s", text.text);
  upd.Add("UPDATE CLIENTOPT %s", text.text);
  if (text.tooLong || def.tooLong) return Refuse(r, "DEFINE CLIENTOPT", "the command is too long");
  int outcome = 0;
  // The result is not used: failures have been reported and counted inside, and a client option
  // does not end the import. The outcome decides whether the record's bytes are counted.
  IssueDefUpdCmds(endpoint, def.text, upd.text, nullptr, nullptr, r, &outcome);
  if (outcome == XI_DEF_DEFINED || outcome == XI_DEF_UPDATED) Count(r, rec, nullptr);
  return 0;
}

// ---------------------------------------------------------------------------
// Active policy sets
// ---------------------------------------------------------------------------

int XiActivatePolicySets(void* endpoint, XiParms* r, XiImportInfoRec* info) {
  // The count is taken once; the list stays unchanged during the loop and is cleared after it. On
  // an early return it is therefore still filled, and a later call begins again with the first
  // domain.
  int count = xiTempActiveCount(info);
  for (int i = 0; i < count; i++) {
    const char* domain = xiTempActiveDomain(info, i);
    bool activate = true;
    if (!r->replaceDefs) {
      bool has = false;
      int rc = DomainHasActive(endpoint, r, domain, &has);
      if (rc != 0) return rc;
      // Without replaceDefs, an active set of the domain stays in force. The temporary set is then
      // deleted below without having been activated.
      activate = !has;
    }
    if (activate) {
      Cmd c;
      c.Add("ACTIVATE POLICYSET %s %s", domain, kActiveSet);
      Reply a;
      int rc = Direct(endpoint, r, c, &a);
      if (rc != 0) return rc;
      // A command this server does not carry out was reported by Direct;
      // the temporary set is deleted all the same. One refused for its
      // syntax leaves it.
      if (!a.unsupported && !GoesOn(&a, r, c, {}, {RC_OK}, &rc)) {
        if (rc != 0) return rc;
        continue;
      }
    }
    // Comes after the activation, which needs the temporary set as its source.
    int rc = XiDeleteTempPolicySet(endpoint, r, domain);
    if (rc != 0) return rc;
  }
  xiTempActiveClear(info);
  return 0;
}

int XiDeleteTempPolicySet(void* endpoint, XiParms* r, const char* domain) {
  Cmd c;
  c.Add("DELETE POLICYSET %s %s", domain, kActiveSet);
  Reply a;
  int rc = Direct(endpoint, r, c, &a);
  if (rc != 0 || a.unsupported) return rc;
  // A set that is not there counts as deleted, so the call can be repeated. After a syntax error
  // rc is 0 and the callers go on.
  GoesOn(&a, r, c, {RC_OK, RC_NOTFOUND}, {}, &rc);
  return rc;
}
