// Library descriptors and the library list: creation and destruction, the
// attribute record in and out of a descriptor, the autochangers and their
// hand-out to one library operation at a time, the path marks of a control
// device, the tests callers make of a library, and the two start-up loads
// (the server role's from "MMS.Libraries", the storage agent's SHARED
// libraries). Rows are read and written in library/mms_rows.cpp. See
// library/README.md ("Libraries").
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/flag_int.h"
#include "library/mm_int.h"
#include "contract/sm_outbound.h"
#include "table/tb.h"
#include "table/tb_row.h"

namespace {

constexpr const char* kLibraries = "MMS.Libraries";
constexpr const char* kDrives = "MMS.Drives";
constexpr const char* kConsole = "SERVER_CONSOLE";

// The globals may be null. The functions below that can be called in that state test for it before
// they take the mutex.
MmsGlobals* G() { return MmsGetGlobals(); }


// The array holds 64 characters and a terminator. It starts empty, so the result is an empty
// string if the call writes nothing.
std::string OwnServerName() {
  char name[65] = "";
  admup::admGetServerName(name);
  return name;
}

// The library type's name text (the name message), for mount messages.
std::string TypeNameText(int libType) {
  char text[OUT_MAX_MESSAGE + 1] = "";
  // A negative length from the formatter is treated as an empty text. The loop then cuts trailing
  // newlines, blanks and tildes, so a text ending in " ~" and a newline loses those three
  // characters before it is put inside another message.
  int n = outFmtMsgf(text, ReturnLibTypeValue(libType));
  if (n < 0) n = 0;
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '~')) --n;
  return std::string(text, static_cast<size_t>(n));
}

// Appends at the tail. Together with RemoveAuto this lets MmsAcquireAuto move a used autochanger
// behind the others.
void InsertAuto(MmsLibDesc* lib, MmsAutoDesc* a) {
  a->library = lib;
  a->next = nullptr;
  a->prev = lib->autoTail;
  if (lib->autoTail != nullptr) lib->autoTail->next = a;
  else lib->autoHead = a;
  lib->autoTail = a;
}
void RemoveAuto(MmsLibDesc* lib, MmsAutoDesc* a) {
  if (a->prev != nullptr) a->prev->next = a->next;
  else lib->autoHead = a->next;
  if (a->next != nullptr) a->next->prev = a->prev;
  else lib->autoTail = a->prev;
  // Both links are cleared so that the removed entry holds no pointer into the list, and
  // InsertAuto can take it again.
  a->prev = a->next = nullptr;
}

// The device list of a path or a row, split at commas (at most 8 names).
void SplitDevices(const std::string& list, MmsLibAttribs* a) {
  // Empty items are skipped and names past the limit are dropped. For "a,,b" the items are "a", ""
  // and "b", which gives a count of 2. An empty list still sets the devices bit, with a count of
  // 0.
  a->deviceCount = 0;
  size_t start = 0;
  // A start equal to the length is allowed so that a trailing comma ends cleanly. For "a," the
  // second round starts at 2, finds an empty item and no comma, and leaves the loop.
  while (start <= list.size() && a->deviceCount < MMS_MAX_AUTO_DEVICES) {
    size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) StrCopyCut(a->devices[a->deviceCount++], sizeof a->devices[0], item.c_str());
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  a->present |= MMS_LA_DEVICES;
}

// Only a full database and a full log keep a code of their own. Any other table failure becomes
// MMS_RC_INTERNAL.
int TableCode(int rc) { return rc == TB_DB_FULL ? static_cast<int>(MMS_RC_DB_FULL) : rc == TB_LOG_FULL ? static_cast<int>(MMS_RC_LOG_FULL) : static_cast<int>(MMS_RC_INTERNAL); }

}  // namespace

// ---------------------------------------------------------------------------
// The attribute record and a descriptor
// ---------------------------------------------------------------------------

void mm::lib::ApplyAttribs(MmsLibDesc* d, const MmsLibAttribs* a, MmsAutoDesc* head, MmsAutoDesc* tail) {
  // The code for a legacy line is stored as the legacy type, so a descriptor filled here does not
  // carry the line code.
  d->libType = a->libType == MMS_LIBTYPE_LEGACY_LINE ? MMS_LIBTYPE_LEGACY : a->libType;
  // A number whose bit is absent keeps the value the descriptor already has, so a partial record
  // can be applied to a filled descriptor.
  if (a->present & MMS_LA_SCRATCHCAT) d->scratchCategory = a->scratchCategory;
  if (a->present & MMS_LA_PRIVATECAT) d->privateCategory = a->privateCategory;
  if (a->present & MMS_LA_ACSID) d->acsId = a->acsId;
  if (a->present & MMS_LA_SHARED) d->shared = a->shared;
  if (a->present & MMS_LA_LANFREE) d->lanFree = a->lanFree;
  if (a->present & MMS_LA_OBEYMOUNTRET) d->obeyMountRetention = a->obeyMountRetention;
  // Strings follow a different rule from the numbers above: one whose bit is absent is emptied. A
  // caller that wants to keep such a string has to supply it with its bit set.
  StrCopyCut(d->externalManager, sizeof d->externalManager, a->present & MMS_LA_EXTMANAGER ? a->externalManager : "");
  StrCopyCut(d->mediaType, sizeof d->mediaType, a->present & MMS_LA_MEDIATYPE ? a->mediaType : "");
  StrCopyCut(d->primaryLibManager, sizeof d->primaryLibManager, a->present & MMS_LA_PRIMARY ? a->primaryLibManager : "");
  StrCopyCut(d->secondaryLibManager, sizeof d->secondaryLibManager,
           a->present & MMS_LA_SECONDARY ? a->secondaryLibManager : "");
  StrCopyCut(d->wwn, sizeof d->wwn, a->present & MMS_LA_WWN ? a->wwn : "");
  StrCopyCut(d->serial, sizeof d->serial, a->present & MMS_LA_SERIAL ? a->serial : "");
  // One value is split into two flags: 0 gives 0 and 0, 1 gives 1 and 0, and 2 gives 1 and 1.
  if (a->present & MMS_LA_AUTOLABEL) {
    d->autoLabel = a->autoLabel != 0 ? 1 : 0;
    d->autoLabelOverwrite = a->autoLabel == 2 ? 1 : 0;
  }
  // The descriptor takes over the given list, and DestroyLibDesc frees it later. A list already in
  // place is not freed here, so the caller must do that first, as MmsInitAuto does. The loop sets
  // the owner that CreateAutoList leaves null.
  if (a->present & MMS_LA_DEVICES) {
    d->autoHead = head;
    d->autoTail = tail;
    for (MmsAutoDesc* x = head; x != nullptr; x = x->next) x->library = d;
  }
}

