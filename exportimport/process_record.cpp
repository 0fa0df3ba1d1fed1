// The record of an export or import process and the services around it:
// creation and release, the QUERY PROCESS text, the counts, cancel, the
// media waits the bitfile layer reports, the object and group type maps, the
// wildcard texts and the passwords of node and administrator definitions in
// the stream's enciphered form.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bitfile/bf.h"
#include "contract/sm.h"
#include "exportimport/ex.h"
#include "kernel/date.h"
#include "kernel/des.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/proc.h"
#include "kernel/ps.h"
#include "sequential/as.h"

namespace {

// The terminating null is not counted, so a buffer handed to xiQuery needs room for 2000 bytes.
constexpr int kStatusLimit = 1999;  // characters of a status text

// Returns null when memory runs out; otherwise the caller owns the copy and releases it with
// PK_FREE.
char* CopyText(const char* text) {
  size_t n = std::strlen(text);
  auto* copy = static_cast<char*>(PK_ALLOC(n + 1));
  if (copy != nullptr) std::memcpy(copy, text, n + 1);
  return copy;
}

// Appends `piece` to the status text while the whole stays within the limit.
void Append(char* text, const char* piece) {
  // A piece that does not fit is dropped whole, never cut. With 1990 characters in place, a piece
  // of 12 is left out, but a single blank after it still goes in.
  size_t have = std::strlen(text);
  size_t n = std::strlen(piece);
  if (have + n <= static_cast<size_t>(kStatusLimit)) std::memcpy(text + have, piece, n + 1);
}

void AppendMessage(char* text, int number, unsigned value) {
  char piece[OUT_MAX_MESSAGE + 1];
  if (outFmtMsgf(piece, number, value) > 0) {
    Append(text, piece);
    Append(text, " ");
  }
}

// The allocated copy wins, because SetVolume fills the in-place field only with names that fit
// there.
const char* VolumeOf(const char* inPlace, const char* allocated) {
  return allocated != nullptr ? allocated : inPlace;
}

void FreeWait(XiMediaWaitInfo* w) {
  if (w->inVolumeLong != nullptr) PK_FREE(w->inVolumeLong);
  if (w->outVolumeLong != nullptr) PK_FREE(w->outVolumeLong);
  PK_FREE(w);
}

// A null name changes nothing, which leaves the volume empty in a freshly zeroed wait. The
// comparison with `size` is strict because the terminating null needs a byte too: a name of
// exactly `size` characters goes to an allocated copy, which FreeWait releases.
void SetVolume(char* inPlace, size_t size, char** allocated, const char* name) {
  if (name == nullptr) return;
  if (std::strlen(name) < size) {
    std::snprintf(inPlace, size, "%s", name);
    return;
  }
  *allocated = CopyText(name);
}

// A wait of kind 1 can stand for an input and an output volume at once and then counts as two.
// XiMediaEvent adds and subtracts this number, so waitCount counts volumes, not list entries.
int VolumeCount(const XiMediaWaitInfo* w) { return w->kind == 1 && w->input && w->output ? 2 : 1; }

// Builds a wait that is not yet in the list. The caller must set displayName before
// InsertMediaWaitInfo, since the sort order depends on it.
XiMediaWaitInfo* CreateMediaWaitInfo(int kind, const XiMediaEventInfo* event) {
  auto* w = static_cast<XiMediaWaitInfo*>(PK_ALLOC(sizeof(XiMediaWaitInfo)));
  if (w == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "xiMediaWaitInfo", static_cast<int>(sizeof(XiMediaWaitInfo)));
    return nullptr;
  }
  std::memset(static_cast<void*>(w), 0, sizeof(XiMediaWaitInfo));
  w->kind = kind;
  w->key = event->key;
  std::snprintf(w->name, sizeof(w->name), "%s", event->name != nullptr ? event->name : "");
  // A monotonic clock keeps the waiting seconds right when the system time is changed.
  w->start = pkMonotonicMs();
  return w;
}

