// Library definition, update and deletion, each in two halves: the Begin
// half checks, lets the library type check and prepare, writes the row of
// "MMS.Libraries" in the caller's transaction and records an action; the
// End half (run by the media-management participant when the transaction
// ends) makes the change final in memory or undoes it. Libraries of mode 1
// (no catalogue: the device configuration file) change at once. Also the
// parser of the library parameters. See library/README.md ("Library
// definitions").
#include <cctype>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "device/pvr.h"
#include "device/pvr_platform.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mm_int.h"
#include "san/na.h"
#include "table/tb.h"

// The data-mover session calls of the device layer.
void* pvrRemoteInitDesc(void* session, const char* name, int type);
// The result replaces the caller's session pointer, as MmsUpdateLib does when it stores it back in
// lib->remoteSession.
void* pvrRemoteFreeDesc(void* session);
int PvrRemoteStartSession(void* session);
void PvrRemoteEndSession(void* session);

namespace {

constexpr const char* kLibraries = "MMS.Libraries";
constexpr int kUniverseExclusive = 6;
constexpr int kParseError = 3;
constexpr int kLibExists = 143;
constexpr int kLibHasDrives = 148;
constexpr int kNotChangeable = 163;
constexpr int kLibInUse = 172;
constexpr int kLibUpdating = 243;
constexpr int kMoverSession = 253;
constexpr int kLibHasPath = 254;
// Upper bound of the SCRATCHCATEGORY and PRIVATECATEGORY values unless the platform option for
// reserved categories raises it to 65535.
constexpr int kMaxCategory = 65279;

MmsGlobals* G() { return MmsGetGlobals(); }

using mm::Upper;
using mm::JoinTransaction;
using mm::Decimal;

// Keeps a full database and a full log apart for the caller; all other table codes become the
// internal error.
int TableCode(int rc) {
  return rc == TB_DB_FULL ? static_cast<int>(MMS_RC_DB_FULL)
                          : rc == TB_LOG_FULL ? static_cast<int>(MMS_RC_LOG_FULL) : static_cast<int>(MMS_RC_INTERNAL);
}

// Wakes the waiters for the end of the library's updates once none is left.
void UpdateEnded(MmsLibDesc* lib) {
  // The caller holds the media-management mutex. With two updates running, the first to end takes
  // the count from 2 to 1 and the library stays in the updated state; the second takes it to 0,
  // makes it stable and wakes the waiters.
  if (lib->updateCount > 0) lib->updateCount -= 1;
  if (lib->updateCount == 0) {
    lib->changeState = MMS_LIB_STABLE;
    pkBroadcastCondition(&lib->updateDone);
  }
}

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

enum LibKeyword {
  kLibType, kScratch, kPrivate, kExtManager, kAcsId, kMediaType, kShared, kPrimary, kSecondary, kWwn, kSerial,
  kLanFree, kObeyRetention, kAutoLabel,
};
// One keyword of the library commands: the full name, the minimum passed to Abbrev, the case that
// LibParser::Value handles, and the bit of MmsLibAttribs::present that records it as given.
struct KeywordRow {
  const char* name;
  int minimum;
  LibKeyword keyword;
  uint32_t bit;
};
const KeywordRow kLibKeywords[] = {
    {"LIBTYPE", 4, kLibType, MMS_LA_LIBTYPE},
    {"SCRATCHCATEGORY", 10, kScratch, MMS_LA_SCRATCHCAT},
    {"PRIVATECATEGORY", 10, kPrivate, MMS_LA_PRIVATECAT},
    {"EXTERNALMANAGER", 8, kExtManager, MMS_LA_EXTMANAGER},
    {"ACSID", 5, kAcsId, MMS_LA_ACSID},
    {"MEDIATYPE", 6, kMediaType, MMS_LA_MEDIATYPE},
    {"SHARED", 5, kShared, MMS_LA_SHARED},
    {"PRIMARYLIBMANAGER", 4, kPrimary, MMS_LA_PRIMARY},
    {"SECONDARYLIBMANAGER", 2, kSecondary, MMS_LA_SECONDARY},
    {"WWN", 3, kWwn, MMS_LA_WWN},
    {"SERIAL", 3, kSerial, MMS_LA_SERIAL},
    {"LANFREE", 4, kLanFree, MMS_LA_LANFREE},
    {"OBEYMOUNTRETENTION", 10, kObeyRetention, MMS_LA_OBEYMOUNTRET},
    {"AUTOLABEL", 5, kAutoLabel, MMS_LA_AUTOLABEL},
};

// One word a keyword accepts as its value, with the number that is stored for it.
struct ValueRow {
  const char* name;
  int minimum;
  int value;
};
const ValueRow kLibTypes[] = {
    {"MANUAL", 3, MMS_LIBTYPE_MANUAL}, {"SCSI", 4, MMS_LIBTYPE_SCSI},         {"661X", 4, MMS_LIBTYPE_661X},
    {"ACSLS", 5, MMS_LIBTYPE_ACSLS},   {"EXTERNAL", 3, MMS_LIBTYPE_EXTERNAL}, {"RSM", 3, MMS_LIBTYPE_RSM},
    {"FILE", 4, MMS_LIBTYPE_FILE},     {"SHARED", 5, MMS_LIBTYPE_SHARED},
};
const ValueRow kYesNo[] = {{"YES", 1, 1}, {"NO", 1, 0}};
const ValueRow kAutoLabels[] = {{"YES", 1, 1}, {"NO", 1, 0}, {"OVERWRITE", 9, 2}};

template <size_t N>
bool Choice(const ValueRow (&rows)[N], const std::string& value, int* out) {
  // The first row that Abbrev accepts decides. If none does, out is left as it was and the caller
  // reports the bad value.
  for (const ValueRow& r : rows)
    if (Abbrev(value.c_str(), r.name, r.minimum) != 0) {
      *out = r.value;
      return true;
    }
  return false;
}

// An empty string passes, which is why the WWN case tests for an empty value first.
bool IsHex(const std::string& v) {
  for (char c : v)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A value that the device configuration line writes unquoted: a blank, an
// "=" or a double quote would change what the line defines when it is read.
bool BreaksLine(const std::string& v) { return v.find_first_of(" \t=\"") != std::string::npos; }

// A value that the line writes in double quotes: a double quote or a
// control character would end the value, or the line, early.
bool BreaksQuoted(const std::string& v) {
  for (char c : v)
    if (c == '"' || std::iscntrl(static_cast<unsigned char>(c))) return true;
  return false;
}

// Turns the command's keyword and value pairs into an attribute record. Run looks up each keyword
// and refuses repeats, Value checks and stores one value, and Say writes the message and supplies
// the return code. The parser keeps pointers to the command and the record, so both must outlive
// it.
class LibParser {
 public:
  LibParser(admCmdDesc* cmd, MmsLibAttribs* out) : cmd_(cmd), out_(out) {}
  int Run();

 private:
  int Say(int number, const char* insert) {
    outTextf(cmd_->outputStream, number, cmd_->commandName, insert);
    return kParseError;
  }
  int Value(const KeywordRow& k, const std::string& raw);
  // Tells DEFINE from the other commands by the first six characters of the command name; Value
  // needs it because an empty manager name is refused only on DEFINE.
  bool IsDefine() const { return std::strncmp(cmd_->commandName, "DEFINE", 6) == 0; }

  admCmdDesc* cmd_;
  MmsLibAttribs* out_;
};

int LibParser::Value(const KeywordRow& k, const std::string& raw) {
  // Most values are compared and stored in upper case. The external manager and the media type are
  // stored from raw instead, so their case survives.
  const std::string v = Upper(raw);
  int choice = 0;
  long n = 0;
  switch (k.keyword) {
    case kLibType:
      // A type must be both a known word and one the platform supports; either failure gives the
      // same message.
      if (!Choice(kLibTypes, v, &choice) || PvrPlatformSupportsLibType(choice) == 0) return Say(8366, k.name);
      if (choice == MMS_LIBTYPE_FILE) {
        const ServerOptions* o = optServerOptions();
        // FILE libraries can be switched off by a server option. If the options cannot be had, the
        // type is allowed.
        if (o != nullptr && o->enableFileLibraries == 0) {
          outTextf(cmd_->outputStream, 8924, cmd_->positionalCount >= 3 ? cmd_->tokens[2] : "");
          return kParseError;
        }
      }
      out_->libType = choice;
      return 0;
    case kScratch:
    case kPrivate: {
      const PlatformOptions* p = psPlatformOptions();
      // Both bounds fit the 16-bit field, so the cast below loses nothing. With the option off the
      // bound is 65279, with it on 65535.
      const long high = p != nullptr && p->allow661xReservedCat != 0 ? 65535 : kMaxCategory;
      if (!Decimal(v, 1, high, &n)) return Say(8366, k.name);
      (k.keyword == kScratch ? out_->scratchCategory : out_->privateCategory) = static_cast<uint16_t>(n);
      return 0;
    }
    case kExtManager:
      // The length and character checks come before the copy, so an overlong value is refused with
      // a message instead of being cut. This value is written in double quotes, hence BreaksQuoted
      // and not BreaksLine.
      if (raw.size() > 4096 || BreaksQuoted(raw)) return Say(8366, k.name);
      StrCopyCut(out_->externalManager, sizeof out_->externalManager, raw.c_str());
      return 0;
    case kAcsId:
      if (!Decimal(v, 0, 126, &n)) return Say(8366, k.name);
      out_->acsId = static_cast<int32_t>(n);
      return 0;
    case kMediaType:
      if (raw.size() > 64 || BreaksQuoted(raw)) return Say(8366, k.name);
      StrCopyCut(out_->mediaType, sizeof out_->mediaType, raw.c_str());
      return 0;
    case kShared:
    case kLanFree:
    case kObeyRetention:
      if (!Choice(kYesNo, v, &choice)) return Say(8366, k.name);
      (k.keyword == kShared ? out_->shared : k.keyword == kLanFree ? out_->lanFree : out_->obeyMountRetention) =
          choice;
      return 0;
    case kAutoLabel:
      if (!Choice(kAutoLabels, v, &choice)) return Say(8366, k.name);
      out_->autoLabel = static_cast<uint8_t>(choice);
      return 0;
    case kPrimary:
    case kSecondary:
      // On a command other than DEFINE an empty name goes through and is stored as an empty
      // string, while the bit in present still marks it as given.
      if (v.empty() && IsDefine()) return Say(2020, v.c_str());
      if (v.size() > 64 || BreaksLine(v)) return Say(8366, k.name);
      StrCopyCut(k.keyword == kPrimary ? out_->primaryLibManager : out_->secondaryLibManager,
               sizeof out_->primaryLibManager, v.c_str());
      return 0;
    case kWwn:
      if (v.empty()) return Say(2020, v.c_str());
      if (v.size() > 16 || BreaksLine(v)) return Say(8366, k.name);
      // An empty value or a non-hexadecimal digit gives message 2020; a value that is too long or
      // would break the configuration line gives 8366.
      if (!IsHex(v)) return Say(2020, v.c_str());
      StrCopyCut(out_->wwn, sizeof out_->wwn, v.c_str());
      return 0;
    case kSerial:
      if (v.empty()) return Say(2020, v.c_str());
      if (v.size() > 64 || BreaksLine(v)) return Say(8366, k.name);
      StrCopyCut(out_->serial, sizeof out_->serial, v.c_str());
      return 0;
  }
  return Say(8366, k.name);
}

int LibParser::Run() {
  // Clearing the record first matters because present doubles as the memory of which keywords have
  // been seen.
  std::memset(out_, 0, sizeof *out_);
  return mm::ForEachKeywordValue(cmd_, [this](const char* token, const char* value) {
    const std::string keyword = Upper(token);
    const KeywordRow* k = nullptr;
    for (const KeywordRow& row : kLibKeywords)
      if (Abbrev(keyword.c_str(), row.name, row.minimum) != 0) {
        // The table is searched in order and the first accepted row wins, so the place of a new
        // keyword matters if its short form could also fit another row.
        k = &row;
        break;
      }
    if (k == nullptr) return Say(2020, token);
    // The bit set by the first occurrence exposes a repeat: a second LIBTYPE finds MMS_LA_LIBTYPE
    // set and is refused with 8367, even if its value is the same.
    if ((out_->present & k->bit) != 0) return Say(8367, k->name);
    int rc = Value(*k, value);
    if (rc != 0) return rc;
    // Set only after the value was accepted, so a bit in present means that the field behind it
    // holds a checked value.
    out_->present |= k->bit;
    return 0;
  });
}

// ---------------------------------------------------------------------------
// Rows
// ---------------------------------------------------------------------------

int OpenLibraries(tmTxnDesc* t, TableHandle** h) {
  int rc = tbOpen(t, kLibraries, h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, kLibraries);
    return MMS_RC_INTERNAL;
  }
  return 0;
}

// Only the key column is filled in, since the name alone identifies the row. A missing row is an
// error here, unlike in the inventory clean-up of the FILE libraries, because the callers have
// just tested that the library exists.
int DeleteLibRow(TableHandle* h, const char* library) {
  ColumnVector key[MMS_LIB_COLUMNS] = {};
  key[0] = tbStringColumn(library);
  int rc = tbDelete(h, key, nullptr, 0);
  if (rc == 0) return 0;
  outMsgf(104, __FILE__, __LINE__, rc, kLibraries);
  return TableCode(rc);
}

// The library's row as an attribute record: 0, or 132 after the diagnostic.
int FetchCurrentAttribs(tmTxnDesc* t, const char* library, MmsLibAttribs* attribs) {
  TableHandle* h = nullptr;
  int rc = OpenLibraries(t, &h);
  if (rc != 0) return rc;
  ColumnVector row[MMS_LIB_COLUMNS] = {};
  row[0] = tbStringColumn(library);
  // 12288 bytes for the row's data, kept on the heap. The attributes are taken out of the row
  // before the buffer goes out of scope.
  std::string buffer(8192 + 4096, '\0');
  rc = tbFetch(h, row, buffer.data(), static_cast<int>(buffer.size()));
  if (rc != 0) {
    OUT_DIAG("Unable to fetch row; rc=%d, lib=%s.~", rc, library);
    return MMS_RC_INTERNAL;
  }
  GetLibAttribs(attribs, row);
  return 0;
}

// ---------------------------------------------------------------------------
// Update descriptors
// ---------------------------------------------------------------------------

int AllocUpdateDesc(MmsLibDesc* lib, const MmsLibAttribs* merged, MmsLibUpdate** out) {
  *out = nullptr;
  // The descriptor carries the merged attributes, and a list of autochangers if there is a device
  // list, from the Begin half to the End half. On failure nothing is left allocated and out stays
  // null.
  auto* u = static_cast<MmsLibUpdate*>(PK_ALLOC(sizeof(MmsLibUpdate)));
  if (u == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "MmsLibUpdate", static_cast<int>(sizeof(MmsLibUpdate)));
    return MMS_RC_NO_MEMORY;
  }
  std::memset(u, 0, sizeof *u);
  u->library = lib;
  u->attribs = *merged;
  if ((merged->present & MMS_LA_DEVICES) != 0) {
    int rc = CreateAutoList(merged, &u->autoHead, &u->autoTail);
    if (rc != 0) {
      PK_FREE(u);
      return rc;
    }
    // CreateAutoList is not told the library, so each new autochanger is linked to it here.
    for (MmsAutoDesc* a = u->autoHead; a != nullptr; a = a->next) a->library = lib;
  }
  *out = u;
  return 0;
}