void mm::lib::RetrieveAttribs(const MmsLibDesc* d, MmsLibAttribs* a) {
  // Clearing the record first means that a field whose bit is not set reads as zero or empty. The
  // device list and the label settings are not copied out.
  std::memset(a, 0, sizeof *a);
  a->present = MMS_LA_LIBTYPE | MMS_LA_LANFREE | MMS_LA_OBEYMOUNTRET;
  a->libType = d->libType;
  a->lanFree = d->lanFree;
  a->obeyMountRetention = d->obeyMountRetention;
  // Only the fields that belong to the library's type are marked present. A scratch category left
  // in a SCSI descriptor, for instance, does not reach the record.
  switch (d->libType) {
    case MMS_LIBTYPE_ACSLS:
      a->present |= MMS_LA_ACSID;
      a->acsId = d->acsId;
      break;
    case MMS_LIBTYPE_661X:
      a->present |= MMS_LA_SCRATCHCAT | MMS_LA_PRIVATECAT;
      a->scratchCategory = d->scratchCategory;
      a->privateCategory = d->privateCategory;
      break;
    case MMS_LIBTYPE_EXTERNAL:
      a->present |= MMS_LA_EXTMANAGER;
      StrCopyCut(a->externalManager, sizeof a->externalManager, d->externalManager);
      break;
    case MMS_LIBTYPE_RSM:
      a->present |= MMS_LA_MEDIATYPE;
      StrCopyCut(a->mediaType, sizeof a->mediaType, d->mediaType);
      break;
    case MMS_LIBTYPE_SHARED:
      a->present |= MMS_LA_SHARED;
      a->shared = d->shared;
      // An empty manager name stays out of the record instead of being marked present as an empty
      // string. The same holds for the secondary manager, the WWN and the serial number.
      if (d->primaryLibManager[0] != '\0') {
        a->present |= MMS_LA_PRIMARY;
        StrCopyCut(a->primaryLibManager, sizeof a->primaryLibManager, d->primaryLibManager);
      }
      if (d->secondaryLibManager[0] != '\0') {
        a->present |= MMS_LA_SECONDARY;
        StrCopyCut(a->secondaryLibManager, sizeof a->secondaryLibManager, d->secondaryLibManager);
      }
      break;
    default:
      break;
  }
  if (d->wwn[0] != '\0') {
    a->present |= MMS_LA_WWN;
    StrCopyCut(a->wwn, sizeof a->wwn, d->wwn);
  }
  if (d->serial[0] != '\0') {
    a->present |= MMS_LA_SERIAL;
    StrCopyCut(a->serial, sizeof a->serial, d->serial);
  }
}

int MmsCreateLibDesc(const char* name, int nameLength, const MmsLibAttribs* attribs, int mode, MmsLibDesc** out) {
  *out = nullptr;
  // The caller owns the new descriptor until it is put in the library list. On failure the output
  // pointer stays null.
  auto* d = static_cast<MmsLibDesc*>(PK_ALLOC(sizeof(MmsLibDesc)));
  if (d == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "MmsLibDesc", static_cast<int>(sizeof(MmsLibDesc)));
    return MMS_RC_NO_MEMORY;
  }
  // Zeroing leaves the list pointers, counters and condition handles null, which DestroyLibDesc
  // relies on when it tests each handle.
  std::memset(d, 0, sizeof *d);
  // The name is copied by length and need not be terminated. A negative length counts as 0, and a
  // longer name is cut to fit the field with its terminator.
  size_t n = nameLength < 0 ? 0 : static_cast<size_t>(nameLength);
  if (n > sizeof d->name - 1) n = sizeof d->name - 1;
  std::memcpy(d->name, name, n);
  d->name[n] = '\0';
  // Both list ends are null, so devices named in the record do not become autochangers here.
  // MmsInitAuto builds them from the paths when the library is first used.
  if (attribs != nullptr) mm::lib::ApplyAttribs(d, attribs, nullptr, nullptr);
  d->mode = mode;
  d->noDrives = 1;
  pkCreateCondition(&d->updateDone);
  pkCreateCondition(&d->initDone);
  pkCreateCondition(&d->driveAvailable);
  pkCreateCondition(&d->driveListFree);
  pkCreateCondition(&d->autochangerFree);
  *out = d;
  return 0;
}

void DestroyAutoList(MmsAutoDesc* head) {
  while (head != nullptr) {
    // The link is read before the entry is freed, because the entry is gone afterwards.
    MmsAutoDesc* next = head->next;
    PK_FREE(head);
    head = next;
  }
}

void DestroyLibDesc(MmsLibDesc* d) {
  // Frees the descriptor but does not unlink it or free its drives. MmsDestroyLibs does both
  // before it calls this.
  if (d == nullptr) return;
  // The parts owned by the library type go first, while the descriptor they hang on is still
  // whole.
  if (d->libType == MMS_LIBTYPE_FILE) mm::file::FreeExtension(d);
  if (d->libType == MMS_LIBTYPE_661X) mm::flag::DestroyConfig(d);
  DestroyAutoList(d->autoHead);
  for (ConditionHandle* c : {&d->updateDone, &d->initDone, &d->driveAvailable, &d->driveListFree,
                             &d->autochangerFree})
    if (*c != nullptr) pkDestroyCondition(c);
  PK_FREE(d);
}

