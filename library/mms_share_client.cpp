// The library client's requests to its library manager: one function per
// request, each building its verb, sending it on an open library-sharing
// session, reading the answers up to the EndTxn terminator and turning them
// into a return code. The manager's side is library/mms_share_manager.cpp.
// See library/README.md, "Library sharing".
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/res.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"
#include "library/mms_share_int.h"
#include "contract/sm_desc.h"
#include "contract/sm_outbound.h"
#include "contract/sm_srvdef.h"
#include "verb/vb.h"

using namespace mm::share;

namespace {

// Carries out each request as one exchange on the session: a VerbBuilder lays out the verb, Send
// puts it on the wire and Receive fetches the answers. Requests with a bare terminator as their
// answer share Simple, while the queries and the mount run their own loops. Callers get these
// codes mixed with those of MapReason, which can add a 4 and also uses 2, so a 2 may be a broken
// conversation or the manager's refusal. Returned verbs are read in place, and results reach the
// caller's main output only after the exchange succeeded.
constexpr int RC_OK = 0;
constexpr int RC_PROTOCOL = 2;
constexpr int RC_MEMORY = 3;
constexpr int RC_COMM = 8;

// Passes a null session on as null, so that Send and Receive can test one pointer for both cases.
SessionDescriptor* Session(SmServSess* s) { return s != nullptr ? s->session : nullptr; }

// A missing session, a failed send and a failed flush all give RC_COMM. RC_OK therefore proves
// that the session pointer is not null, and Simple and smMountSharedLibVol rely on this when they
// use session->sessNum untested.
int Send(SmServSess* s, VerbBuilder& verb, const char* name) {
  SessionDescriptor* session = Session(s);
  if (session == nullptr || SmSendVerb(session, verb.Finish()) != 0 || SmFlushVerb(session) != 0) {
    OUT_DIAG("Error sending %s verb.\n", name);
    return RC_COMM;
  }
  return RC_OK;
}

// The next answer, or null after message 3174.
const unsigned char* Receive(SmServSess* s) {
  SessionDescriptor* session = Session(s);
  const unsigned char* verb = session != nullptr ? SmRecvVerb(session) : nullptr;
  if (verb == nullptr) {
    // A manager silent past the bound is named as such (29143, 29146).
    sm::ReportAnswerTimeout(s);
    outMsgf(3174, s != nullptr ? s->targetName : "");
  }
  return verb;
}

void OutOfOrder(uint32_t code) { OUT_DIAG("Unexpected verb %d received out of order.~", static_cast<int>(code)); }

// The terminator's result, or 2 for a terminator too short to hold one.
int EndResult(const unsigned char* verb) {
  // The reason is byte 5, so the verb needs at least 6 bytes. MapReason then gives 0 for reason 0,
  // 4 for reasons 8 and 9, and 2 for the rest.
  if (VerbLength(verb) < 6) return RC_PROTOCOL;
  return MapReason(verb[5]);
}

// A request answered by the terminator alone.
int Simple(SmServSess* s, VerbBuilder& verb, const char* name, bool resourceWait) {
  // Sends the verb and expects exactly one answer. Any verb but the terminator is reported and
  // ends the request with RC_PROTOCOL, with no attempt to read further.
  int rc = Send(s, verb, name);
  if (rc != RC_OK) return rc;
  SessionDescriptor* session = Session(s);
  if (resourceWait) admResAddSess(static_cast<int32_t>(session->sessNum), nullptr, nullptr, session);
  const unsigned char* answer = Receive(s);
  // Removed before the answer is tested, so that a failed receive does not leave the session
  // registered as waiting.
  if (resourceWait) admResRemoveSess(static_cast<int32_t>(session->sessNum));
  if (answer == nullptr) return RC_COMM;
  const uint32_t code = VerbCode(answer);
  if (code != V_END_TXN) {
    OutOfOrder(code);
    return RC_PROTOCOL;
  }
  return EndResult(answer);
}

}  // namespace

// Takes null, so the query below can call it before any library answer has arrived. Frees the
// drives as well as the description.
void smFreeLibDesc(SmLibDesc* description) {
  if (description == nullptr) return;
  for (SmDriveDesc* d = description->drives; d != nullptr;) {
    // The link is read before the block that holds it is freed.
    SmDriveDesc* next = d->next;
    PK_FREE(d);
    d = next;
  }
  PK_FREE(description);
}