// Frees the record alone. The autochanger list must first have been moved into the library by
// ApplyUpdate or destroyed, or it would leak.
void FreeUpdateDesc(MmsLibUpdate* u) {
  if (u != nullptr) PK_FREE(u);
}

// The update's record carried into the library: its autochangers replace
// the library's when it carries a device list. Under the mutex.
void ApplyUpdate(MmsLibDesc* lib, MmsLibUpdate* u) {
  if ((u->attribs.present & MMS_LA_DEVICES) != 0) {
    // The old list goes before the new one is put in. Afterwards the library owns the new list.
    DestroyAutoList(lib->autoHead);
    lib->autoHead = lib->autoTail = nullptr;
    mm::lib::ApplyAttribs(lib, &u->attribs, u->autoHead, u->autoTail);
  } else {
    DestroyAutoList(u->autoHead);
    mm::lib::ApplyAttribs(lib, &u->attribs, nullptr, nullptr);
  }
  // The list now belongs to the library or is gone, so the descriptor drops its pointers and
  // freeing it later cannot touch the list.
  u->autoHead = u->autoTail = nullptr;
}

// The action's flag that asks its End half to call the library type.
void* const kCallEnd = reinterpret_cast<void*>(1);

}  // namespace

// ---------------------------------------------------------------------------
// Parsing
// ---------------------------------------------------------------------------