// Appends, so the list keeps the order in which libraries were loaded. MmsInitLibs initialises
// them in that order.
void MmsInsertIntoLibList(MmsLibDesc* d) {
  MmsGlobals* g = G();
  d->next = nullptr;
  d->prev = g->libTail;
  if (g->libTail != nullptr) g->libTail->next = d;
  else g->libHead = d;
  g->libTail = d;
}

void RemoveFromLibList(MmsLibDesc* d) {
  MmsGlobals* g = G();
  if (d->prev != nullptr) d->prev->next = d->next;
  else g->libHead = d->next;
  if (d->next != nullptr) d->next->prev = d->prev;
  else g->libTail = d->prev;
  // The neighbours have been joined by now. Clearing the links keeps the descriptor from pointing
  // into a list it has left.
  d->prev = d->next = nullptr;
}

// Takes no lock. Callers such as MmsTestLibraryAutomated hold the mutex over both the search and
// the use of the result, so that the descriptor cannot go away in between.
MmsLibDesc* MmsFindLibDesc(const char* name, int notChanging) {
  MmsGlobals* g = G();
  if (g == nullptr || name == nullptr) return nullptr;
  for (MmsLibDesc* d = g->libHead; d != nullptr; d = d->next) {
    if (std::strcmp(d->name, name) != 0) continue;
    // Only a library being deleted is hidden by notChanging. One being updated is still returned.
    if (notChanging != 0 && d->changeState == MMS_LIB_BEING_DELETED) return nullptr;
    return d;
  }
  return nullptr;
}

int MmsIsValidLibName(const char* name) {
  if (name == nullptr) return 0;
  size_t n = std::strlen(name);
  // The length must be 1 to 30 characters. Lower-case letters are refused, not folded, so "LIB_1"
  // passes and "lib_1" does not.
  if (n == 0 || n > 30) return 0;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("_.-+&", c) != nullptr;
    if (!ok || c == '\0') return 0;
  }
  return 1;
}

// ---------------------------------------------------------------------------
// Tests of a library
// ---------------------------------------------------------------------------

int mm::lib::FetchRow(tmTxnDesc* t, const char* name, ColumnVector* row, char* buffer, size_t size) {
  // Returns -1 after message 101 when the table cannot be opened, otherwise the fetch's own code.
  // The first column is the key and is set here, so the caller passes an empty row.
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kLibraries, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kLibraries);
    return -1;
  }
  row[0] = tbStringColumn(name);
  return tbFetch(h, row, buffer, size);
}

int MmsTestLib(tmTxnDesc* t, const char* name, int* exists, int* libType) {
  *exists = 0;
  ColumnVector row[MMS_LIB_COLUMNS] = {};
  char buffer[TB_ROW_BUFFER_SIZE];
  // This asks the table within the caller's transaction, not the list in memory. A fetch code
  // above 0 leaves *exists at 0 and the function still returns 0, so callers must look at *exists
  // and not only at the return code.
  const int rc = mm::lib::FetchRow(t, name, row, buffer, sizeof buffer);
  if (rc < 0) return MMS_RC_INTERNAL;
  if (rc == 0) {
    *exists = 1;
    if (libType != nullptr) *libType = tbIntColumn(row[1], 0);
  }
  return 0;
}

int MmsTestLibtype(const char* name, int* exists, int* libType) {
  // The counterpart of MmsTestLib for the list in memory. It returns 0 in either case, and an
  // unknown library gives type 0.
  MmsLibDesc* d = MmsFindLibDesc(name, 0);
  *exists = d != nullptr ? 1 : 0;
  if (libType != nullptr) *libType = d != nullptr ? d->libType : 0;
  return 0;
}

int MmsTestLibtypeLanfree(const char* library, int* exists, int* libType, int* lanFree, int* cached) {
  // The answers are gathered in locals under the mutex and written out after it is released. Each
  // output may be null, and an unknown library gives zeros throughout.
  int e = 0, type = 0, lf = 0, c = 0;
  if (G() != nullptr) {
    MmsLockMutex();
    if (MmsLibDesc* d = MmsFindLibDesc(library, 0)) {
      e = 1;
      type = d->libType;
      lf = d->lanFree;
      c = d->lanFreePathExists;
    }
    MmsUnlockMutex();
  }
  if (exists != nullptr) *exists = e;
  if (libType != nullptr) *libType = type;
  if (lanFree != nullptr) *lanFree = lf;
  if (cached != nullptr) *cached = c;
  return 0;
}

int MmsUpdateLibtypeSharedCache(const char* library) {
  if (G() == nullptr) return MMS_RC_NO_MATCH;
  MmsLockMutex();
  MmsLibDesc* d = MmsFindLibDesc(library, 0);
  // Sets the mark that MmsTestLibtypeLanfree returns as cached. An unknown library changes nothing
  // and gives MMS_RC_NO_MATCH.
  if (d != nullptr) d->lanFreePathExists = 1;
  MmsUnlockMutex();
  return d != nullptr ? 0 : MMS_RC_NO_MATCH;
}

int MmsTestLibraryAutomated(const char* library) {
  if (G() == nullptr) return 0;
  MmsLockMutex();
  MmsLibDesc* d = MmsFindLibDesc(library, 1);
  // Types are excluded by name, so any other type counts as automated, FILE and SHARED included.
  // An unknown library or one being deleted answers 0.
  int yes = d != nullptr && d->libType != MMS_LIBTYPE_MANUAL && d->libType != MMS_LIBTYPE_EXTERNAL &&
                    d->libType != MMS_LIBTYPE_RSM
                ? 1
                : 0;
  MmsUnlockMutex();
  return yes;
}

int MmsTestLibraryShared(const char* library) {
  if (G() == nullptr) return 0;
  MmsLockMutex();
  MmsLibDesc* d = MmsFindLibDesc(library, 1);
  // This tests the shared attribute, not the type SHARED. The two are separate fields of a
  // descriptor.
  int yes = d != nullptr && d->shared != 0 ? 1 : 0;
  MmsUnlockMutex();
  return yes;
}