// The list stays sorted by kind, key and display name.
void InsertMediaWaitInfo(XiParms* r, XiMediaWaitInfo* w) {
  // `at` holds the address of the link to change, so an insertion at the head, in the middle or
  // into an empty list takes the same path. An entry equal in all three sort fields goes behind
  // those already there.
  XiMediaWaitInfo** at = &r->waits;
  while (*at != nullptr) {
    const XiMediaWaitInfo* o = *at;
    if (o->kind > w->kind || (o->kind == w->kind && o->key > w->key) ||
        (o->kind == w->kind && o->key == w->key && std::strcmp(o->displayName, w->displayName) > 0))
      break;
    at = &(*at)->next;
  }
  w->next = *at;
  *at = w;
}

// The kind is not compared. That lets events 20 and 22 find a wait entered under another kind, as
// long as key and display name agree. A null name matches an empty display name.
XiMediaWaitInfo* FindMediaWaitInfo(XiParms* r, int32_t key, const char* name) {
  for (XiMediaWaitInfo* w = r->waits; w != nullptr; w = w->next)
    if (w->key == key && std::strcmp(w->displayName, name != nullptr ? name : "") == 0) return w;
  return nullptr;
}

// Only unlinks the entry; the caller still owns it and either frees it or inserts it again. A
// target that is not in the list is ignored. As with the other list helpers, the caller holds the
// record's mutex.
void RemoveMediaWaitInfo(XiParms* r, XiMediaWaitInfo* target) {
  for (XiMediaWaitInfo** at = &r->waits; *at != nullptr; at = &(*at)->next)
    if (*at == target) {
      *at = target->next;
      target->next = nullptr;
      return;
    }
}

void NoteWaitBegins(XiParms* r, int added) {
  r->waitCount += added;
  // The count equals `added` only if it was zero before, so the oldest wait starts afresh with the
  // first of a new run and stays put when more waits join.
  if (r->waitCount == added) r->oldestWait = pkMonotonicMs();
}

// The heading message of each kind of wait.
int KindHeading(int kind) {
  // Indexed by kind, with slot 0 unused. The numbers are not in sequence: kind 4 gives 25297 and
  // kind 5 gives 25300.
  static const int headings[] = {0, 25294, 25296, 25299, 25297, 25300, 25298, 25301};
  return kind >= 1 && kind <= 7 ? headings[kind] : 0;
}

void AppendWait(char* text, const XiMediaWaitInfo* w, const char* volume, const char* secondsText) {
  char piece[160];
  // Whole seconds, rounded down: 2999 ms shows as 2.
  int seconds = static_cast<int>((pkMonotonicMs() - w->start) / 1000);
  if (w->name[0] != '\0')
    std::snprintf(piece, sizeof(piece), "%s,%s,(%d %s)", w->name, volume, seconds, secondsText);
  else
    std::snprintf(piece, sizeof(piece), "%s,(%d %s)", volume, seconds, secondsText);
  Append(text, piece);
  Append(text, " ");
}

}  // namespace

XiParms* XiCreateRecord(const char* processName, const char* command) {
  auto* r = static_cast<XiParms*>(PK_ALLOC(sizeof(XiParms)));
  if (r == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "XI Parms", static_cast<int>(sizeof(XiParms)));
    return nullptr;
  }
  std::memset(static_cast<void*>(r), 0, sizeof(XiParms));
  if (command != nullptr) {
    r->command = CopyText(command);
    if (r->command == nullptr) {
      outMsgf(132, __FILE__, __LINE__, "XI Command string", static_cast<int>(std::strlen(command) + 1));
      // The mutex does not exist yet at this point, so the bare record is all there is to give
      // back.
      PK_FREE(r);
      return nullptr;
    }
    r->commandLength = static_cast<int32_t>(std::strlen(command));
  }
  if (processName != nullptr) std::snprintf(r->processName, sizeof(r->processName), "%s", processName);
  pkCreateMutex(&r->mutex);
  r->exportType = 3;
  r->scratch = 1;
  LocalDate(&r->exportDate);
  r->startDate = r->exportDate;
  const ServerOptions* options = optServerOptions();
  int32_t group = options != nullptr ? options->txnGroupMax : 0;
  int32_t megabytes = options != nullptr ? options->moveSizeThresh : 0;
  r->objectLimit = group > 0 ? group : 256;
  // The widening comes before the multiplication, because 2048 megabytes already make 2147483648
  // bytes, more than a signed 32-bit number holds. A setting of zero or less, or missing options,
  // means the maximum, and a larger setting is cut down to it.
  uint64_t limit = megabytes > 0 ? static_cast<uint64_t>(megabytes) * 1024 * 1024 : XI_MAX_TXN_BYTES;
  r->byteLimit = limit < XI_MAX_TXN_BYTES ? limit : XI_MAX_TXN_BYTES;
  return r;
}