int MmsParseLib(admCmdDesc* command, MmsLibAttribs* attribs) {
  // A missing argument counts as a parse error. No message is written then, as there may be no
  // command to take the output stream from.
  if (command == nullptr || attribs == nullptr) return kParseError;
  return LibParser(command, attribs).Run();
}

// ---------------------------------------------------------------------------
// DEFINE LIBRARY
// ---------------------------------------------------------------------------

int MmsDefineLib(tmTxnDesc* txn, const char* administrator, const char* library, const MmsLibAttribs* attribs,
                 int mode, int* badAttribute) {
  // The steps run in a fixed order: test that the name is free in the table and in memory,
  // validate, join the transaction, build the descriptor, let the library type prepare, write the
  // row, list the library. With mode 0 the result stays provisional until MmsEndDefineLib.
  if (library == nullptr || attribs == nullptr || G() == nullptr) return MMS_RC_INTERNAL;
  if (badAttribute != nullptr) *badAttribute = 0;
  if (mode == 0) {
    // The exclusive universe lock is taken before the table is tested, so that no other holder can
    // add the same library between the test and the insertion of the row.
    if (mm::Neighbours().lockUniverse(txn, kUniverseExclusive) != 0) return MMS_RC_NO_UNIVERSE;
    int exists = 0, type = 0;
    int rc = MmsTestLib(txn, library, &exists, &type);
    if (rc != 0) return rc;
    if (exists != 0) return kLibExists;
  }
  MmsLockMutex();
  MmsLibDesc* known = MmsFindLibDesc(library, 0);
  // The memory list is checked as well as the table, because a library from the configuration file
  // has no row. The value -1 stands for an unknown name; a known library that is neither being
  // deleted nor updated ends in kLibExists.
  int state = known != nullptr ? known->changeState : -1;
  MmsUnlockMutex();
  if (state == MMS_LIB_BEING_DELETED) return MMS_RC_LIB_DELETING;
  if (state == MMS_LIB_BEING_UPDATED) return kLibUpdating;
  if (state >= 0) return kLibExists;

  // The validator takes a pointer that is not const, so it gets a copy and the caller's record
  // stays as it was.
  MmsLibAttribs requested = *attribs;
  MmsLibAttribs merged{};
  int bad = 0;
  int rc = MmsLtsValidateLibAttribs(nullptr, &requested, &merged, &bad);
  if (rc != 0) {
    TRACE(TR_MMSLIB, "Attribute validation failed for library %s.\n", library);
    if (badAttribute != nullptr) *badAttribute = bad;
    return rc;
  }
  mmsAction* action = nullptr;
  if (mode == 0) {
    action = JoinTransaction(txn, MMS_ACTION_DEFINE_LIB, &rc);
    if (action == nullptr) return rc;
  }
  MmsLibDesc* lib = nullptr;
  MmsLockMutex();
  rc = MmsCreateLibDesc(library, static_cast<int>(std::strlen(library)), &merged, mode, &lib);
  MmsUnlockMutex();
  if (rc != 0) return rc;
  // The library type gets no transaction for a mode 1 library. Until this succeeds the descriptor
  // is neither listed nor recorded in the action, so a failure can destroy it right here.
  rc = MmsLtsBeginDefineLib(mode == 0 ? txn : nullptr, lib);
  if (rc != 0) {
    DestroyLibDesc(lib);
    return rc;
  }
  if (mode != 0) {
    lib->online = 1;
  } else {
    // Recorded before the row is written. From here on the End half owns the clean-up, and a
    // failure of the table only has to be returned.
    action->data[0] = lib;
    action->data[1] = kCallEnd;
    TableHandle* h = nullptr;
    rc = OpenLibraries(txn, &h);
    if (rc == 0) rc = InsertLibRow(h, library, &merged, administrator);
  }
  // Listed also when the row failed: the transaction then aborts and the
  // End half takes it off again.
  MmsLockMutex();
  MmsInsertIntoLibList(lib);
  MmsUnlockMutex();
  return rc;
}