int MmsServerInUse(const char* server) {
  if (G() == nullptr || server == nullptr) return 0;
  int yes = 0;
  MmsLockMutex();
  // Only SHARED libraries are examined, and the search ends at the first one that names the server
  // as its primary or secondary manager.
  for (MmsLibDesc* d = G()->libHead; d != nullptr && yes == 0; d = d->next)
    if (d->libType == MMS_LIBTYPE_SHARED &&
        (std::strcmp(d->primaryLibManager, server) == 0 || std::strcmp(d->secondaryLibManager, server) == 0))
      yes = 1;
  MmsUnlockMutex();
  return yes;
}

int MmsIsLibraryTypeShared(const char* library, int* shared, char* manager) {
  *shared = 0;
  if (manager != nullptr) manager[0] = '\0';
  tmTxnDesc* t = nullptr;
  // Runs in a transaction of its own, so each way out from here on must abort it or end it.
  if (tmBeginNamed(__FILE__, __LINE__, &t) != 0) return MMS_RC_INTERNAL;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kLibraries, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kLibraries);
    tmAbort(t);
    return MMS_RC_INTERNAL;
  }
  ColumnVector row[MMS_LIB_COLUMNS] = {};
  row[0] = tbStringColumn(library);
  char buffer[TB_ROW_BUFFER_SIZE];
  int result = MMS_RC_NO_LIBRARY;
  if (tbFetch(h, row, buffer, sizeof buffer) == 0) {
    result = 0;
    if (tbIntColumn(row[1], 0) == MMS_LIBTYPE_SHARED) {
      *shared = 1;
      // *shared is already 1 when the row holds no manager name, so the return code has to be
      // checked before the answer is used. A non-null manager buffer must hold 65 bytes.
      if (row[12].type != TB_COL_STRING) result = MMS_RC_NO_LIBRARY;
      else if (manager != nullptr) tbTextColumn(row[12], manager, 65);
    }
  }
  tmEnd(t);
  return result;
}

const char* MmsLibTypeString(int libType) {
  switch (libType) {
    case MMS_LIBTYPE_SCSI: return "SCSI";
    case MMS_LIBTYPE_661X: return "661X";
    case MMS_LIBTYPE_EXTERNAL: return "EXTERNAL";
    case MMS_LIBTYPE_ACSLS: return "ACSLS";
    case MMS_LIBTYPE_RSM: return "RSM";
    case MMS_LIBTYPE_FILE: return "FILE";
    case MMS_LIBTYPE_SHARED: return "SHARED";
    // Any type not listed, the legacy type among them, is shown as MANUAL.
    default: return "MANUAL";
  }
}

// Gives the number of the message that holds the type's name, which TypeNameText formats. Its
// cases match those of MmsLibTypeString, so a new type needs an entry in both.
int ReturnLibTypeValue(int libType) {
  switch (libType) {
    case MMS_LIBTYPE_SCSI: return 28392;
    case MMS_LIBTYPE_661X: return 28393;
    case MMS_LIBTYPE_EXTERNAL: return 28399;
    case MMS_LIBTYPE_ACSLS: return 28400;
    case MMS_LIBTYPE_RSM: return 28413;
    case MMS_LIBTYPE_FILE: return 28416;
    case MMS_LIBTYPE_SHARED: return 29314;
    default: return 28391;
  }
}

// ---------------------------------------------------------------------------
// Autochangers
// ---------------------------------------------------------------------------

int CreateAutoDesc(const char* device, const MmsLibAttribs* a, MmsAutoDesc** out) {
  *out = nullptr;
  auto* x = static_cast<MmsAutoDesc*>(PK_ALLOC(sizeof(MmsAutoDesc)));
  if (x == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "MmsAutoDesc", static_cast<int>(sizeof(MmsAutoDesc)));
    return MMS_RC_NO_MEMORY;
  }
  // The new descriptor is not linked and has no library yet. InsertAuto or ApplyAttribs sets the
  // owner.
  std::memset(x, 0, sizeof *x);
  StrCopyCut(x->dev, sizeof x->dev, device);
  x->handle = -1;
  x->online = 1;
  std::string own = OwnServerName();
  // A source equal to this server's own name is stored as MMS_LOCAL_SERVER, and MmsAcquireLibPath
  // turns it back into the real name when it asks for the path. Without a path source the server's
  // own name is stored as it is.
  if (a != nullptr && (a->present & MMS_LA_PATHSOURCE) != 0) {
    const char* source = a->sourceName != nullptr ? a->sourceName : "";
    StrCopyCut(x->sourceName, sizeof x->sourceName, own == source ? MMS_LOCAL_SERVER : source);
    x->sourceType = a->sourceType;
    x->dmType = a->dmType;
  } else {
    StrCopyCut(x->sourceName, sizeof x->sourceName, own.c_str());
    x->sourceType = NA_SOURCE_SERVER;
    x->dmType = 0;
  }
  *out = x;
  return 0;
}

int CreateAutoList(const MmsLibAttribs* a, MmsAutoDesc** head, MmsAutoDesc** tail) {
  *head = *tail = nullptr;
  // A record without devices gives an empty list and success, so the caller cannot read an empty
  // list as a failure.
  if ((a->present & MMS_LA_DEVICES) == 0) return 0;
  for (int i = 0; i < a->deviceCount && i < MMS_MAX_AUTO_DEVICES; ++i) {
    if (a->devices[i][0] == '\0') continue;
    MmsAutoDesc* x = nullptr;
    int rc = CreateAutoDesc(a->devices[i], a, &x);
    if (rc != 0) {
      // The list is all or nothing: when one entry fails, the ones already built are freed and
      // both ends are reset to null.
      DestroyAutoList(*head);
      *head = *tail = nullptr;
      return rc;
    }
    // Linked by hand because there is no library yet for InsertAuto to work on.
    x->prev = *tail;
    if (*tail != nullptr) (*tail)->next = x;
    else *head = x;
    *tail = x;
  }
  return 0;
}

