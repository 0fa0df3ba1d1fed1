// The display of a recovery plan file's text: pieces split into lines at
// the plan file's line end, lines kept across pieces, the requested stanzas
// chosen by their begin and end lines, "~" escaped. See server/README.md
// ("Plan files on another server").
#include <strings.h>

#include <cstdio>
#include <cstring>

#include "kernel/out.h"
#include "kernel/tr.h"
#include "server/sv_int.h"
#include "server/sv_planfile.h"
#include "verb/vb.h"

namespace {

constexpr int kLineMax = 1998;  // with the closing "~" and the terminator: 2000 bytes
constexpr int kMostTildes = 100;
constexpr char kSeparator[] = "*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*";
static_assert(sizeof kSeparator - 1 == 73, "the separator line has 73 characters");

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The line holds `word` followed, after any white space, by the stanza name.
bool HoldsWordAndName(const char* line, int length, const char* word, const char* name) {
  // The search restarts at every position, so the word may stand anywhere in the line, and a hit
  // followed by another name only moves the search on. The callers' words, "begin " and "end ",
  // carry their own blank, so at least one space must separate word and name; further spaces and
  // tabs are skipped.
  int w = static_cast<int>(std::strlen(word));
  for (int i = 0; i + w <= length; ++i) {
    if (std::memcmp(line + i, word, static_cast<size_t>(w)) != 0) continue;
    int at = i + w;
    while (at < length && IsBlank(line[at])) ++at;
    if (IsFoundStanzaName(line + at, length - at, name)) return true;
  }
  return false;
}

// Raises allShown once no requested stanza is left open or unseen. Without a stanza list the flag
// stays 0, because the whole text is wanted.
void IsDoneStanzaQry(PlanFileQuery* q) {
  if (q->stanzas == nullptr) return;
  for (PlanFileStanza* s = q->stanzas->first; s != nullptr; s = s->next)
    if (s->done == 0) return;
  q->allShown = 1;
}

// Tells whether the line belongs to a requested stanza, moving each stanza from waiting to begun
// to done. The begin and end lines themselves count as part of the stanza. Stanzas are tried in
// list order, and the first one that claims the line settles it.
bool IsProcessingStanza(PlanFileQuery* q, const char* line, int length) {
  for (PlanFileStanza* s = q->stanzas->first; s != nullptr; s = s->next) {
    if (s->done != 0) continue;
    if (s->begun != 0) {
      if (HoldsWordAndName(line, length, "end ", s->name)) {
        s->done = 1;
        q->completed++;
      }
      return true;
    }
    if (!HoldsWordAndName(line, length, "begin ", s->name)) continue;
    // The separator goes between stanzas, so it waits until one has completed and is left out when
    // a single stanza was requested. Each "~" ends a line: the first gives an empty line, the last
    // two end the separator and add another empty line.
    if (q->completed > 0 && q->stanzas->count > 1) {
      outPrintf(q->stream, "~");
      outPrintf(q->stream, "%s", kSeparator);
      outPrintf(q->stream, "~~");
    }
    s->begun = 1;
    // Linked stanzas are alternatives: the one that begins first is shown, and the other is marked
    // done so that it is neither shown nor waited for. It does not raise the completed count.
    if (s->link != nullptr) s->link->done = 1;
    return true;
  }
  return false;
}

bool IsDisplayText(PlanFileQuery* q, const char* line, int length) {
  if (q->stanzas == nullptr || q->stanzas->count == 0 || q->stanzas->first == nullptr) return true;
  if (q->allShown != 0) return false;
  bool shown = IsProcessingStanza(q, line, length);
  return shown;
}

// Each "~" becomes backslash and "~": 0 with the escaped line in `out`, or 7.
int HandleTildes(const char* line, int length, char* out, int* outLength) {
  // Counting comes first, so both limits are checked before anything is written to the output
  // buffer.
  int tildes = 0;
  for (int i = 0; i < length; ++i) tildes += line[i] == '~' ? 1 : 0;
  if (tildes > kMostTildes) {
    TRACE(TR_SESSION,
          "The number of tides included in the line is greater than the maximum number of tides supported.\n");
    return 7;
  }
  // The limit applies to the escaped length: 1990 characters with 8 tildes make 1998 and fit, with
  // 9 they are refused. The caller's buffer needs one byte more for the terminator.
  if (length + tildes > kLineMax) {
    TRACE(TR_SESSION, "rc = <%d>; lineLen = <%d>.\n", 7, length + tildes);
    return 7;
  }
  // "a~b" comes out as a, backslash, "~", b, with a length of 4.
  int n = 0;
  for (int i = 0; i < length; ++i) {
    if (line[i] == '~') out[n++] = '\\';
    out[n++] = line[i];
  }
  out[n] = '\0';
  *outLength = n;
  return 0;
}

int SendTextLine(PlanFileQuery* q, const char* line, int length) {
  bool shown = IsDisplayText(q, line, length);
  if (shown) {
    // Length and tilde limits apply to shown lines only; an overlong line outside the requested
    // stanzas is passed over without an error.
    if (length > kLineMax + kMostTildes) return 7;
    char text[kLineMax + 1];
    int n = 0;
    int rc = HandleTildes(line, length, text, &n);
    if (rc != 0) return rc;
    // Each text is a line of its own. A line whose last character is a
    // backslash (a script's continued line) goes without the "~": the
    // output stream would take the pair for a literal "~" and join the
    // next line to it.
    if (n > 0 && text[n - 1] == '\\') outPrintf(q->stream, "%s", text);
    else outPrintf(q->stream, "%s~", text);
    q->linesShown++;
  }
  // The stanza's end line is marked done while it is being judged for display, so checking here
  // raises allShown on that same line and lets the caller stop at once.
  IsDoneStanzaQry(q);
  return 0;
}

}  // namespace