// The caller's pointer is cleared before the open. The empty texts and SM_OPEN_LIBRARY are what
// set this open apart; its return code is passed on unchanged.
int smLibraryServOpen(SmServSess** session, const char* manager) {
  if (session == nullptr) return RC_PROTOCOL;
  *session = nullptr;
  char language[SM_LANGUAGE_SIZE];
  StrCopyCut(language, sizeof(language), outGetLanguage(nullptr));
  return smServOpenOutbound(session, manager, "", "", SM_OPEN_LIBRARY, nullptr, language, nullptr, nullptr);
}

// Expects one library answer, then any number of drive answers, then the terminator. A second
// library answer or a drive ahead of the library counts as out of order. On success the caller
// owns the description and releases it with smFreeLibDesc; on failure the pointer stays null and
// what was built is freed.
int smQuerySharedLibrary(SmServSess* s, const char* library, SmLibDesc** description) {
  if (description == nullptr) return RC_PROTOCOL;
  *description = nullptr;
  VerbBuilder verb(V_QUERY_LIB, AREA_QUERY_LIB);
  verb.Text(12, library, MAX_LIBRARY);
  int rc = Send(s, verb, "QueryLib");
  if (rc != RC_OK) return rc;
  SmLibDesc* lib = nullptr;
  SmDriveDesc* tail = nullptr;
  for (;;) {
    const unsigned char* answer = Receive(s);
    if (answer == nullptr) {
      smFreeLibDesc(lib);
      return RC_COMM;
    }
    const uint32_t code = VerbCode(answer);
    if (code == V_QUERY_LIB_RESP && lib == nullptr) {
      lib = static_cast<SmLibDesc*>(PK_ALLOC(sizeof(SmLibDesc)));
      if (lib == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "libDesc", static_cast<int>(sizeof(SmLibDesc)));
        return RC_MEMORY;
      }
      // Zeroing also makes the drive list empty, which smFreeLibDesc depends on when a text fails
      // to read just below.
      std::memset(lib, 0, sizeof(*lib));
      if (!ReadText(answer, 12, AREA_QUERY_LIB_RESP, MAX_LIBRARY, lib->name) ||
          !ReadText(answer, 16, AREA_QUERY_LIB_RESP, MAX_LIBRARY, lib->type)) {
        OUT_DIAG("A text of verb %d lies outside the verb.~", static_cast<int>(code));
        smFreeLibDesc(lib);
        return RC_PROTOCOL;
      }
    } else if (code == V_QUERY_DRIVE_RESP && lib != nullptr) {
      auto* drive = static_cast<SmDriveDesc*>(PK_ALLOC(sizeof(SmDriveDesc)));
      if (drive == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "driveDesc", static_cast<int>(sizeof(SmDriveDesc)));
        smFreeLibDesc(lib);
        return RC_MEMORY;
      }
      std::memset(drive, 0, sizeof(*drive));
      const int a = AREA_QUERY_DRIVE_RESP;
      bool ok = ReadText(answer, 16, a, MAX_DRIVE, drive->name) &&
                ReadText(answer, 20, a, MAX_DRIVE_ATTR1, drive->attr1) &&
                ReadText(answer, 27, a, MAX_DRIVE_ATTR2, drive->attr2) &&
                ReadText(answer, 31, a, MAX_DRIVE_ATTR3, drive->attr3);
      drive->online = ReadByte(answer, 24) != 0 ? 1 : 0;
      // The field takes bytes 25 and 26, so the verb must be at least 27 bytes long; a shorter one
      // gives element 0.
      drive->element = VerbLength(answer) >= 27 ? GetTwo(answer + 25) : 0;
      // The drive is linked before its texts are judged, so the failure branch frees it along with
      // the list. Adding at the tail keeps the order in which the manager sent the drives.
      if (tail == nullptr) lib->drives = drive;
      else tail->next = drive;
      tail = drive;
      if (!ok) {
        OUT_DIAG("A text of verb %d lies outside the verb.~", static_cast<int>(code));
        smFreeLibDesc(lib);
        return RC_PROTOCOL;
      }
    } else if (code == V_END_TXN) {
      rc = EndResult(answer);
      // A successful terminator without a library answer would hand the caller a null description,
      // so it is turned into a protocol error.
      if (rc == RC_OK && lib == nullptr) rc = RC_PROTOCOL;
      if (rc != RC_OK) {
        smFreeLibDesc(lib);
        return rc;
      }
      *description = lib;
      return RC_OK;
    } else {
      OutOfOrder(code);
      smFreeLibDesc(lib);
      return RC_PROTOCOL;
    }
  }
}

