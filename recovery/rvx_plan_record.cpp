// The plan record of a PREPARE process, the one-at-a-time flag, progress and
// cancel, and the framing of the plan's stanzas with the text writer every
// stanza goes through.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/proc.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "recovery/rvx_plan_int.h"

namespace {

// The stanza name messages, by stanza number.
constexpr int kStanzaNames[RVXPR_STANZAS] = {9500, 9501, 9502, 9503, 9504, 9505, 9506, 9507, 9508, 9509,
                                             9510, 9511, 9512, 9528, 9529, 9513, 9514, 9515, 9522, 9517,
                                             9516, 9521, 9518, 9519, 9520, 9523, 9524, 9525, 9526};
// 0 text, 1 script, 2 macro.
constexpr int kStanzaKinds[RVXPR_STANZAS] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0,
                                             1, 2, 2, 2, 1, 2, 2, 0, 0, 0, 0, 0, 0, 0};

constexpr const char* kStanzaSep = "*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*-*";

int gFailWrite = 0;  // the write that fails (1 the next), 0 none

// Returns a full copy that the caller owns and releases with PK_FREE. On a failed allocation it
// issues message 132, naming `what`, and returns null, so callers only have to pass the failure
// on.
char* StrCopyCut(const char* text, const char* what) {
  const size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(PK_ALLOC(n));
  if (copy == nullptr) {
    outMsgf(132, __FILE__, __LINE__, what, static_cast<int>(n));
    return nullptr;
  }
  std::memcpy(copy, text, n);
  return copy;
}

// An empty or null source gives null without setting `failed`, so callers must test the flag and
// not the result to tell "nothing to copy" from "out of memory".
slist CopyList(slist from, bool* failed) {
  slist to = nullptr;
  for (int i = 0; from != nullptr && from[i] != nullptr; ++i) {
    slist grown = AddString(from[i], to);
    if (grown == nullptr) {
      // A partly built list is dropped, so the caller gets either the whole list or null. One
      // PK_FREE releases it, as in rvxPrFreeRecord.
      if (to != nullptr) PK_FREE(to);
      *failed = true;
      return nullptr;
    }
    to = grown;
  }
  return to;
}

// The default language's newline character as a line feed.
std::string Converted(const char* text) {
  // Preset to a line feed, so the text passes through unchanged unless the language sets another
  // character.
  char newline = '\n';
  outGetDefaultLangNewLine(&newline);
  std::string out = text;
  if (newline != '\n')
    for (char& c : out)
      if (c == newline) c = '\n';
  return out;
}

}  // namespace

// Needs a buffer of at least 256 bytes. The buffer is emptied before the range check, so a caller
// that ignores the error still reads a terminated string.
int psRvxPrGetStanzaName(int stanza, char* buffer) {
  buffer[0] = '\0';
  if (stanza < 0 || stanza >= RVXPR_STANZAS) {
    OUT_DIAG("Unexpected stanza name index %d.~", stanza);
    return RVXPR_ERROR;
  }
  char text[OUT_MAX_MESSAGE + 1];
  outFmtMsgf(text, kStanzaNames[stanza]);
  // Trailing line feeds and blanks must go: the name becomes part of a file name in
  // RvxPrStanzaFile, and RvxPrGetDisplayName appends an extension directly to it.
  std::string name = Converted(text);
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  std::snprintf(buffer, 256, "%s", name.c_str());
  return RVXPR_OK;
}

// The stanza number is ignored: the text is that of message 6803, the one script stanzas get, cut
// to 63 characters to fit a 64-byte buffer.
void psRvxPrGetStanzaExtension(int, char* buffer) {
  char text[OUT_MAX_MESSAGE + 1];
  outFmtMsgf(text, 6803);
  std::snprintf(buffer, 64, "%.63s", text);
}

int RvxPrStanzaKind(int stanza) { return stanza >= 0 && stanza < RVXPR_STANZAS ? kStanzaKinds[stanza] : 0; }