// The mutex goes first, so no other thread may still be using the record, neither a query nor a
// cancel nor a media event. Waits still listed are released with it.
void XiFreeRecord(XiParms* r) {
  if (r == nullptr) return;
  pkDestroyMutex(&r->mutex);
  if (r->command != nullptr) PK_FREE(r->command);
  if (r->volumes != nullptr) PK_FREE(r->volumes);  // one block, texts included
  if (r->ioBuffer != nullptr) PK_FREE(r->ioBuffer);
  if (r->savedHeader != nullptr) PK_FREE(r->savedHeader);
  if (r->delayedRec != nullptr) PK_FREE(r->delayedRec);
  if (r->queuedBuffer != nullptr) PK_FREE(r->queuedBuffer);
  while (r->waits != nullptr) {
    XiMediaWaitInfo* w = r->waits;
    r->waits = w->next;
    FreeWait(w);
  }
  PK_FREE(r);
}

int xiQuery(int32_t, void* record, char* text) {
  auto* r = static_cast<XiParms*>(record);
  // Cleared before the null check, so a caller always gets a valid, possibly empty, text.
  text[0] = '\0';
  if (r == nullptr) return 0;
  // Held until the text is complete, so the counts agree with each other and no wait is freed
  // while the list is walked.
  pkAcquireMutex(&r->mutex);
  char piece[OUT_MAX_MESSAGE + 1];
  // A cancelled process shows this one message and no counts or waits.
  if (r->cancelled) {
    if (outFmtMsgf(piece, 647) > 0) Append(text, piece);
    pkReleaseMutex(&r->mutex);
    return 0;
  }
  if (outFmtMsgf(piece, 648) > 0) {
    Append(text, piece);
    Append(text, " ");
  }
  const struct {
    uint32_t count;
    int message;
  } counters[] = {{r->domains, 23591},    {r->policySets, 23592}, {r->schedules, 23593}, {r->mgmtClasses, 23594},
                  {r->copyGroups, 23595}, {r->admins, 23596},     {r->optionSets, 23618}, {r->nodes, 23597},
                  {r->fileSpaces, 23598}, {r->archives, 23599},   {r->backups, 23600}};
  for (const auto& c : counters)
    if (c.count > 0) AppendMessage(text, c.message, c.count);
  if (r->bytes != 0) {
    uint64_t value = r->bytes;
    int unit = 0;
    // Scales the value until it fits the 32-bit message argument. 5368709120 bytes become 5242880
    // with unit 1, hence message 23602, while 4294967295 still goes out unscaled under 23601. Four
    // divisions are enough for the largest 64-bit value.
    while (value >= (static_cast<uint64_t>(1) << 32) && unit < 5) {
      value /= 1024;
      unit++;
    }
    if (unit <= 4) AppendMessage(text, 23601 + unit, static_cast<unsigned>(value));
  }
  // Unlike the counts above, the errors are shown even when there are none.
  AppendMessage(text, 23606, r->errors);

  char seconds[OUT_MAX_MESSAGE + 1] = "";
  outFmtMsgf(seconds, 25295);
  // Kinds start at 1, so the first wait gets a heading. One heading per kind is enough because the
  // list is sorted by kind.
  int lastKind = 0;
  for (const XiMediaWaitInfo* w = r->waits; w != nullptr; w = w->next) {
    if (w->kind != lastKind) {
      Append(text, "\n");
      if (KindHeading(w->kind) != 0 && outFmtMsgf(piece, KindHeading(w->kind)) > 0) {
        Append(text, piece);
        Append(text, " ");
      }
      lastKind = w->kind;
    }
    const char* in = VolumeOf(w->inVolume, w->inVolumeLong);
    const char* out = VolumeOf(w->outVolume, w->outVolumeLong);
    // One entry per volume, in step with VolumeCount.
    if (w->kind == 1) {
      if (w->input) AppendWait(text, w, in, seconds);
      if (w->output) AppendWait(text, w, out, seconds);
    } else if (w->kind == 3 && out[0] == '\0') {
      AppendWait(text, w, "SCRATCH VOLUME", seconds);
    } else {
      // Kinds 2, 4 and 6 wait for input; the others that reach this point wait for output.
      bool input = w->kind == 2 || w->kind == 4 || w->kind == 6;
      AppendWait(text, w, input ? in : out, seconds);
    }
  }
  pkReleaseMutex(&r->mutex);
  return 0;
}