int MmsInitAuto(MmsLibDesc* lib) {
  const mm::MmsNeighbourVector& n = mm::Neighbours();
  char source[65] = "";
  int sourceType = 0, destType = NA_DEST_LIBRARY, online = 0;
  char devices[4097] = "";
  // The name, type and transaction are copied while the mutex is held, since the path calls run
  // without it. The caller enters with the mutex held and gets it back held on each return.
  std::string name = lib->name;
  int libType = lib->libType;
  tmTxnDesc* t = lib->txnContext;
  MmsUnlockMutex();
  int rc = n.testPath(t, name.c_str(), source, nullptr, &sourceType, &destType, 1, &online);
  // The source name and type filled in by testPath are the input here, so the two calls must stay
  // in this order.
  if (rc == 0) rc = n.getDevice(t, source, name.c_str(), nullptr, sourceType, NA_DEST_LIBRARY, devices, sizeof devices, 0);
  MmsLockMutex();
  if (rc != 0) {
    int code = MmsTranslateNaRc(rc);
    outMountMsgf(8843, TypeNameText(libType).c_str(), name.c_str());
    return code;
  }
  MmsLibAttribs a{};
  a.libType = libType;
  a.present = MMS_LA_LIBTYPE | MMS_LA_PATHSOURCE;
  SplitDevices(devices, &a);
  a.sourceName = source;
  a.sourceType = sourceType;
  a.dmType = 0;
  MmsAutoDesc* head = nullptr;
  MmsAutoDesc* tail = nullptr;
  rc = CreateAutoList(&a, &head, &tail);
  if (rc != 0) return rc;
  // The old list is freed only once the new one is complete, so a failure above leaves the library
  // with the list it had.
  DestroyAutoList(lib->autoHead);
  lib->autoHead = lib->autoTail = nullptr;
  mm::lib::ApplyAttribs(lib, &a, head, tail);
  return 0;
}

int MmsAcquireLibPath(MmsLibDesc* lib, MmsAutoDesc* x, int markInUse, int /*startRemote*/) {
  const mm::MmsNeighbourVector& n = mm::Neighbours();
  char source[65] = "";
  int sourceType = 0;
  // A null autochanger means an empty source name, so the question is whether the library has a
  // path at all. MmsAcquireAuto asks this only to decide on a message.
  if (x != nullptr) {
    // The temporary string lives until the end of this whole statement, so its text is still valid
    // while it is copied.
    StrCopyCut(source, sizeof source,
             std::strcmp(x->sourceName, MMS_LOCAL_SERVER) == 0 ? OwnServerName().c_str() : x->sourceName);
    sourceType = x->sourceType;
  }
  std::string name = lib->name;
  tmTxnDesc* t = lib->txnContext;
  // While a library path is being defined, the tests and the in-use mark are skipped and the
  // result is 0.
  bool skip = lib->addLibPath != 0;
  // The mutex is given up during the path calls and taken again before returning. Anything the
  // caller read from the library or its list before this call may have changed.
  MmsUnlockMutex();
  int rc = 0;
  if (!skip) {
    int destType = NA_DEST_LIBRARY, online = 0;
    rc = n.testPath(t, name.c_str(), source, nullptr, &sourceType, &destType, 1, &online);
    if (rc != 0) {
      rc = MmsTranslateNaRc(rc);
    } else if (sourceType != NA_SOURCE_SERVER) {
      // Control devices behind data movers need the data-mover layer,
      // which this build does not hold: the data mover counts as off line.
      TRACE(TR_MMSBASE, "Data mover %s unavailable.\n", source);
      rc = 255;
    } else {
      char device[4097] = "";
      rc = n.getDevice(t, source, name.c_str(), nullptr, sourceType, NA_DEST_LIBRARY, device, sizeof device,
                       markInUse);
      if (rc != 0) rc = MmsTranslateNaRc(rc);
    }
  }
  MmsLockMutex();
  if (rc == 0) lib->remoteLib = 0;
  return rc;
}

void MmsReleaseLibPath(MmsAutoDesc* x) {
  MmsLibDesc* lib = x->library;
  const mm::MmsNeighbourVector& n = mm::Neighbours();
  // All arguments are copied before the mutex is released for the reset call. The source name is
  // translated as in MmsAcquireLibPath, so that the mark is cleared under the name it was set
  // with.
  std::string source =
      std::strcmp(x->sourceName, MMS_LOCAL_SERVER) == 0 ? OwnServerName() : std::string(x->sourceName);
  std::string name = lib->name;
  std::string device = x->dev;
  int sourceType = x->sourceType;
  bool skip = lib->addLibPath != 0;
  MmsUnlockMutex();
  if (!skip) n.resetInUse(source.c_str(), name.c_str(), nullptr, sourceType, NA_DEST_LIBRARY, device.c_str());
  MmsLockMutex();
  lib->remoteLib = 0;
}