// Unlike the other queries, this one reads a single answer and no terminator. The result comes
// from the answer itself and is returned as sent, without MapReason.
int smQueryLibraryPath(SmServSess* s, const char* library, int32_t* exists, const char* sourceName) {
  VerbBuilder verb(V_QUERY_LIB_PATH, AREA_QUERY_LIB_PATH);
  verb.Text(12, library, MAX_LIBRARY);
  verb.Text(16, sourceName, MAX_SERVER);
  int rc = Send(s, verb, "QueryLibPath");
  if (rc != RC_OK) return rc;
  const unsigned char* answer = Receive(s);
  if (answer == nullptr) return RC_COMM;
  const uint32_t code = VerbCode(answer);
  // The last field read is the four bytes at 16, so 20 bytes are needed.
  if (code != V_QUERY_LIB_PATH_RESP || VerbLength(answer) < 20) {
    OUT_DIAG("Unexpected verb %d received out of order.  in response to QueryLibPath verb~",
             static_cast<int>(code));
    return RC_PROTOCOL;
  }
  rc = static_cast<int>(GetFour(answer + 16));
  // The output is written only for result 0, so the caller must not read it after any other code.
  if (rc == 0 && exists != nullptr) *exists = static_cast<int32_t>(GetFour(answer + 12));
  return rc;
}

// Adds two strings to the list for each volume, its name and then its owner. The caller's list is
// set only after a successful terminator; it stays null if no volume was reported.
int smQuerySharedLibVols(SmServSess* s, const char* library, const char* volume, slist* list) {
  if (list == nullptr) return RC_PROTOCOL;
  *list = nullptr;
  VerbBuilder verb(V_QUERY_LIB_VOL, AREA_QUERY_LIB_VOL);
  verb.Text(12, library, MAX_LIBRARY);
  verb.Text(16, volume, MAX_VOLUME);
  int rc = Send(s, verb, "QueryLibVol");
  if (rc != RC_OK) return rc;
  slist collected = nullptr;
  // Every exit after the send goes through here when it fails, so that a partly built list is
  // released.
  auto fail = [&](int code) {
    if (collected != nullptr) PK_FREE(collected);
    return code;
  };
  for (;;) {
    const unsigned char* answer = Receive(s);
    if (answer == nullptr) return fail(RC_COMM);
    const uint32_t code = VerbCode(answer);
    if (code == V_QUERY_LIB_VOL_RESP) {
      std::string name, owner;
      if (!ReadText(answer, 12, AREA_QUERY_LIB_VOL_RESP, MAX_VOLUME, &name) ||
          !ReadText(answer, 16, AREA_QUERY_LIB_VOL_RESP, MAX_SERVER, &owner)) {
        OUT_DIAG("A text of verb %d lies outside the verb.~", static_cast<int>(code));
        return fail(RC_PROTOCOL);
      }
      // An empty owner goes in as one blank, so that a volume still supplies a pair. Users of the
      // list must take " " to mean no owner.
      if (owner.empty()) owner.assign(1, ' ');
      slist grown = AddString(name.c_str(), collected);
      if (grown != nullptr) {
        // collected has to follow each successful AddString at once: if adding the owner fails, it
        // is the pointer that fail releases.
        collected = grown;
        grown = AddString(owner.c_str(), collected);
      }
      if (grown == nullptr) return fail(RC_MEMORY);
      collected = grown;
    } else if (code == V_END_TXN) {
      rc = EndResult(answer);
      if (rc != RC_OK) return fail(rc);
      *list = collected;
      return RC_OK;
    } else {
      OutOfOrder(code);
      return fail(RC_PROTOCOL);
    }
  }
}

int smAcquireSharedLibVol(SmServSess* s, const char* library, const char* volume) {
  VerbBuilder verb(V_ACQUIRE_LIB_VOL, AREA_LIB_VOL);
  verb.Text(12, library, MAX_LIBRARY);
  verb.Text(16, volume, MAX_VOLUME);
  return Simple(s, verb, "AcquireLibVol", false);
}