void MmsEndDefineLib(mmsAction* item, int abort) {
  auto* lib = static_cast<MmsLibDesc*>(item != nullptr ? item->data[0] : nullptr);
  if (lib == nullptr) return;
  // The End calls of the library type expect commit, the opposite of abort, so the flag is turned
  // round. The type goes first because it still needs the descriptor, which an abort destroys
  // below.
  if (item->data[1] == kCallEnd) MmsLtsEndDefineLib(lib, abort == 0 ? 1 : 0);
  if (abort != 0) {
    MmsLockMutex();
    // Taken off the list under the mutex before it is destroyed, so that no look-up can find a
    // descriptor that is being freed.
    RemoveFromLibList(lib);
    MmsUnlockMutex();
    DestroyLibDesc(lib);
  }
}

// ---------------------------------------------------------------------------
// UPDATE LIBRARY
// ---------------------------------------------------------------------------

int MmsUpdateLib(tmTxnDesc* transaction, const char* administrator, const char* library,
                 const MmsLibAttribs* attribs, int* badAttribute, int* libType) {
  // Marks the library as being updated, merges the new attributes with the current ones, lets the
  // library type prepare and rewrites the row. The descriptor itself mostly keeps its old
  // attributes until MmsEndUpdateLib applies them; for a library of mode 1 they are applied before
  // the return.
  if (library == nullptr || attribs == nullptr || G() == nullptr) return MMS_RC_INTERNAL;
  if (badAttribute != nullptr) *badAttribute = 0;
  // Changed below, by the upper-casing of device names and by the devices of an older row, so the
  // caller's record is left alone.
  MmsLibAttribs requested = *attribs;
  if (PvrIgnoreFileCase() != 0 && (requested.present & MMS_LA_DEVICES) != 0 &&
      (requested.present & MMS_LA_PATHSOURCE) != 0 && requested.sourceType == NA_SOURCE_SERVER)
    for (int i = 0; i < requested.deviceCount; ++i)
      for (char* c = requested.devices[i]; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(*c));

  // The tests and the change of state form one step under the mutex, so a deletion cannot start in
  // between: MmsDeleteLib refuses a library that is being updated.
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 0);
  int rc = 0;
  if (lib == nullptr) rc = MMS_RC_NO_LIBRARY;
  else if (lib->changeState == MMS_LIB_BEING_DELETED) rc = MMS_RC_LIB_DELETING;
  else if (lib->definingPathToLibrary != 0 || (lib->referenceCount > 0 && lib->updateCount == 0)) rc = kLibInUse;
  else lib->changeState = MMS_LIB_BEING_UPDATED;
  // Copied while the mutex is held and used for the rest of the function, so that every later
  // branch follows the same decision even if the library comes on line meanwhile.
  const int mode = lib != nullptr ? lib->mode : 0;
  const bool online = lib != nullptr && lib->online != 0;
  if (lib != nullptr && libType != nullptr) *libType = lib->libType;
  MmsUnlockMutex();
  if (rc != 0) return rc;

  // A failure before the library type is asked: the library is stable again
  // unless other updates run.
  auto early = [&](int code) {
    // This call has not raised updateCount yet. A count above zero therefore belongs to other
    // updates, and the state must stay until the last of them ends.
    MmsLockMutex();
    if (lib->updateCount == 0) {
      lib->changeState = MMS_LIB_STABLE;
      pkBroadcastCondition(&lib->updateDone);
    }
    MmsUnlockMutex();
    return code;
  };

  MmsLibAttribs current{};
  // The row is the authority for a catalogued library. A library of mode 1 has none, so its
  // attributes are read from the descriptor under the mutex.
  if (mode == 0) {
    if (mm::Neighbours().lockUniverse(transaction, kUniverseExclusive) != 0) return early(MMS_RC_NO_UNIVERSE);
    int exists = 0, type = 0;
    rc = MmsTestLib(transaction, library, &exists, &type);
    if (rc != 0) return early(MMS_RC_INTERNAL);
    if (exists == 0) return early(MMS_RC_NO_LIBRARY);
    if (FetchCurrentAttribs(transaction, library, &current) != 0) return early(MMS_RC_INTERNAL);
  } else {
    MmsLockMutex();
    mm::lib::RetrieveAttribs(lib, &current);
    MmsUnlockMutex();
  }
  // Naming the type is allowed as long as it does not change. The one change let through is from
  // the legacy type to ACSLS.
  if ((requested.present & MMS_LA_LIBTYPE) != 0 && requested.libType != current.libType &&
      !(current.libType == MMS_LIBTYPE_LEGACY && requested.libType == MMS_LIBTYPE_ACSLS)) {
    if (badAttribute != nullptr) *badAttribute = MMS_LA_LIBTYPE;
    return early(kNotChangeable);
  }
  // Sharing can be switched on by an update but not off again: shared going from 1 to 0 is
  // refused, while 0 to 0 passes.
  if ((requested.present & MMS_LA_SHARED) != 0 && requested.shared == 0 && current.shared == 1) {
    if (badAttribute != nullptr) *badAttribute = MMS_LA_SHARED;
    return early(kNotChangeable);
  }
  MmsLibAttribs merged{};
  int bad = 0;
  rc = MmsLtsValidateLibAttribs(&current, &requested, &merged, &bad);
  if (rc != 0) {
    TRACE(TR_MMSLIB, "Attribute validation failed for library %s.\n", library);
    if (badAttribute != nullptr) *badAttribute = bad;
    return early(rc);
  }
  mmsAction* action = nullptr;
  if (mode == 0) {
    action = JoinTransaction(transaction, MMS_ACTION_UPDATE_LIB, &rc);
    if (action == nullptr) return early(rc);
  }
  // A row of an earlier level still holds the device names: they become a
  // path once the row is written.
  bool pathFromRow = false;
  if ((requested.present & MMS_LA_DEVICES) == 0 && (current.present & MMS_LA_DEVICES) != 0 &&
      current.deviceCount > 0) {
    pathFromRow = true;
    // The old devices are put into both records: in requested they select the branches for a new
    // device list below, and in merged they reach the autochanger list that AllocUpdateDesc
    // builds.
    requested.present |= MMS_LA_DEVICES;
    requested.deviceCount = current.deviceCount;
    std::memcpy(requested.devices, current.devices, sizeof requested.devices);
    merged.present |= MMS_LA_DEVICES;
    merged.deviceCount = current.deviceCount;
    std::memcpy(merged.devices, current.devices, sizeof merged.devices);
  }
  MmsLibUpdate* update = nullptr;
  rc = AllocUpdateDesc(lib, &merged, &update);
  if (rc != 0) return early(rc);

  const bool devices = (requested.present & MMS_LA_DEVICES) != 0;
  // Three cases follow. An offline or mode 1 library is prepared as if it were being defined, an
  // online one with new devices goes through the type's update call, and an online one without
  // devices needs no preparation. In each case updateCount rises before the type is called, so the
  // library stays marked as updating.
  if (!online || mode != 0) {
    MmsLockMutex();
    // While this is set, a further update of the library is refused with kLibInUse. It is cleared
    // on failure below, on completion for mode 1, and otherwise in MmsEndUpdateLib.
    if (devices) lib->definingPathToLibrary = 1;
    // A dmType of 0 or 2 leaves remoteLib as it was; another value sets it to 1.
    if ((requested.present & MMS_LA_PATHSOURCE) != 0)
      lib->remoteLib = requested.dmType != 0 && requested.dmType != 2 ? 1 : lib->remoteLib;
    lib->updateCount += 1;
    MmsUnlockMutex();
    if (devices) {
      MmsLockMutex();
      // The define call works on the library's own list, so the new list is lent to the library
      // for its duration. The mutex is released during the call, and addLibPath tells that a path
      // is being added.
      MmsAutoDesc* savedHead = lib->autoHead;
      MmsAutoDesc* savedTail = lib->autoTail;
      lib->autoHead = update->autoHead;
      lib->autoTail = update->autoTail;
      lib->addLibPath = 1;
      MmsUnlockMutex();
      rc = MmsLtsBeginDefineLib(mode == 0 ? transaction : nullptr, lib);
      MmsLockMutex();
      lib->addLibPath = 0;
      // The list is read back from the library, since the type may have altered it. The old list
      // then returns to its place, so an abort finds the library as it was, and the new one waits
      // in the descriptor.
      update->autoHead = lib->autoHead;
      update->autoTail = lib->autoTail;
      lib->autoHead = savedHead;
      lib->autoTail = savedTail;
      MmsUnlockMutex();
    }
  } else if (devices) {
    MmsLockMutex();
    lib->updateCount += 1;
    MmsUnlockMutex();
    void* started = nullptr;
    if (requested.dmType == 1) {
      MmsLockMutex();
      lib->remoteLib = 1;
      MmsUnlockMutex();
      // A session already present in the library is used again; otherwise one is made for the
      // named source. If it cannot be made or started, the update ends with kMoverSession and the
      // library type is not asked.
      if (lib->remoteSession == nullptr) {
        lib->remoteSession = pvrRemoteInitDesc(nullptr, requested.sourceName, requested.dmType);
        if (lib->remoteSession == nullptr) rc = kMoverSession;
      }
      if (rc == 0) {
        if (PvrRemoteStartSession(lib->remoteSession) != 0) rc = kMoverSession;
        else started = lib->remoteSession;
      }
    } else {
      MmsLockMutex();
      lib->remoteLib = 0;
      MmsUnlockMutex();
    }
    if (rc == 0) {
      MmsLockMutex();
      lib->addLibPath = 1;
      MmsUnlockMutex();
      rc = MmsLtsBeginUpdateLib(transaction, update);
      MmsLockMutex();
      lib->addLibPath = 0;
      MmsUnlockMutex();
    }
    // Runs whether or not the type succeeded, because the session served this one call. Only a
    // session that was started is ended.
    if (started != nullptr) {
      PvrRemoteEndSession(started);
      lib->remoteSession = pvrRemoteFreeDesc(started);
    }
  } else {
    MmsLockMutex();
    lib->updateCount += 1;
    MmsUnlockMutex();
  }
  // The updateCount raised above must be taken back, or the library would stay in the updated
  // state. The action holds no descriptor yet, so the list and the record are freed here and not
  // by the End half.
  if (rc != 0) {
    MmsLockMutex();
    lib->definingPathToLibrary = 0;
    UpdateEnded(lib);
    MmsUnlockMutex();
    DestroyAutoList(update->autoHead);
    FreeUpdateDesc(update);
    return rc;
  }
  // No transaction end will follow for a library of mode 1, so the work of the End half is done at
  // once. The update is applied before UpdateEnded wakes the waiters, who then find the new
  // values.
  if (mode != 0) {
    MmsLockMutex();
    ApplyUpdate(lib, update);
    UpdateEnded(lib);
    lib->definingPathToLibrary = 0;
    MmsUnlockMutex();
    FreeUpdateDesc(update);
    return 0;
  }
  // From here the action owns the update descriptor. A failure in the table steps is only
  // returned, and MmsEndUpdateLib frees the list and the record when the transaction aborts.
  action->data[0] = update;
  action->data[1] = kCallEnd;
  TableHandle* h = nullptr;
  rc = OpenLibraries(transaction, &h);
  // The row is replaced by a delete and an insert in the same transaction, so an abort brings the
  // old row back and a commit shows just the new one.
  if (rc == 0) rc = DeleteLibRow(h, library);
  if (rc == 0) rc = InsertLibRow(h, library, &merged, administrator);
  if (rc == 0 && pathFromRow) {
    // The devices are joined with commas and no blanks: two devices drv0 and drv1 become
    // drv0,drv1.
    std::string list;
    for (int i = 0; i < merged.deviceCount; ++i) {
      if (i > 0) list += ",";
      list += merged.devices[i];
    }
    int path = mm::Neighbours().defineServerPath(transaction, administrator != nullptr ? administrator : "",
                                                 NA_DEST_LIBRARY, library, nullptr, list.c_str());
    // A path that exists already serves the purpose as well as a new one and counts as success.
    // Other codes are translated from the path layer's numbering to this one's.
    rc = path == 0 || path == NA_RC_PATH_EXISTS || path == 22 ? 0 : MmsTranslateNaRc(path);
  }
  return rc;
}