// Either result pointer may be null. With a null record the results are left untouched, although
// the return value is still 0.
int xiQueryCounts(int32_t, void* record, int32_t* objects, HiLo64* bytes) {
  auto* r = static_cast<XiParms*>(record);
  if (r == nullptr) return 0;
  pkAcquireMutex(&r->mutex);
  uint32_t total = r->domains + r->policySets + r->schedules + r->mgmtClasses + r->copyGroups + r->admins +
                   r->optionSets + r->nodes + r->fileSpaces + r->backups + r->archives + r->spaceManaged;
  if (objects != nullptr) *objects = static_cast<int32_t>(total);
  if (bytes != nullptr) {
    // The 64-bit count is split in halves: 4294967301 gives hi 1 and lo 5.
    bytes->lo = static_cast<uint32_t>(r->bytes);
    bytes->hi = static_cast<uint32_t>(r->bytes >> 32);
  }
  pkReleaseMutex(&r->mutex);
  return 0;
}

int xiCancel(int32_t, void* record, const char* canceller) {
  auto* r = static_cast<XiParms*>(record);
  if (r == nullptr) return 0;
  pkAcquireMutex(&r->mutex);
  r->cancelled = 1;
  // Copied under the mutex because it is needed after the release.
  int preview = r->preview;
  // An export to another server may wait on that server (an answer, or a
  // send it does not take): its session is ended so that the wait ends now.
  // Under the record's mutex, which the stream's close takes to let go of
  // the session before it closes it.
  if (r->outbound != nullptr && r->outbound->session != nullptr) smCancelSessionPtr(r->outbound->session);
  pkReleaseMutex(&r->mutex);
  // Called without the mutex, since a wait that ends is reported through XiMediaEvent, which takes
  // the same mutex. A preview skips this step.
  if (!preview) XiCancelMediaWaits(r, canceller);
  return 0;
}

int XiProcessCancelled(XiParms* r) {
  if (r == nullptr) return 0;
  pkAcquireMutex(&r->mutex);
  int cancelled = r->cancelled;
  pkReleaseMutex(&r->mutex);
  return cancelled;
}