int MmsAcquireAuto(MmsLibDesc* lib, int wait, MmsAutoOpenFunc open, MmsAutoDesc** out) {
  *out = nullptr;
  // The function takes the mutex itself and gives it up on each way out, so it must be entered
  // without it.
  MmsLockMutex();
  // The definition of a library path builds the configuration through the
  // path being added (addLibPath): it does not wait for its own update.
  while (lib->updateCount > 0 && lib->addLibPath == 0) pkWaitCondition(&lib->updateDone, &G()->mutex);
  // Taken before any step that gives up the mutex, because MmsDestroyLibs does not free a library
  // with a reference. Each failure below gives it back, and on success it stays until
  // MmsReleaseAuto.
  lib->referenceCount += 1;
  int rc = 0;
  // The list is built from the paths only when the library is not yet on line and has no
  // autochanger.
  if (lib->addLibPath == 0 && lib->online == 0 && lib->autoHead == nullptr) rc = MmsInitAuto(lib);
  MmsAutoDesc* chosen = nullptr;
  bool marked = false;
  while (rc == 0 && chosen == nullptr) {
    if (lib->autoHead == nullptr) {
      rc = MMS_RC_INTERNAL;
      // The result is already an error. This call only decides whether message 8843 is given as
      // well.
      if (lib->addLibPath == 0 && MmsAcquireLibPath(lib, nullptr, 0, 0) != 0)
        outMountMsgf(8843, TypeNameText(lib->libType).c_str(), lib->name);
      break;
    }
    int last = 0;
    for (MmsAutoDesc* x = lib->autoHead; x != nullptr; x = x->next) {
      if (x->busy != 0) continue;
      last = MmsAcquireLibPath(lib, x, 1, 1);
      // busy is tested again because MmsAcquireLibPath released the mutex, and another thread may
      // have taken this autochanger meanwhile.
      if (last == 0 && x->busy == 0) {
        chosen = x;
        marked = true;
        break;
      }
    }
    if (chosen != nullptr) break;
    // A last value of 0 means that the autochangers were busy, not that a path failed. For a 661X
    // library 257 is handled in the same way.
    if (last == 0 || (last == 257 && lib->libType == MMS_LIBTYPE_661X)) {
      // A 661X library does not wait for a busy autochanger. It gets a further descriptor for the
      // device of the first one, so several operations can run side by side.
      if (lib->libType == MMS_LIBTYPE_661X) {
        MmsAutoDesc* copy = nullptr;
        MmsLibAttribs a{};
        a.present = MMS_LA_PATHSOURCE;
        a.sourceName = lib->autoHead->sourceName;
        a.sourceType = lib->autoHead->sourceType;
        a.dmType = lib->autoHead->dmType;
        rc = CreateAutoDesc(lib->autoHead->dev, &a, &copy);
        if (rc != 0) break;
        // CreateAutoDesc may have replaced the server's own name by MMS_LOCAL_SERVER. Copying
        // again keeps the name exactly as the first entry has it.
        StrCopyCut(copy->sourceName, sizeof copy->sourceName, lib->autoHead->sourceName);
        InsertAuto(lib, copy);
        // marked stays false here because no path was marked for the copy, so a failed open below
        // does not reset one.
        chosen = copy;
        break;
      }
    } else {
      outMountMsgf(8870, lib->name);
      // The code is that of the last free autochanger tried. If the first gives 257 and the second
      // 255, the caller gets 255.
      rc = last;
      break;
    }
    // After waking, the loop searches again from the head of the list, since another waiter may
    // have been quicker. Without wait the caller gets MMS_RC_INTERNAL at once.
    if (wait != 0) pkWaitCondition(&lib->autochangerFree, &G()->mutex);
    else rc = MMS_RC_INTERNAL;
  }
  if (rc != 0 || chosen == nullptr) {
    if (lib->referenceCount > 0) lib->referenceCount -= 1;
    MmsUnlockMutex();
    return rc != 0 ? rc : MMS_RC_INTERNAL;
  }
  chosen->busy = 1;
  // Moving the chosen entry to the tail spreads the use. With A, B and C in the list and A chosen,
  // the order becomes B, C, A, and the next search starts at B.
  RemoveAuto(lib, chosen);
  InsertAuto(lib, chosen);
  MmsUnlockMutex();
  // The open runs without the mutex. The busy mark set above keeps other threads from choosing
  // this autochanger meanwhile.
  rc = open != nullptr ? open(chosen) : 0;
  if (rc != 0) {
    // A failed open undoes the steps above: the busy mark, the reference and, if one was set, the
    // path mark. The broadcast then lets waiting threads try again.
    MmsLockMutex();
    chosen->busy = 0;
    if (lib->referenceCount > 0) lib->referenceCount -= 1;
    if (marked) MmsReleaseLibPath(chosen);
    pkBroadcastCondition(&lib->autochangerFree);
    MmsUnlockMutex();
    return rc;
  }
  *out = chosen;
  return 0;
}

void MmsReleaseAuto(MmsAutoDesc* x, MmsAutoCloseFunc close) {
  if (x == nullptr) return;
  // The close comes before busy is cleared, so no other thread can be handed the autochanger while
  // it is still being closed.
  if (close != nullptr) close(x);
  MmsLockMutex();
  MmsLibDesc* lib = x->library;
  x->busy = 0;
  if (lib->referenceCount > 0) lib->referenceCount -= 1;
  MmsReleaseLibPath(x);
  // Sent after the path mark is reset, so a thread that wakes finds both the autochanger and its
  // path free.
  pkBroadcastCondition(&lib->autochangerFree);
  MmsUnlockMutex();
}

void MmsBeginLibUpdate(MmsLibDesc* lib) {
  // Updates are counted because several can overlap. The mutex is not taken here, so the caller
  // must hold it.
  lib->updateCount += 1;
  lib->changeState = MMS_LIB_BEING_UPDATED;
}

void MmsEndLibUpdate(MmsLibDesc* lib, int abandoned) {
  if (lib->updateCount > 0) lib->updateCount -= 1;
  // With two updates open, the first end lowers the count to 1 and leaves the state alone. Only
  // the second makes the library stable again.
  if (lib->updateCount == 0) lib->changeState = MMS_LIB_STABLE;
  // An abandoned update wakes the waiters even while others are open. This does no harm in
  // MmsAcquireAuto, which tests the count again after each wake.
  if (lib->updateCount == 0 || abandoned != 0) pkBroadcastCondition(&lib->updateDone);
}

// ---------------------------------------------------------------------------
// Loads at start-up
// ---------------------------------------------------------------------------

namespace {

// Every row of a table, read before any of them is changed.
int ReadRows(TableHandle* h, const char* table, int columns, std::vector<tb::CopiedRow>* rows) {
  // The search has no bounds, so it covers the whole table.
  if (tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return MMS_RC_INTERNAL;
  }
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    std::vector<ColumnVector> row(static_cast<size_t>(columns));
    int rc = tbFetchNext(h, row.data(), buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) {
      outMsgf(105, __FILE__, __LINE__, table);
      return MMS_RC_INTERNAL;
    }
    rows->emplace_back(columns);
    // The same buffer serves each fetch, so the row is copied before the next round overwrites it.
    rows->back().Take(row.data());
  }
}