// Commit carries the update into the library, abort destroys the new autochanger list. Both then
// lower the update count, clear definingPathToLibrary and free the descriptor. With no descriptor
// recorded the Begin half has already cleaned up, so nothing is done.
void MmsEndUpdateLib(mmsAction* item, int abort) {
  auto* update = static_cast<MmsLibUpdate*>(item != nullptr ? item->data[0] : nullptr);
  if (update == nullptr) return;
  MmsLibDesc* lib = update->library;
  if (item->data[1] == kCallEnd) MmsLtsEndUpdateLib(update, abort == 0 ? 1 : 0);
  MmsLockMutex();
  if (abort != 0) {
    DestroyAutoList(update->autoHead);
    update->autoHead = update->autoTail = nullptr;
  } else {
    ApplyUpdate(lib, update);
  }
  // Comes after ApplyUpdate and under the same hold of the mutex, so a woken waiter cannot see a
  // stable library with the old attributes.
  UpdateEnded(lib);
  lib->definingPathToLibrary = 0;
  MmsUnlockMutex();
  FreeUpdateDesc(update);
}

// The form the path layer uses: a new device list of the library through a
// path source.
int MmsUpdateLib(admCmdDesc* command, tmTxnDesc* transaction, void*, const char* library,
                 const char* const* devices, int count, const PvrRemoteSource* source, int moverType) {
  // Builds a record in which only the device list, and the path source if given, are marked as
  // present. The other attributes therefore keep their current values when the update is merged.
  MmsLibAttribs attribs{};
  attribs.present = MMS_LA_DEVICES;
  for (int i = 0; i < count && i < MMS_MAX_AUTO_DEVICES; ++i)
    StrCopyCut(attribs.devices[attribs.deviceCount++], sizeof attribs.devices[0], devices[i]);
  if (source != nullptr) {
    attribs.present |= MMS_LA_PATHSOURCE;
    attribs.sourceName = source->sourceName;
    attribs.sourceType = source->kind != 0 ? NA_SOURCE_DATAMOVER : NA_SOURCE_SERVER;
    attribs.dmType = moverType;
  }
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 0);
  // Filled in without setting MMS_LA_LIBTYPE, so it does not count as a request to change the
  // type. An unknown library gets 0 here and is refused by the call below.
  attribs.libType = lib != nullptr ? lib->libType : 0;
  MmsUnlockMutex();
  int bad = 0, type = 0;
  return MmsUpdateLib(transaction, command != nullptr ? command->adminName : "", library, &attribs, &bad, &type);
}