// Keeps the list of waits and waitCount in step with the events reported. Events 1, 3, 5, 7 and 9
// begin a wait, and 2, 4, 6, 8 and 10 end one. Events 20 and 22 begin a wait for a named volume,
// or turn an existing one into it, and 21 and 23 end it. The mutex is held throughout, so each
// case leaves by `break` to reach the release.
void XiMediaEvent(XiParms* r, int eventType, const XiMediaEventInfo* event) {
  if (r == nullptr || event == nullptr) return;
  pkAcquireMutex(&r->mutex);
  switch (eventType) {
    case 1: {
      XiMediaWaitInfo* w = CreateMediaWaitInfo(1, event);
      if (w == nullptr) break;
      // Bit 1 of the direction means input and bit 2 output, so 3 means both.
      w->input = (event->direction & 1) != 0;
      w->output = (event->direction & 2) != 0;
      SetVolume(w->inVolume, sizeof(w->inVolume), &w->inVolumeLong, event->inVolume);
      SetVolume(w->outVolume, sizeof(w->outVolume), &w->outVolumeLong, event->outVolume);
      // Event 2 looks for this empty name, so a wait of this kind is told apart by its key alone.
      std::snprintf(w->displayName, sizeof(w->displayName), "%s", "");
      InsertMediaWaitInfo(r, w);
      NoteWaitBegins(r, VolumeCount(w));
      break;
    }
    case 3:
    case 5:
    case 7:
    case 9: {
      // Events 3, 5, 7 and 9 give kinds 2, 3, 4 and 5.
      int kind = 2 + (eventType - 3) / 2;
      XiMediaWaitInfo* w = CreateMediaWaitInfo(kind, event);
      if (w == nullptr) break;
      bool input = kind == 2 || kind == 4;
      w->input = input;
      w->output = !input;
      if (input)
        SetVolume(w->inVolume, sizeof(w->inVolume), &w->inVolumeLong, event->inVolume);
      else
        SetVolume(w->outVolume, sizeof(w->outVolume), &w->outVolumeLong, event->outVolume);
      std::snprintf(w->displayName, sizeof(w->displayName), "%s", w->name);
      InsertMediaWaitInfo(r, w);
      NoteWaitBegins(r, 1);
      break;
    }
    case 20:
    case 22: {
      bool input = eventType == 20;
      const char* volume = input ? event->inVolume : event->outVolume;
      XiMediaWaitInfo* w = FindMediaWaitInfo(r, event->key, volume != nullptr ? volume : "");
      if (w != nullptr) {
        // Unlinked before its kind and display name change, because both decide its place in the
        // list. The entry keeps its start time, so the seconds shown run on, and waitCount stays
        // as it is.
        RemoveMediaWaitInfo(r, w);
      } else {
        w = CreateMediaWaitInfo(input ? 6 : 7, event);
        if (w == nullptr) break;
        r->waitCount++;
      }
      w->kind = input ? 6 : 7;
      w->input = input;
      w->output = !input;
      if (input)
        SetVolume(w->inVolume, sizeof(w->inVolume), &w->inVolumeLong, volume);
      else
        SetVolume(w->outVolume, sizeof(w->outVolume), &w->outVolumeLong, volume);
      std::snprintf(w->displayName, sizeof(w->displayName), "%s", volume != nullptr ? volume : "");
      InsertMediaWaitInfo(r, w);
      if (r->waitCount == 1) r->oldestWait = pkMonotonicMs();
      break;
    }
    case 2:
    case 4:
    case 6:
    case 8:
    case 10: {
      XiMediaWaitInfo* w = FindMediaWaitInfo(r, event->key, eventType == 2 ? "" : event->name);
      if (w == nullptr) break;
      if (eventType == 2) {
        bool wantIn = (event->direction & 1) != 0, wantOut = (event->direction & 2) != 0;
        if ((wantIn && !w->input) || (wantOut && !w->output)) {
          if (wantIn && wantOut)
            OUT_DIAG("Process %ld encountered a media mount wait END, but the media was already accessed.~",
                     static_cast<long>(r->processNumber));
          else if (wantIn)
            OUT_DIAG("Process %ld encountered an INPUT media mount wait END, but the media was already accessed.~",
                     static_cast<long>(r->processNumber));
          else
            OUT_DIAG("Process %ld encountered an OUTPUT media mount wait END, but the media was already accessed.~",
                     static_cast<long>(r->processNumber));
          // The wait stays in the list when the event names a direction it was not waiting for.
          break;
        }
      }
      // Taken before the entry is freed, and the same number that was added when the wait began.
      int held = VolumeCount(w);
      RemoveMediaWaitInfo(r, w);
      FreeWait(w);
      r->waitCount -= held;
      if (r->waitCount < 0) r->waitCount = 0;
      break;
    }
    case 21:
    case 23: {
      // Events 20 and 22 stored the volume as display name, so the end is matched by volume and
      // not by event->name.
      const char* volume = eventType == 21 ? event->inVolume : event->outVolume;
      XiMediaWaitInfo* w = FindMediaWaitInfo(r, event->key, volume != nullptr ? volume : "");
      if (w == nullptr) break;
      RemoveMediaWaitInfo(r, w);
      FreeWait(w);
      if (r->waitCount > 0) r->waitCount--;
      break;
    }
    default:
      OUT_DIAG("Unexpected Session Media event type - %d.~", eventType);
      break;
  }
  pkReleaseMutex(&r->mutex);
}

// An unknown type is written as 33, the code of type 2.
int XiConvertToExpObjType(int type) {
  switch (type) {
    case 1: return 30;
    case 2: return 33;
    case 5: return 31;
    case 9: return 34;
    case 10: return 35;
    case 13: return 50;
    case 14: return 51;
    case 15: return 52;
    case 16: return 53;
    default: return 33;
  }
}