// Deletes the row and inserts it again with column `column` absent: 0 when
// converted; 1 when the delete failed (the row stays as it was); else the
// code of a failed insert.
int RewriteWithout(TableHandle* h, tb::CopiedRow row, int column) {
  // The delete works on a copy of the row, which leaves the original values intact for the insert
  // that follows.
  tb::CopiedRow key = row;
  char buffer[TB_ROW_BUFFER_SIZE];
  int rc = tbDelete(h, key.Cols(), buffer, sizeof buffer);
  if (rc != 0) {
    outMsgf(104, __FILE__, __LINE__, rc, kLibraries);
    return 1;
  }
  row.SetNull(column);
  rc = tbInsert(h, row.Cols());
  if (rc != 0) {
    outMsgf(102, __FILE__, __LINE__, rc, kLibraries);
    // The old row is already deleted at this point. The code tells LoadLibs to stop, whereas a 1
    // lets it go on with the unchanged row.
    return TableCode(rc);
  }
  return 0;
}

// 1 when a drive of the library has a device type other than CARTRIDGE.
int AnyNonCartridgeDrive(tmTxnDesc* t, const char* library, int* answer) {
  *answer = 0;
  TableHandle* h = nullptr;
  int rc = tbOpen(t, kDrives, &h);
  if (rc != 0) return rc;
  // The lower and upper bounds are the same name, so only the drives of this library are read.
  ColumnVector low[1] = {tbStringColumn(library)};
  ColumnVector high[1] = {tbStringColumn(library)};
  rc = tbSearchBounds(h, low, 1, 0, high, 1, 0);
  if (rc != 0) return rc;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    ColumnVector row[MMS_DRIVE_COLUMNS] = {};
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) return rc;
    // The scan goes on after the first match, so a read failure further down is still reported to
    // the caller.
    if (tbIntColumn(row[3], 0) != 3) *answer = 1;
  }
}

// Every row of the library table, open in *h: 0; the read's failure; or,
// when the table could not be opened, the open's code in *opened after
// message 101.
int LibraryRows(tmTxnDesc* t, TableHandle** h, std::vector<tb::CopiedRow>* rows, int* opened) {
  *opened = tbOpen(t, kLibraries, h);
  // The open's code is returned separately so that MmsLoadSharedLibrary can tell a missing
  // database session from a failed read.
  if (*opened != 0) {
    outMsgf(101, __FILE__, __LINE__, *opened, kLibraries);
    return *opened;
  }
  return ReadRows(*h, kLibraries, MMS_LIB_COLUMNS, rows);
}

int LoadLibs(tmTxnDesc* t) {
  const mm::MmsNeighbourVector& n = mm::Neighbours();
  TableHandle* h = nullptr;
  std::vector<tb::CopiedRow> rows;
  int opened = 0;
  int rc = LibraryRows(t, &h, &rows, &opened);
  if (opened != 0) return MMS_RC_INTERNAL;
  if (rc != 0) return rc;
  for (tb::CopiedRow& row : rows) {
    MmsLibAttribs a{};
    GetLibAttribs(&a, row.Cols());
    std::string name = row.Text(0);
    // Rows of earlier levels: the device list and the external manager
    // become paths, once.
    if (!row.Null(2)) {
      int p = n.defineServerPath(t, kConsole, NA_DEST_LIBRARY, name.c_str(), nullptr, row.Text(2).c_str());
      // An existing path counts as converted, so a start after an interrupted conversion can
      // finish the job. With any other code outside this test, the row keeps its column and the
      // next start tries again.
      if (p == 0 || p == NA_RC_PATH_EXISTS || p == 22) {
        int w = RewriteWithout(h, row, 2);
        if (w > 1) return w;
        if (w == 0) {
          // The copy in memory must lose the column too. The rewrite for column 8 below inserts
          // this copy, and would otherwise bring the device list back.
          row.SetNull(2);
          a.present &= ~MMS_LA_DEVICES;
          a.deviceCount = 0;
        }
      }
    }
    if (!row.Null(8)) {
      int p = n.defineExtMgrPath(t, kConsole, NA_DEST_LIBRARY, name.c_str(), nullptr, row.Text(8).c_str());
      if (p == 0 || p == NA_RC_PATH_EXISTS || p == 22) {
        int w = RewriteWithout(h, row, 8);
        if (w > 1) return w;
        if (w == 0) {
          row.SetNull(8);
          a.present &= ~MMS_LA_EXTMANAGER;
          a.externalManager[0] = '\0';
        }
      }
    }
    // Applies only to rows that hold the old category and no scratch category, so a row converted
    // here is not changed again at the next start.
    if ((a.present & MMS_LA_OLDCATEGORY) != 0 && (a.present & MMS_LA_SCRATCHCAT) == 0) {
      int other = 0;
      int32_t category = a.oldCategory;
      rc = AnyNonCartridgeDrive(t, name.c_str(), &other);
      if (rc == 0) {
        // other is 0 or 1. An old category of 300 stays 300 when all drives are of type CARTRIDGE
        // or there are none, and becomes 301 when one is not.
        category += other;
        ColumnVector update[MMS_LIB_COLUMNS] = {};
        // Only the key and column 20 are filled in, and column 20 is the one named in the update.
        update[0] = tbBytesColumn(name.data(), name.size());
        update[20] = tbInt32Column(category);
        rc = tbUpdate(h, update, 20);
      }
      if (rc != 0) {
        OUT_DIAG("Unable to update scratch category; rc = %d, cat=%d, lib=%s.~", rc, static_cast<int>(category),
                 name.c_str());
        return MMS_RC_INTERNAL;
      }
      a.present |= MMS_LA_SCRATCHCAT;
      a.scratchCategory = static_cast<uint16_t>(category);
    }
    MmsLibDesc* d = nullptr;
    // A failure here ends the load, but the libraries inserted before it stay in the list.
    if (MmsCreateLibDesc(name.data(), static_cast<int>(name.size()), &a, 0, &d) != 0) {
      OUT_DIAG("Error creating MMS library descriptor.~");
      return MMS_RC_INTERNAL;
    }
    MmsInsertIntoLibList(d);
  }
  return 0;
}

}  // namespace