int smReleaseSharedLibVol(SmServSess* s, const char* library, const char* volume) {
  VerbBuilder verb(V_RELEASE_LIB_VOL, AREA_LIB_VOL);
  verb.Text(12, library, MAX_LIBRARY);
  verb.Text(16, volume, MAX_VOLUME);
  // The release also names this server, which the acquire verb does not.
  verb.Text(20, admGetDbServerName(), MAX_SERVER);
  return Simple(s, verb, "ReleaseLibVol", false);
}

// Asks the manager for a mount and waits for the drive. The volume name is input and output: on
// success it is replaced by the name the manager returned. Name, drive and device file are written
// only then, so a failed call leaves them as they were.
int smMountSharedLibVol(SmServSess* s, const char* library, char* volume, int twoSided, int side, int mode,
                        int32_t classAttr, int use, const char* driveList, uint32_t lowWord, uint32_t highWord,
                        uint32_t savedAttr, char* driveName, uint32_t mpValue, int devType, char* deviceFile,
                        const char* className) {
  if (driveName == nullptr || volume == nullptr) return RC_PROTOCOL;
  // A bad side or mode does not fail the request; it is reported and 0 is sent in its place.
  if (side != 0 && side != 1) {
    OUT_DIAG("Invalid side (%d) indicated in smMountSharedLibVol.~", side);
    side = 0;
  }
  if (mode != 0 && mode != 1) {
    OUT_DIAG("Invalid mount mode (%d) indicated in smMountSharedLibVol.~", mode);
    mode = 0;
  }
  const std::string requested = volume;
  VerbBuilder verb(V_MOUNT_VOLUME, AREA_MOUNT_VOLUME);
  // This single byte comes first, so the text pairs start at 13. Each pair takes four bytes, which
  // gives 13, 17 and 21, with the next byte field at 25.
  verb.Byte(12, 1);
  verb.Text(13, library, MAX_LIBRARY);
  verb.Text(17, volume, MAX_VOLUME);
  // A null or empty list is sent as the word *NONE*, since an empty text would be absent from the
  // verb.
  verb.Text(21, driveList != nullptr && driveList[0] != '\0' ? driveList : "*NONE*", MAX_DRIVE_LIST);
  verb.Byte(25, twoSided != 0 ? 1 : 0);
  verb.Byte(26, static_cast<uint8_t>(side));
  verb.Byte(27, static_cast<uint8_t>(mode));
  verb.Four(28, static_cast<uint32_t>(classAttr));
  verb.Two(32, static_cast<uint32_t>(use));
  verb.Text(34, admGetDbServerName(), MAX_SERVER);
  // The high word goes out ahead of the low word, the reverse of the parameter order.
  verb.Four(38, highWord);
  verb.Four(42, lowWord);
  verb.Four(46, savedAttr);
  verb.Four(50, mpValue);
  // Shifted up by one, so that a devType of -1 travels as 0 and a devType of 0 as 1.
  verb.Four(54, static_cast<uint32_t>(devType + 1));
  verb.Text(58, className, MAX_CLASS);
  int rc = Send(s, verb, "MountVolume");
  if (rc != RC_OK) return rc;
  SessionDescriptor* session = Session(s);
  bool gotDrive = false;
  std::string mounted, drive, device;
  for (;;) {
    // The session is registered as waiting anew for each receive and removed right after it, so no
    // path out of the loop leaves it registered.
    admResAddSess(static_cast<int32_t>(session->sessNum), nullptr, nullptr, session);
    const unsigned char* answer = Receive(s);
    admResRemoveSess(static_cast<int32_t>(session->sessNum));
    if (answer == nullptr) return RC_COMM;
    const uint32_t code = VerbCode(answer);
    if (code == V_MOUNT_VOLUME_RESP) {
      std::string v, d, f;
      if (!ReadText(answer, 12, AREA_MOUNT_VOLUME_RESP, MAX_VOLUME, &v) ||
          !ReadText(answer, 16, AREA_MOUNT_VOLUME_RESP, MAX_DRIVE, &d) ||
          !ReadText(answer, 20, AREA_MOUNT_VOLUME_RESP, MAX_DEVICE_FILE, &f)) {
        OUT_DIAG("A text of verb %d lies outside the verb.~", static_cast<int>(code));
        return RC_PROTOCOL;
      }
      // An answer without a drive name is not a failure. Message 4709 is issued and the wait goes
      // on for a later answer or the terminator.
      if (d.empty()) {
        outMsgf(4709, requested.c_str(), s->targetName);
        continue;
      }
      gotDrive = true;
      mounted = v;
      drive = d;
      device = f;
    } else if (code == V_END_TXN) {
      rc = EndResult(answer);
      // A successful terminator counts only if some answer named a drive.
      if (rc == RC_OK && !gotDrive) rc = RC_PROTOCOL;
      if (rc == RC_OK) {
        std::snprintf(volume, MMS_VOLNAME_SIZE, "%s", mounted.c_str());
        // The caller's buffers must hold MAX_DRIVE + 1 and MAX_DEVICE_FILE + 1 bytes, that is 31
        // and 4097. The device file may be null when it is not wanted.
        std::snprintf(driveName, MAX_DRIVE + 1, "%s", drive.c_str());
        if (deviceFile != nullptr) std::snprintf(deviceFile, MAX_DEVICE_FILE + 1, "%s", device.c_str());
      }
      return rc;
    } else {
      OutOfOrder(code);
      return RC_PROTOCOL;
    }
  }
}