// The bare name plus an extension chosen by kind. Stanza 12 (kind 1) gets the text of 6803, stanza
// 16 (kind 2) that of 6802, and stanza 24 (kind 0) stays bare.
int RvxPrGetDisplayName(int stanza, char* buffer) {
  int rc = psRvxPrGetStanzaName(stanza, buffer);
  if (rc != 0) return rc;
  const int kind = RvxPrStanzaKind(stanza);
  if (kind == 0) return 0;
  char text[OUT_MAX_MESSAGE + 1];
  outFmtMsgf(text, kind == 1 ? 6803 : 6802);
  // Joined in a separate string first, because snprintf must not read from the buffer it is
  // writing to.
  std::string display = std::string(buffer) + text;
  std::snprintf(buffer, 256, "%s", display.c_str());
  return 0;
}

rvxPrParms* rvxPrCreateRecord(admCmdDesc* command) {
  auto* p = static_cast<rvxPrParms*>(PK_ALLOC(sizeof(rvxPrParms)));
  if (p == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "rvxPr Parms", static_cast<int>(sizeof(rvxPrParms)));
    return nullptr;
  }
  // The zeroed pointers mean "not set": rvxPrGetSetValues fills only those, and rvxPrFreeRecord
  // skips them.
  std::memset(p, 0, sizeof *p);
  p->commandName = StrCopyCut(command->commandName, "rvxPr Parms command");
  p->stanzaName = static_cast<char*>(PK_ALLOC(256));
  if (p->stanzaName == nullptr) outMsgf(132, __FILE__, __LINE__, "rvxPr Parms command", 256);
  const char* text = command->commandText != nullptr ? command->commandText : "";
  p->commandText = StrCopyCut(text, "rvxPr Command string");
  // The three allocations are checked together. The cleanup is done by hand because the mutex does
  // not exist yet, and rvxPrFreeRecord would destroy it.
  if (p->commandName == nullptr || p->stanzaName == nullptr || p->commandText == nullptr) {
    if (p->commandName != nullptr) PK_FREE(p->commandName);
    if (p->stanzaName != nullptr) PK_FREE(p->stanzaName);
    if (p->commandText != nullptr) PK_FREE(p->commandText);
    PK_FREE(p);
    return nullptr;
  }
  p->stanzaName[0] = '\0';
  p->commandLength = static_cast<uint32_t>(std::strlen(text));
  pkCreateMutex(&p->mutex);
  p->planSize = Make64(0);
  // Starts one below zero so that the first named stanza brings the count to 0; see
  // RvxPrUpdateProcessInfo.
  p->stanzaCount = -1;
  p->platformParms = nullptr;  // the platform keeps no record of its own
  return p;
}

// Accepts null. No other thread may still query or cancel the process, as the mutex goes first and
// the record with it.
void rvxPrFreeRecord(rvxPrParms* p) {
  if (p == nullptr) return;
  pkDestroyMutex(&p->mutex);
  for (char* owned : {p->commandName, p->commandText, p->platform, p->stanzaName, p->planPrefix, p->instrPrefix})
    if (owned != nullptr) PK_FREE(owned);
  if (p->primPools != nullptr) PK_FREE(p->primPools);
  if (p->copyPools != nullptr) PK_FREE(p->copyPools);
  for (slist owned : {p->volNames, p->volsWritten})
    if (owned != nullptr) PK_FREE(owned);
  if (p->ioBuffer != nullptr) PK_FREE(p->ioBuffer);
  PK_FREE(p);
}