int XiConvertFromExpObjType(int code) {
  switch (code) {
    case 30: return 1;
    case 33: return 2;
    case 31: return 5;
    case 34: return 9;
    case 35: return 10;
    case 50:
    // Codes 36 to 39 are read as the same types as 50 to 53, but are never written: a 37 is read
    // as 14 and goes out again as 51.
    case 36: return 13;
    case 51:
    case 37: return 14;
    case 52:
    case 38: return 15;
    case 53:
    case 39: return 16;
    default: return 2;
  }
}

int XiConvertToExpGroupType(int type) { return type == 1 || type == 2 ? type : 0; }
int XiConvertFromExpGroupType(int code) { return code == 1 || code == 2 ? code : 0; }

// Converts in place over exactly `length` bytes. The bytes 0x18 and 0x19 pass unchanged in both
// directions, so they keep their meaning whatever the character set.
void XiConvertExpWildCardText(unsigned char* text, int length) {
  for (int i = 0; i < length; i++)
    if (text[i] != 0x18 && text[i] != 0x19) text[i] = AsciiToEbcdic[text[i]];
}

void XiConvertImpWildCardText(unsigned char* text, int length) {
  for (int i = 0; i < length; i++)
    if (text[i] != 0x18 && text[i] != 0x19) text[i] = EbcdicToAscii[text[i]];
}

void XiEncodeMatchingChars(unsigned char*, int) {}
void XiDecodeMatchingChars(unsigned char*, int) {}

// Converts the buffer in place and returns 0, or -3 on bad arguments or when no key can be set up.
// Name and length both enter the key, so deciphering needs the same two values as enciphering.
int XiEncryptPassword(const char* name, unsigned char* buffer, int length, int decrypt) {
  if (name == nullptr || buffer == nullptr || length < 0) return -3;
  // The key text: the length in four hexadecimal digits, the name, the
  // length again.
  char keyText[4 + XI_NAME_SIZE + 4 + 1];
  // For the name ADMIN and length 8 the text is 0008ADMIN0008. The name is cut to XI_NAME_SIZE - 1
  // characters, so the whole fits, and only the low 16 bits of the length count.
  int keyLength = std::snprintf(keyText, sizeof(keyText), "%04X%.*s%04X", static_cast<unsigned>(length & 0xFFFF),
                                XI_NAME_SIZE - 1, name, static_cast<unsigned>(length & 0xFFFF));
  if (keyLength < 0 || keyLength >= static_cast<int>(sizeof(keyText))) return -3;
  if (!psHasUnicodeTag(keyText, keyLength)) ConvertToEbcdic(reinterpret_cast<unsigned char*>(keyText), keyLength);
  uint32_t key[2] = {0, 0};
  DesKeySchedule* schedule = nullptr;
  int rc = desEncodeKey(keyText, keyLength, key);
  // Wiped before the result is looked at, so the key text is gone on the failure path too.
  pkWipe(keyText, sizeof(keyText));
  if (rc != 0 || desOpenKey(key[0], key[1], &schedule) != 0) {
    pkWipe(key, sizeof(key));
    OUT_DIAG("Error storing password - insufficient memory.~");
    return -3;
  }
  pkWipe(key, sizeof(key));
  DesProtocolSettings settings;
  desGetProtocolSettings(&settings);
  bool tagged = psHasUnicodeTag(reinterpret_cast<const char*>(buffer), length);
  if (!decrypt) {
    if (!tagged) ConvertToEbcdic(buffer, length);
    desEncodeData(schedule, DES_ENCIPHER, settings.chain, buffer, length);
  } else {
    // The text is readable only after this step, so the Unicode tag is tested again on the result;
    // `tagged` was taken from the enciphered bytes.
    desEncodeData(schedule, DES_DECIPHER, settings.chain, buffer, length);
    if (!psHasUnicodeTag(reinterpret_cast<const char*>(buffer), length)) ConvertToAscii(buffer, length);
  }
  pkWipe(&settings, sizeof(settings));
  desCloseKey(schedule);
  return 0;
}

// Asks the bitfile layer, if a session exists, and the sequential layer to end their waits. The
// record's own list is not touched here; entries leave it through the end events.
void XiCancelMediaWaits(XiParms* r, const char* canceller) {
  if (r == nullptr) return;
  if (r->bfSession != nullptr) bfCancelSdMediaWaits(r->bfSession, canceller);
  asCancelXiMediaWaits(r, r->processName);
}