// Registers the session as waiting while the answer is outstanding, as the mount does; the other
// requests that go through Simple do not.
int smDismountSharedLibVol(SmServSess* s, const char* library, const char* volume, const char* drive,
                           int scratch) {
  VerbBuilder verb(V_DISMOUNT_VOLUME, AREA_DISMOUNT_VOLUME);
  verb.Text(12, library, MAX_LIBRARY);
  verb.Text(16, volume, MAX_VOLUME);
  verb.Text(20, drive, MAX_DRIVE);
  verb.Byte(24, scratch != 0 ? 1 : 0);
  return Simple(s, verb, "DismountVolume", true);
}

int smChangeSharedMpStatus(SmServSess* s, const char* library, const char* drive, const char* volume,
                           int32_t retention, int reuse, int status) {
  uint8_t noReuse = 0;
  // The verb carries the opposite of the parameter: reuse 0 sends 1 and reuse 1 sends 0. Any other
  // value is reported and then sent as 0, the same as reuse 1.
  if (reuse == 0) noReuse = 1;
  else if (reuse == 1) noReuse = 0;
  else OUT_DIAG("Invalid reuse (%d) indicated in smChangeSharedMpStatus.~", reuse);
  VerbBuilder verb(V_CHANGE_MP_STATUS, AREA_CHANGE_MP_STATUS);
  verb.Byte(12, 1);
  verb.Text(13, library, MAX_LIBRARY);
  verb.Text(17, volume, MAX_VOLUME);
  verb.Text(21, drive, MAX_DRIVE);
  verb.Four(25, static_cast<uint32_t>(retention));
  verb.Byte(29, noReuse);
  verb.Byte(30, static_cast<uint8_t>(status));
  return Simple(s, verb, "ChangeMpStatus", false);
}

int smReleaseAllDrives(SmServSess* s, const char* library) {
  VerbBuilder verb(V_RELEASE_ALL_DRIVES, AREA_RELEASE_ALL_DRIVES);
  verb.Text(12, library, MAX_LIBRARY);
  return Simple(s, verb, "ReleaseAllDrives", false);
}

int smConfirmDrive(SmServSess* s, const char* library, const char* drive) {
  VerbBuilder verb(V_CONFIRM_DRIVE, AREA_CONFIRM_DRIVE);
  verb.Text(12, library, MAX_LIBRARY);
  verb.Text(16, drive, MAX_DRIVE);
  return Simple(s, verb, "ConfirmDrive", false);
}

int smCheckoutSharedVol(SmServSess* s, const char* library, const char* volume, int option1, int option2,
                        int option3, int option4, int option5) {
  VerbBuilder verb(V_CHECKOUT_VOLUME, AREA_CHECKOUT_VOLUME);
  verb.Text(12, library, MAX_LIBRARY);
  verb.Text(16, volume, MAX_VOLUME);
  // Each option is reduced to 0 or 1, so any nonzero value from the caller means on.
  verb.Byte(20, option1 != 0 ? 1 : 0);
  verb.Byte(21, option2 != 0 ? 1 : 0);
  verb.Byte(22, option3 != 0 ? 1 : 0);
  verb.Byte(23, option4 != 0 ? 1 : 0);
  verb.Byte(24, option5 != 0 ? 1 : 0);
  return Simple(s, verb, "CheckoutVolume", false);
}