// Fills in from the server options only what the record does not hold yet, so values set earlier
// win. The options are read under their mutex and copied, so later changes to them do not reach
// this plan. After a failure the values already copied stay in the record, and rvxPrFreeRecord
// releases them.
int rvxPrGetSetValues(rvxPrParms* p) {
  rvxVars* v = rvxGetVars();
  if (v == nullptr || v->options == nullptr) return 0;
  bool failed = false;
  pkAcquireMutex(&v->mutex);
  const rvxOptionsDesc* o = v->options;
  if (p->primPools == nullptr) p->primPools = CopyList(o->primPools, &failed);
  if (!failed && p->copyPools == nullptr) p->copyPools = CopyList(o->copyPools, &failed);
  if (failed) outMsgf(132, __FILE__, __LINE__, "slist", 0);
  if (p->volPostfix == 0) p->volPostfix = o->volPostfix[0];
  if (!failed && p->planPrefix == nullptr && o->planPrefix[0] != '\0') {
    p->planPrefix = StrCopyCut(o->planPrefix, "rvxPr plan prefix");
    failed = p->planPrefix == nullptr;
  }
  if (!failed && p->instrPrefix == nullptr && o->instrPrefix[0] != '\0') {
    p->instrPrefix = StrCopyCut(o->instrPrefix, "rvxPr instructions prefix");
    failed = p->instrPrefix == nullptr;
  }
  pkReleaseMutex(&v->mutex);
  return failed ? RVXPR_NO_MEMORY : 0;
}

// Tests and sets the flag under one lock, so of two simultaneous callers just one gets 0. A caller
// that gets 1 (already running) or 14 (no recovery variables) does not hold the flag and must not
// call rvxPrResetPrepareRunning, which clears it unconditionally.
int rvxPrSetPrepareRunning() {
  rvxVars* v = rvxGetVars();
  if (v == nullptr) return 14;
  pkAcquireMutex(&v->mutex);
  const int was = v->prepareRunning;
  v->prepareRunning = 1;
  pkReleaseMutex(&v->mutex);
  return was != 0 ? 1 : 0;
}

void rvxPrResetPrepareRunning() {
  rvxVars* v = rvxGetVars();
  if (v == nullptr) return;
  pkAcquireMutex(&v->mutex);
  v->prepareRunning = 0;
  pkReleaseMutex(&v->mutex);
}

int RvxPrProcessCancelled(rvxPrParms* p) {
  pkAcquireMutex(&p->mutex);
  const int cancelled = p->cancelled;
  pkReleaseMutex(&p->mutex);
  return cancelled;
}

// A name starts the next stanza; null or an empty name marks the plan complete. From -1, the first
// name gives count 0 and the second gives 1, so the count is that of the stanzas finished before
// the current one.
void RvxPrUpdateProcessInfo(rvxPrParms* p, const char* name) {
  pkAcquireMutex(&p->mutex);
  if (name != nullptr && name[0] != '\0') {
    ++p->stanzaCount;
    std::snprintf(p->stanzaName, 256, "%s", name);
  } else {
    p->planComplete = 1;
    p->stanzaName[0] = '\0';
    p->stanzaCount = -1;
  }
  pkReleaseMutex(&p->mutex);
}

void RvxPrSetOutStreamOpen(rvxPrParms* p) {
  pkAcquireMutex(&p->mutex);
  p->outStreamOpen = 1;
  pkReleaseMutex(&p->mutex);
}

int rvxPrQuery(int32_t, void* data, char* status) {
  auto* p = static_cast<rvxPrParms*>(data);
  char text[OUT_MAX_MESSAGE + 1];
  // Held while formatting, since RvxPrUpdateProcessInfo may rewrite stanzaName at the same time.
  // Cancellation is tested first and so hides completion. During the first stanza the count is 0,
  // and 6901 is shown instead of a stanza name.
  pkAcquireMutex(&p->mutex);
  if (p->cancelled != 0) outFmtMsgf(text, 6903);
  else if (p->planComplete != 0) outFmtMsgf(text, 6904);
  else if (p->stanzaCount <= 0) outFmtMsgf(text, 6901, 0);
  else outFmtMsgf(text, 6902, static_cast<int>(p->stanzaCount), p->stanzaName);
  pkReleaseMutex(&p->mutex);
  std::snprintf(status, PROC_STATUS_SIZE, "%s", text);
  return 0;
}

// Only sets the flag and ends media waits; the writing side has to notice it through
// RvxPrProcessCancelled. RvxPrCancelMediaWaits runs with the record's mutex held.
int rvxPrCancel(int32_t, void* data, const char*) {
  auto* p = static_cast<rvxPrParms*>(data);
  pkAcquireMutex(&p->mutex);
  p->cancelled = 1;
  // A plan on its way to a target server: its stream's media waits end.
  RvxPrCancelMediaWaits(p);
  pkReleaseMutex(&p->mutex);
  return 0;
}