// The name must start the text and either fill it or be followed by the text's only remaining
// space. For the name "AB", "AB" and "AB x" match, while "ABC" and "AB x y" do not.
bool IsFoundStanzaName(const char* text, int length, const char* name) {
  int n = static_cast<int>(std::strlen(name));
  if (length < n || std::memcmp(text, name, static_cast<size_t>(n)) != 0) return false;
  if (length == n) return true;
  int lastBlank = -1;
  for (int i = 0; i < length; ++i)
    if (text[i] == ' ') lastBlank = i;
  return lastBlank == n;
}

// Takes the file piece by piece; a call with length 0 marks the end. Pieces "ab\ncd" and "ef\n"
// yield the lines "ab" and "cdef", the "cd" waiting in q->partial between the calls. Once allShown
// is set, further pieces are accepted and ignored.
int smRvxSendPlanfile(const unsigned char* data, int length, PlanFileQuery* q) {
  if (q == nullptr || length < 0 || (length > 0 && data == nullptr)) return 7;
  if (q->allShown != 0) return 0;
  if (length == 0) {
    int rc = 0;
    // A last line without a line end is still waiting here and would be lost without this call.
    if (q->partialLength > 0) rc = SendTextLine(q, q->partial, q->partialLength);
    q->partialLength = 0;
    q->partial[0] = '\0';
    return rc;
  }
  bool targetSide = q->className == nullptr || q->className[0] == '\0';
  if (targetSide && q->sourceNode[0] == '\0') return 7;
  unsigned char lineEnd = 0x0A;
  // The other line end applies only when no class name is given; with a class name the platform is
  // not looked at.
  if (targetSide && (std::strcmp(q->platform, "ZPR") == 0 || std::strcmp(q->platform, "KR900") == 0)) lineEnd = 0xB4;
  const char* text = reinterpret_cast<const char*>(data);
  int start = 0;
  for (int i = 0; i < length; ++i) {
    if (data[i] != lineEnd) continue;
    int n = i - start;
    int rc;
    if (q->partialLength > 0) {
      // The saved length may reach RVX_PARTIAL_LINE_MAX exactly, with the terminator stored just
      // behind it.
      if (q->partialLength + n > RVX_PARTIAL_LINE_MAX) {
        TRACE(TR_SESSION, "Buffer length=<%d>; saved data length=%d; new data length=<%d>.\n", RVX_PARTIAL_LINE_MAX,
              q->partialLength, n);
        return 7;
      }
      // Here n can be 0, when the piece opens with the line end that completes the saved line.
      std::memcpy(q->partial + q->partialLength, text + start, static_cast<size_t>(n));
      q->partialLength += n;
      q->partial[q->partialLength] = '\0';
      rc = SendTextLine(q, q->partial, q->partialLength);
      q->partialLength = 0;
      q->partial[0] = '\0';
    } else {
      rc = SendTextLine(q, text + start, n);
    }
    if (rc != 0) return rc;
    start = i + 1;
    if (q->allShown != 0) return 0;
  }
  int rest = length - start;
  if (rest > 0) {
    // A piece without any line end is appended to what is already saved, so one line may grow over
    // several calls.
    if (q->partialLength + rest > RVX_PARTIAL_LINE_MAX) {
      TRACE(TR_SESSION, "Buffer length=<%d>; data length=<%d>.\n", RVX_PARTIAL_LINE_MAX, q->partialLength + rest);
      return 7;
    }
    std::memcpy(q->partial + q->partialLength, text + start, static_cast<size_t>(rest));
    q->partialLength += rest;
    q->partial[q->partialLength] = '\0';
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Plan files kept on a target
// ---------------------------------------------------------------------------

int smRvxGetObjForRPF(const char* server, const char* volume, int* found, int* snapshot) {
  // Both results are cleared first, so an early return never leaves old values. A volume that is
  // not found still returns 0, with found at 0; 4 means that the server's list is empty.
  if (found != nullptr) *found = 0;
  if (snapshot != nullptr) *snapshot = 0;
  if (server == nullptr || volume == nullptr) return 2;
  sv::ObjList list{};
  int rc = sv::SmServGetObjsForServer(server, nullptr, 0, &list);
  if (rc != 0) return rc;
  if (list.first == nullptr) return 4;
  size_t serverLength = std::strlen(server), volumeLength = std::strlen(volume);
  bool done = false;
  for (sv::ObjEntry* lead = list.first; lead != nullptr && !done; lead = lead->next) {
    sv::ForGroup(lead, [&](sv::ObjEntry* e) {
      // A return leaves only the lambda, so done is needed to skip the rest of the group and to
      // end the outer loop.
      if (done) return;
      bool plan = std::strncmp(e->ll, "RPF.", 4) == 0;
      bool snap = std::strncmp(e->ll, "RPFS.", 5) == 0;
      if (!plan && !snap) return;
      const char* slash = std::strchr(e->hl, '/');
      // The name starts behind the first slash: "/SRV.1" gives "SRV.1".
      const char* name = slash != nullptr ? slash + 1 : e->hl;
      if (std::strncmp(name, server, serverLength) != 0 || std::strncmp(name, volume, volumeLength) != 0) return;
      TRACE(TR_SESSION, "Found %s in object list.\n", name);
      if (found != nullptr) *found = 1;
      if (snapshot != nullptr) *snapshot = snap ? 1 : 0;
      done = true;
    });
  }
  sv::FreeObjList(&list);
  return 0;
}

int smRvxGetObjsForRPFs(const char* server, rpfObjList* out, int kind, const char* className) {
  if (server == nullptr || out == nullptr) return 2;
  sv::ObjList list{};
  char node[65] = "";
  int rc = sv::SmServGetObjsForServer(server, node, sizeof node, &list);
  if (rc != 0) return rc;
  int added = 0;
  for (sv::ObjEntry* lead = list.first; lead != nullptr && rc == 0; lead = lead->next) {
    const bool snap = std::strncmp(lead->ll, "RPFS.", 5) == 0;
    const bool plan = !snap && std::strncmp(lead->ll, "RPF.", 4) == 0;
    if (!plan && !snap) continue;
    // Kind 0 selects "RPF." volumes and kind 1 "RPFS." volumes; other values take both. The entry
    // leading the group decides for its whole volume.
    if ((kind == 0 && !plan) || (kind == 1 && !snap)) continue;
    if (className != nullptr && strcasecmp(lead->className, className) != 0) continue;
    // The size of the volume: its objects together.
    uint64_t size = 0;
    sv::ForGroup(lead, [&](sv::ObjEntry* e) { size += e->size; });
    const char* slash = std::strchr(lead->hl, '/');
    const char* name = slash != nullptr ? slash + 1 : lead->hl;
    // The low half goes first: a size of 0x140000000 becomes 0x40000000 and 1.
    HiLo64 stored{static_cast<uint32_t>(size), static_cast<uint32_t>(size >> 32)};
    rc = rvxAddToRPFobjList(out, name, node, lead->className, 0, stored, lead->marked, lead->delDate, snap ? 1 : 0);
    if (rc == 0) ++added;
  }
  sv::FreeObjList(&list);
  if (rc != 0) return rc;
  // Here 4 also covers a list in which no volume passed the filters.
  return added == 0 ? 4 : 0;
}

int smRvxGetObjInfo(const unsigned char* objInfo, int length, char* className, int classSize, int* marked,
                    PackedDate* delDate) {
  sv::ObjInfo info;
  if (objInfo == nullptr || length <= 0 || sv::ParseInfo(objInfo, length, &info) != 0) return 2;
  if (className != nullptr && classSize > 0) std::snprintf(className, static_cast<size_t>(classSize), "%s", info.className);
  if (marked != nullptr) *marked = info.marked;
  if (delDate != nullptr) {
    *delDate = PackedDate{};
    // The date is converted only for a marked object; otherwise the caller gets the zeroed value.
    if (info.marked != 0) SmConvertFromNetDate(info.delDate, delDate);
  }
  return 0;
}