int MmsLoadLibs(tmTxnDesc* t) {
  int rc = LoadLibs(t);
  if (rc != 0) OUT_DIAG("Could not complete the LOAD LIBRARY command.~");
  return rc;
}

int MmsLoadSharedLibrary(tmTxnDesc* t) {
  const mm::MmsNeighbourVector& n = mm::Neighbours();
  // The lock is taken before the table is read, and without it nothing is loaded.
  if (n.lockUniverse(t, 3) != 0) return MMS_RC_NO_UNIVERSE;
  std::string own = OwnServerName();
  TableHandle* h = nullptr;
  std::vector<tb::CopiedRow> rows;
  int opened = 0;
  int rc = LibraryRows(t, &h, &rows, &opened);
  // The database server cannot be reached: the agent starts without its
  // SHARED libraries (every mount then fails with its own message).
  if (opened == TB_NO_SESSION) return 0;
  if (opened != 0) return MMS_RC_INTERNAL;
  if (rc != 0) return rc;
  for (tb::CopiedRow& row : rows) {
    if (row.Int(1) != MMS_LIBTYPE_SHARED) continue;
    std::string name = row.Text(0);
    std::string manager = row.Text(12);
    // A manager that cannot be added or reached costs only its own library. The loop goes on, so
    // one failing manager does not keep the agent from starting.
    if (n.addToServerList(manager.c_str()) != 0) continue;
    SmServSess* session = nullptr;
    if (n.libraryServOpen(&session, manager.c_str()) != 0) continue;
    int32_t count = 0;
    int q = n.queryLibraryPath(session, name.c_str(), &count, own.c_str());
    // The session is closed before the answer is judged, so the continue below does not leave it
    // open.
    n.servClose(session);
    if (q != 0 || count <= 0) {
      TRACE(TR_MMSBASE, "Library manager %s has no path for %s to library %s.\n", manager.c_str(), own.c_str(),
            name.c_str());
      continue;
    }
    // A name already in the list is passed over, so a repeated load does not create a second
    // descriptor for it.
    if (MmsFindLibDesc(name.c_str(), 0) != nullptr) continue;
    MmsLibAttribs a{};
    GetLibAttribs(&a, row.Cols());
    MmsLibDesc* d = nullptr;
    // The descriptor is created with mode 1, while LoadLibs uses 0.
    if (MmsCreateLibDesc(name.data(), static_cast<int>(name.size()), &a, 1, &d) != 0) {
      OUT_DIAG("Error creating MMS library descriptor.~");
      return MMS_RC_INTERNAL;
    }
    MmsInsertIntoLibList(d);
  }
  return 0;
}

int MmsInitLibs() {
  MmsGlobals* g = G();
  if (g == nullptr) return 0;
  for (MmsLibDesc* d = g->libHead; d != nullptr; d = d->next) {
    int rc = MmsLtsInitialize(d);
    // The first failure ends the loop, so the libraries after it in the list stay uninitialised.
    if (rc != 0) {
      OUT_DIAG("Error initializing library %s; rc=%d.~", d->name, rc);
      return rc;
    }
  }
  return 0;
}

namespace {

// How long the halt waits, on the program's clock, for the threads that
// still use libraries (a mount, a poll round, a definition) to let go.
constexpr int32_t kHaltWaitMs = 30 * 1000;

// A thread may still use the library or one of its drives: it holds a
// reference (an operation, a mounted volume, a polling round), or the
// library is being changed, initialised, or its drive list is marked.
bool LibraryInUse(const MmsLibDesc* d) {
  return d->referenceCount > 0 || d->updateCount > 0 || d->initializing != 0 || d->driveListBusy != 0 ||
         d->borrowedDrives > 0 || d->changeState != MMS_LIB_STABLE;
}

MmsLibDesc* FirstInUse(MmsGlobals* g) {
  // Returns the first match in list order. The caller holds the mutex, since the counters are
  // changed under it.
  for (MmsLibDesc* d = g->libHead; d != nullptr; d = d->next)
    if (LibraryInUse(d)) return d;
  return nullptr;
}

}  // namespace

void MmsDestroyLibs() {
  MmsGlobals* g = G();
  if (g == nullptr) return;
  // Wait (the mutex given up meanwhile) until no thread can still use a
  // descriptor; one still in use after the wait is left as it is rather
  // than freed under its user.
  PkTime start{};
  pkGetTime(&start);
  // The list is searched anew after each wait, because it may have changed while the mutex was
  // released. The caller must hold the mutex on entry, as the timed wait gives it up and takes it
  // again.
  for (MmsLibDesc* busy = FirstInUse(g); busy != nullptr; busy = FirstInUse(g)) {
    PkTime now{};
    pkGetTime(&now);
    if (pkSubTime(&now, &start) >= kHaltWaitMs) break;
    // The wait is kept short because a reference can be dropped without a signal on updateDone.
    // MmsReleaseAuto, for example, signals autochangerFree, and the next round then notices the
    // change.
    pkTimedWaitCondition(&busy->updateDone, &g->mutex, 200);
  }
  for (MmsLibDesc* d = g->libHead; d != nullptr;) {
    // Read first, because the descriptor may be freed below.
    MmsLibDesc* next = d->next;
    if (LibraryInUse(d)) {
      OUT_DIAG("Library %s is still in use at halt; its descriptor is kept.~", d->name);
    } else {
      // The loop ends when the head is null, so it depends on each drive being taken off the list
      // before it is destroyed.
      while (MmsDriveDesc* drive = d->driveHead) {
        MmsRemoveFromDriveList(d, drive);
        MmsDestroyDriveDesc(drive);
      }
      // Unlinked before it is freed, so the list does not point at a freed descriptor and the kept
      // ones stay joined.
      RemoveFromLibList(d);
      DestroyLibDesc(d);
    }
    d = next;
  }
}