void RvxPrFailWriteForTest(int n) { gFailWrite = n; }

int rvxPrWriteText(const char* text, FILE* file, rvxPrParms* p) {
  const size_t length = std::strlen(text);
  if (length == 0) return 0;
  // Empty texts have returned before this and do not count. With 3 set, two writes go through, the
  // third fails, and the counter then rests at 0.
  if (gFailWrite > 0 && --gFailWrite == 0) return RVXPR_WRITE_FAILED;
  // A null file counts as zero bytes written, so it is reported as a failed write.
  const size_t written = file != nullptr ? std::fwrite(text, 1, length, file) : 0;
  if (written < length) return RVXPR_WRITE_FAILED;
  // Only complete writes add to the plan size that rvxPrTrEndOfStanza traces.
  p->planSize = Incr64(p->planSize, static_cast<uint32_t>(written));
  return 0;
}

int RvxPrWriteConverted(const char* text, FILE* file, rvxPrParms* p) {
  return rvxPrWriteText(Converted(text).c_str(), file, p);
}

// The message's own final line feeds are removed first, so exactly one blank line follows the
// heading however the message text ends.
int RvxPrBeginStanza(FILE* file, rvxPrParms* p, const char* display) {
  char text[OUT_MAX_MESSAGE + 1];
  outFmtMsgf(text, 6800, display);
  std::string line = Converted(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return rvxPrWriteText((line + "\n\n").c_str(), file, p);
}

// Stops at the first failed write. A nonzero `leadingEmpty` puts a line feed before the end line,
// and the separator line follows it.
int RvxPrEndStanza(FILE* file, rvxPrParms* p, const char* display, int leadingEmpty) {
  int rc = leadingEmpty != 0 ? rvxPrWriteText("\n", file, p) : 0;
  if (rc != 0) return rc;
  char text[OUT_MAX_MESSAGE + 1];
  outFmtMsgf(text, 6801, display);
  std::string line = Converted(text);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  rc = rvxPrWriteText((line + "\n\n").c_str(), file, p);
  if (rc != 0) return rc;
  return rvxPrWriteText((std::string(kStanzaSep) + "\n\n").c_str(), file, p);
}

void rvxPrTrEndOfStanza(int result, const char* stanzaName, HiLo64 size) {
  if (result == 0) {
    char number[32];
    TRACE(TR_RVXPRST, "Recovery plan file size: %s.\n", I64toCh(size, number, 10));
  }
  TRACE(TR_RVXPRST, "End processing stanza %s.\n", stanzaName);
}

// Takes only the first name of each option list. Both buffers need RVXPR_NAME_SIZE bytes; an empty
// result means no name is configured, and the disaster script then uses its default name.
void rvxPrGetVhistDconfFNames(char* volHist, char* devConf) {
  volHist[0] = devConf[0] = '\0';
  ServerOptions* o = optServerOptions();
  if (o == nullptr) return;
  pkAcquireMutex(&o->mutex);
  if (o->volHistory != nullptr && o->volHistory[0] != nullptr)
    std::snprintf(volHist, RVXPR_NAME_SIZE, "%s", o->volHistory[0]);
  if (o->devConfig != nullptr && o->devConfig[0] != nullptr)
    std::snprintf(devConf, RVXPR_NAME_SIZE, "%s", o->devConfig[0]);
  pkReleaseMutex(&o->mutex);
}

// The buffer needs the name's length plus 2. "/a/vol1" with postfix 'r' gives "/a/vol1r"; with
// postfix 0 the terminator lands right after the name, which is copied unchanged.
void rvxPrCreateRepName(char* buffer, const char* volName, char postfix) {
  const size_t n = std::strlen(volName);
  std::memcpy(buffer, volName, n);
  buffer[n] = postfix;
  buffer[n + (postfix != 0 ? 1 : 0)] = '\0';
}