// ---------------------------------------------------------------------------
// DELETE LIBRARY
// ---------------------------------------------------------------------------

int MmsDeleteLib(tmTxnDesc* transaction, const char* library) {
  // Drives and paths must be gone before their library, so both are tested first, under the
  // universe lock. Only then is the library marked, its type asked and its row deleted; the
  // descriptor lives until MmsEndDeleteLib.
  if (library == nullptr || G() == nullptr) return MMS_RC_INTERNAL;
  if (mm::Neighbours().lockUniverse(transaction, kUniverseExclusive) != 0) return MMS_RC_NO_UNIVERSE;
  int exists = 0, type = 0;
  int rc = MmsTestLib(transaction, library, &exists, &type);
  if (rc != 0) return rc;
  if (exists == 0) return MMS_RC_NO_LIBRARY;
  int any = 0;
  rc = MmsTestAnyDrive(transaction, library, &any);
  if (rc != 0) return rc;
  if (any != 0) return kLibHasDrives;
  char source[65] = "";
  int sourceType = 0, destType = NA_DEST_LIBRARY;
  rc = mm::Neighbours().testPath(transaction, library, source, nullptr, &sourceType, &destType, 0, nullptr);
  // The sense of the result is reversed here: 0 means that a path was found and stops the
  // deletion, while NA_RC_NO_PATH is the answer that lets it go on.
  if (rc == 0) return kLibHasPath;
  if (rc != NA_RC_NO_PATH) return rc;
  rc = 0;

  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 0);
  if (lib == nullptr) rc = MMS_RC_NO_LIBRARY;
  else if (lib->changeState == MMS_LIB_BEING_UPDATED) rc = kLibUpdating;
  else if (lib->changeState == MMS_LIB_BEING_DELETED) rc = MMS_RC_LIB_DELETING;
  else if (lib->referenceCount > 0) rc = kLibInUse;
  else lib->changeState = MMS_LIB_BEING_DELETED;
  MmsUnlockMutex();
  if (rc != 0) return rc;

  mmsAction* action = JoinTransaction(transaction, MMS_ACTION_DELETE_LIB, &rc);
  if (action != nullptr) rc = MmsLtsBeginDeleteLib(transaction, lib);
  // Nothing is recorded in the action at this point, so the End half would not restore the state.
  // It is set back here and the waiters are woken.
  if (action == nullptr || rc != 0) {
    MmsLockMutex();
    lib->changeState = MMS_LIB_STABLE;
    pkBroadcastCondition(&lib->updateDone);
    MmsUnlockMutex();
    return rc;
  }
  // Recorded before the row is touched, so that a failing table operation leaves the return to the
  // stable state to MmsEndDeleteLib when the transaction aborts.
  action->data[0] = lib;
  action->data[1] = kCallEnd;
  TableHandle* h = nullptr;
  rc = OpenLibraries(transaction, &h);
  if (rc == 0) rc = DeleteLibRow(h, library);
  return rc;
}

void MmsEndDeleteLib(mmsAction* item, int abort) {
  auto* lib = static_cast<MmsLibDesc*>(item != nullptr ? item->data[0] : nullptr);
  if (lib == nullptr) return;
  // Called before the descriptor is destroyed, because the type frees its own extension through it
  // on commit.
  if (item->data[1] == kCallEnd) MmsLtsEndDeleteLib(lib, abort == 0 ? 1 : 0);
  MmsLockMutex();
  if (abort == 0) {
    // The library leaves the list under the mutex and is destroyed after the mutex is released,
    // when a look-up can no longer reach it.
    RemoveFromLibList(lib);
    MmsUnlockMutex();
    DestroyLibDesc(lib);
    return;
  }
  // After an abort the row is back and the descriptor was never unlisted, so making the state
  // stable again is enough to let the library be used, updated or deleted anew.
  lib->changeState = MMS_LIB_STABLE;
  pkBroadcastCondition(&lib->updateDone);
  MmsUnlockMutex();
}
