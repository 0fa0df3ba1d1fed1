// The library manager's side of a library-sharing session: the verb loop of
// an inbound session of a library client, one handler per request (each
// calls the device layer's service for the partner server and answers with
// the EndTxn terminator), and the keep-alive of a mount that waits. The
// client's side is library/mms_share_client.cpp. See library/README.md,
// "Library sharing".
#include <cstring>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "device/pvr.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "library/mms_share_int.h"
#include "san/na.h"
#include "contract/sm_desc.h"
#include "verb/vb.h"

using namespace mm::share;

// The mount fills the device special file up to a full name of the device layer.
static_assert(MAX_DEVICE_FILE + 1 >= PVR_FULL_NAME_SIZE);

namespace mm::share {
namespace {

// Fixes pvrDelete's last argument at 1, so that the service table can offer a call of three
// arguments. DoReleaseVolume is its user.
int DeleteVolumeDefault(int32_t classId, const char* volume, int32_t length) {
  return pvrDelete(classId, volume, length, 1);
}

// The device layer's services take their lists and descriptions untyped:
// the library's description is the library layer's SmLibDesc, the volume
// list a string list (volume, owner, ...); a query without a volume name
// asks for every volume.
int QuerySharedLibraryDefault(const char* library, SmLibDesc** description) {
  // The service takes a void**, and the address of a typed pointer does not convert to that in
  // C++, so an untyped local goes between. It starts null, so a service that sets nothing gives
  // the null description DoLibraryQuery tests for.
  void* d = nullptr;
  int rc = pvrQuerySharedLibrary(library, &d);
  *description = static_cast<SmLibDesc*>(d);
  return rc;
}
int QuerySharedLibVolsDefault(const char* library, const char* volume, slist* list) {
  void* l = nullptr;
  int rc = pvrQuerySharedLibVols(library, volume != nullptr ? volume : "", &l);
  *list = static_cast<slist>(l);
  return rc;
}
int MountSharedLibVolDefault(const char* library, char* volume, const char* client, int twoSided, int side, int mode,
                             int32_t classAttr, int use, slist driveList, char* driveName, const char* dbServer,
                             uint32_t lowWord, uint32_t highWord, uint32_t savedAttr, uint32_t mpValue, int devType,
                             SessionDescriptor* session, char* deviceFile, const char* className) {
  // The four words come off the wire unsigned and the device layer takes them as int. The casts
  // change the type and keep the bits: 0xFFFFFFFF arrives as -1.
  return pvrMountSharedLibVol(library, volume, client, twoSided, side, mode, classAttr, use, driveList, driveName,
                              dbServer, static_cast<int>(lowWord), static_cast<int>(highWord),
                              static_cast<int>(savedAttr), static_cast<int>(mpValue), devType, session, deviceFile,
                              className);
}

std::string OwnServerNameDefault() {
  char buffer[MAX_SERVER + 1] = {};
  admup::admGetServerName(buffer);
  return buffer;
}

ManagerServices Defaults() {
  // Value-initialised, so a service added to the structure but not set here is a null pointer and
  // not a random one.
  ManagerServices v{};
  v.querySharedLibrary = QuerySharedLibraryDefault;
  v.querySharedLibVols = QuerySharedLibVolsDefault;
  v.acquireSharedLibVol = pvrAcquireSharedLibVol;
  v.checkSharedLibVolOwner = pvrCheckSharedLibVolOwner;
  v.getLibraryDevClasses = pvrGetLibraryDevClasses;
  v.deleteVolume = DeleteVolumeDefault;
  v.mountSharedLibVol = MountSharedLibVolDefault;
  v.dismountSharedLibVol = pvrDismountSharedLibVol;
  v.freeSharedLibDrives = pvrFreeSharedLibDrives;
  v.confirmSharedDriveOwner = pvrConfirmSharedDriveOwner;
  v.checkoutSharedLibVol = pvrCheckoutSharedLibVol;
  v.changeSharedMpStatus = pvrChangeSharedMpStatus;
  v.testAnyDrivePath = naTestAnyDrivePath;
  v.ownServerName = OwnServerNameDefault;
  return v;
}

// Built at the first call, which frees it from the start order of other static objects. C++ guards
// that first construction against racing threads, but SetServicesForTest assigns the table without
// a lock, so it must not run beside a session.
ManagerServices& Current() {
  static ManagerServices services = Defaults();
  return services;
}

}  // namespace

const ManagerServices& Services() { return Current(); }

// Gives back the earlier table by value, so a test can pass its address in a second call to
// restore it. Null puts the device layer's own services back.
ManagerServices SetServicesForTest(const ManagerServices* services) {
  ManagerServices before = Current();
  Current() = services != nullptr ? *services : Defaults();
  return before;
}

}  // namespace mm::share

namespace {

// The client name the handlers pass to the device layer comes from the session and not from a text
// of the verb, so a request cannot act under another name by writing one.
const char* Partner(SessionDescriptor* s) { return s->nodeName; }

// Sends the terminator: 0, or 2 after the diagnostic.
int Reply(SessionDescriptor* s, int outcome, int reason) {
  unsigned char verb[6];
  BuildEndTxn(verb, outcome, reason);
  // SendVerb does not flush, so this flush also pushes out the answer verbs a handler sent before
  // the terminator. A handler that leaves without Reply must flush by itself, as
  // DoLibraryPathQuery does.
  if (SmSendVerb(s, verb) != 0 || SmFlushVerb(s) != 0) {
    OUT_DIAG("Error sending EndTxn verb.\n");
    // Non-zero ends the loop in SmLibraryServerSession. A refusal that was sent is still 0 here,
    // because the session itself is in order and can take the next request.
    return 2;
  }
  return 0;
}

// A request whose text pairs point outside the verb: refused, nothing done.
int BadRequest(SessionDescriptor* s, const unsigned char* verb) {
  OUT_DIAG("A text of verb %d from server %s lies outside the verb; the request is refused.~",
           static_cast<int>(VerbCode(verb)), Partner(s));
  // Outcome 2 is the refused form of the terminator and outcome 1 the granted one. The session
  // goes on after it.
  return Reply(s, 2, 8);
}

// A server name a library client may give as owner or database server: the
// partner itself, or this server (the database server of a storage agent
// defined here). An absent name stands for the partner.
bool NameAllowed(SessionDescriptor* s, std::string* name, const char* what) {
  // The name is changed in place, so after a true result the caller can use it without looking for
  // the empty case again. On false nothing has been sent, and the caller owes the partner its
  // refusal.
  if (name->empty()) {
    *name = Partner(s);
    return true;
  }
  if (*name == Partner(s) || *name == Services().ownServerName()) return true;
  OUT_DIAG("Server %s named %s as %s; the request is refused.~", Partner(s), name->c_str(), what);
  return false;
}

// Finish writes the total length, so it must come after the last field has been set; that is why
// it is called here and not by the handlers.
int SendVerb(SessionDescriptor* s, VerbBuilder& verb) { return SmSendVerb(s, verb.Finish()) == 0 ? 0 : 2; }

}  // namespace

int DoLibraryQuery(SessionDescriptor* s, const unsigned char* verb) {
  std::string library;
  if (!ReadText(verb, 12, AREA_QUERY_LIB, MAX_LIBRARY, &library)) return BadRequest(s, verb);
  SmLibDesc* description = nullptr;
  int rc = Services().querySharedLibrary(library.c_str(), &description);
  int result = 0;
  // A good answer is one verb for the library, one for each of its drives, then the terminator. A
  // return code of 0 without a description does not come this way and is answered like code 46,
  // with reason 9.
  if (rc == 0 && description != nullptr) {
    VerbBuilder head(V_QUERY_LIB_RESP, AREA_QUERY_LIB_RESP);
    head.Text(12, description->name, MAX_LIBRARY);
    head.Text(16, description->type, MAX_LIBRARY);
    bool sent = SendVerb(s, head) == 0;
    // The walk stops at the first send that fails, since `sent` is part of the loop condition.
    for (SmDriveDesc* d = description->drives; sent && d != nullptr; d = d->next) {
      VerbBuilder drive(V_QUERY_DRIVE_RESP, AREA_QUERY_DRIVE_RESP);
      drive.Text(12, description->name, MAX_LIBRARY);
      drive.Text(16, d->name, MAX_DRIVE);
      drive.Text(20, d->attr1, MAX_DRIVE_ATTR1);
      drive.Byte(24, d->online != 0 ? 1 : 0);
      // The fields are packed without padding: the online byte is at 24, the two bytes of the
      // element at 25 and 26, and the next text pair starts at 27. A field put in between moves
      // the ones behind it on both sides.
      drive.Two(25, d->element);
      drive.Text(27, d->attr2, MAX_DRIVE_ATTR2);
      drive.Text(31, d->attr3, MAX_DRIVE_ATTR3);
      sent = SendVerb(s, drive) == 0;
    }
    // After a failed send no terminator is tried. The result 2 ends the session instead.
    if (!sent) {
      OUT_DIAG("Error sending EndTxn verb.\n");
      result = 2;
    } else {
      result = Reply(s, 1, 0);
    }
  } else if (rc == 0 || rc == 46) {
    // The service's code is narrowed to a reason of the wire: 46 gives 9, 20 gives 1, anything
    // else 2. MapReason in turn makes 4 of a 9 and 2 of a 1 or a 2.
    result = Reply(s, 2, 9);
  } else if (rc == 20) {
    result = Reply(s, 2, 1);
  } else {
    result = Reply(s, 2, 2);
  }
  // The branches above all meet here, so the description is freed in one place. By then its texts
  // have been copied into the verbs that were sent.
  smFreeLibDesc(description);
  return result;
}

int DoLibraryPathQuery(SessionDescriptor* s, const unsigned char* verb) {
  std::string library, source;
  if (!ReadText(verb, 12, AREA_QUERY_LIB_PATH, MAX_LIBRARY, &library) ||
      !ReadText(verb, 16, AREA_QUERY_LIB_PATH, MAX_SERVER, &source)) {
    // The request has no terminator: the answer carries the refusal.
    library.clear();
    source.clear();
    // The builder starts zeroed, so the "exists" field at 12 stays 0 beside the refusal code at
    // 16.
    VerbBuilder answer(V_QUERY_LIB_PATH_RESP, LENGTH_QUERY_LIB_PATH_RESP);
    answer.Four(16, 2);
    OUT_DIAG("A text of verb %d from server %s lies outside the verb; the request is refused.~",
             static_cast<int>(VerbCode(verb)), Partner(s));
    if (SmSendVerb(s, answer.Finish()) != 0 || SmFlushVerb(s) != 0) {
      OUT_DIAG("Error sending QueryLibPathResp verb.\n");
      return 8;
    }
    return 0;
  }
  if (source.empty()) source = Partner(s);
  tmTxnDesc* transaction = nullptr;
  // When no transaction can be begun nothing is answered, and the 8 ends the session.
  if (tmBegin(&transaction) != 0) return 8;
  int exists = 0;
  int rc = Services().testAnyDrivePath(transaction, source.c_str(), library.c_str(), &exists);
  // The transaction serves only the lookup, so it is aborted whatever the service returned, and
  // before the answer goes out on the network.
  tmAbort(transaction);
  VerbBuilder answer(V_QUERY_LIB_PATH_RESP, LENGTH_QUERY_LIB_PATH_RESP);
  answer.Four(12, exists != 0 ? 1 : 0);
  // The service's own return code travels unmapped here, unlike in the handlers that answer with a
  // terminator. The existence flag beside it is reduced to 0 or 1.
  answer.Four(16, static_cast<uint32_t>(rc));
  if (SmSendVerb(s, answer.Finish()) != 0 || SmFlushVerb(s) != 0) {
    OUT_DIAG("Error sending QueryLibPathResp verb.\n");
    return 8;
  }
  return 0;
}

int DoLibraryVolumeQuery(SessionDescriptor* s, const unsigned char* verb) {
  std::string library, volume;
  if (!ReadText(verb, 12, AREA_QUERY_LIB_VOL, MAX_LIBRARY, &library) ||
      !ReadText(verb, 16, AREA_QUERY_LIB_VOL, MAX_VOLUME, &volume))
    return BadRequest(s, verb);
  slist list = nullptr;
  int rc = Services().querySharedLibVols(library.c_str(), volume.empty() ? nullptr : volume.c_str(), &list);
  if (rc == 0) {
    // The list holds pairs and ends with a null entry. {"V1", "A", "V2", " ", null} gives two
    // answer verbs, V1 with owner A and V2 with an empty owner.
    for (int i = 0; list != nullptr && list[i] != nullptr; i += 2) {
      // A volume without its owner slot breaks the pairing. Pairs before it may already have been
      // sent, so the handler leaves without a terminator, and the partner is not told that the
      // list was complete.
      if (list[i + 1] == nullptr) {
        OUT_DIAG("The volume list of library %s ends after volume %s without its owner.~", library.c_str(),
                 list[i]);
        PK_FREE(list);
        return 2;
      }
      // A single blank in the list stands for no owner, and on the wire that is an empty text.
      const char* owner = std::strcmp(list[i + 1], " ") == 0 ? "" : list[i + 1];
      VerbBuilder answer(V_QUERY_LIB_VOL_RESP, AREA_QUERY_LIB_VOL_RESP);
      answer.Text(12, list[i], MAX_VOLUME);
      answer.Text(16, owner, MAX_SERVER);
      if (SendVerb(s, answer) != 0) {
        OUT_DIAG("Error sending EndTxn verb.\n");
        PK_FREE(list);
        return 2;
      }
    }
    if (list != nullptr) PK_FREE(list);
    return Reply(s, 1, 0);
  }
  if (list != nullptr) PK_FREE(list);
  // The codes differ from DoLibraryQuery: here 71 gives reason 9, and 46 has no meaning of its own
  // and falls to 2.
  if (rc == 20) return Reply(s, 2, 1);
  if (rc == 71) return Reply(s, 2, 9);
  return Reply(s, 2, 2);
}

int DoAcquireVolume(SessionDescriptor* s, const unsigned char* verb) {
  std::string library, volume;
  if (!ReadText(verb, 12, AREA_LIB_VOL, MAX_LIBRARY, &library) ||
      !ReadText(verb, 16, AREA_LIB_VOL, MAX_VOLUME, &volume))
    return BadRequest(s, verb);
  int rc = Services().acquireSharedLibVol(library.c_str(), volume.c_str(), Partner(s));
  // Code 46 keeps a reason of its own, 8, and every other failure becomes 1. The mount, dismount,
  // confirm, checkout and mount point status handlers answer by the same rule.
  if (rc == 0) return Reply(s, 1, 0);
  if (rc == 46) return Reply(s, 2, 8);
  return Reply(s, 2, 1);
}

int DoReleaseVolume(SessionDescriptor* s, const unsigned char* verb) {
  std::string library, volume, owner;
  if (!ReadText(verb, 12, AREA_LIB_VOL, MAX_LIBRARY, &library) ||
      !ReadText(verb, 16, AREA_LIB_VOL, MAX_VOLUME, &volume) ||
      !ReadText(verb, 20, AREA_LIB_VOL, MAX_SERVER, &owner))
    return BadRequest(s, verb);
  if (!NameAllowed(s, &owner, "owner")) return Reply(s, 2, 8);
  // Ownership is checked before the volume is deleted. If this order is turned round, a client
  // could give back a volume that the check would have refused it.
  int rc = Services().checkSharedLibVolOwner(library.c_str(), volume.c_str(), owner.c_str());
  int reason = rc == 0 ? 0 : rc == 20 ? 1 : rc == 46 ? 8 : 2;
  if (reason == 0) {
    int count = 0;
    int32_t* ids = nullptr;
    // Deleting works through a device class id and not a library name, so the library's classes
    // are fetched and the first one is used. The array is freed below whether or not the deletion
    // took place.
    if (Services().getLibraryDevClasses(library.c_str(), &count, &ids) != 0 || count == 0 || ids == nullptr) {
      OUT_DIAG("A device class for library %s could not be found.~", library.c_str());
      reason = 8;
    } else {
      int deleted = Services().deleteVolume(ids[0], volume.c_str(), static_cast<int32_t>(volume.size()));
      if (deleted != 0) {
        OUT_DIAG("Volume %s of library %s could not be returned; rc=%d.~", volume.c_str(), library.c_str(),
                 deleted);
        reason = 2;
      }
    }
    if (ids != nullptr) PK_FREE(ids);
  }
  return reason == 0 ? Reply(s, 1, 0) : Reply(s, 2, reason);
}

int DoMountVolume(SessionDescriptor* s, const unsigned char* verb) {
  const int a = AREA_MOUNT_VOLUME;
  // ReadByte gives 0 for a field beyond the verb's end, so a verb too short to hold this byte is
  // refused as well.
  if (ReadByte(verb, 12) != 1) return Reply(s, 2, 8);
  std::string library, volume, drives, dbServer, className;
  // The length test at the end is needed because the plain fields from 25 to 57 are read below
  // straight from the verb. ReadText bounds only the texts it reads.
  if (!ReadText(verb, 13, a, MAX_LIBRARY, &library) || !ReadText(verb, 17, a, MAX_VOLUME, &volume) ||
      !ReadText(verb, 21, a, MAX_DRIVE_LIST, &drives) || !ReadText(verb, 34, a, MAX_SERVER, &dbServer) ||
      !ReadText(verb, 58, a, MAX_CLASS, &className) || VerbLength(verb) < static_cast<uint32_t>(a))
    return BadRequest(s, verb);
  if (!NameAllowed(s, &dbServer, "database server")) return Reply(s, 2, 8);
  // This decides two things: whether the service gets a drive list, and whether the answer carries
  // a device file.
  const bool noList = drives.empty() || drives == "*NONE*";
  slist driveList = nullptr;
  if (!noList) {
    // Sized for the whole text, so it also fits a list that is one single item.
    std::vector<char> item(drives.size() + 1);
    char* cursor = drives.data();
    while (GetListItem(&cursor, item.data()) != nullptr) {
      // The old pointer is kept until the new one is known, so the list built so far can still be
      // freed when AddString gives null.
      slist grown = AddString(item.data(), driveList);
      if (grown == nullptr) {
        outMsgf(132, __FILE__, __LINE__, "Drive List", static_cast<int>(std::strlen(item.data())));
        if (driveList != nullptr) PK_FREE(driveList);
        return 3;
      }
      driveList = grown;
    }
  }
  uint32_t use = GetTwo(verb + 32);
  // A usage above 11 is handed on as 0: 11 stays 11, and 12 becomes 0.
  if (use > 11) use = 0;
  char mounted[MMS_VOLNAME_SIZE];
  // The service gets a writable copy of the name, and the answer is built from that copy. A
  // request with an empty name thus learns which volume was mounted.
  std::snprintf(mounted, sizeof(mounted), "%s", volume.c_str());
  char driveName[MAX_DRIVE + 1] = {};
  char deviceFile[MAX_DEVICE_FILE + 1] = {};
  // The service takes the low word before the high one, while the verb holds the high word at 38
  // and the low word at 42. The device type travels one higher than its value, so 1 on the wire
  // means type 0 and 0 means -1.
  int rc = Services().mountSharedLibVol(
      library.c_str(), mounted, Partner(s), verb[25], verb[26], verb[27], static_cast<int32_t>(GetFour(verb + 28)),
      static_cast<int>(use), driveList, driveName, dbServer.c_str(), GetFour(verb + 42), GetFour(verb + 38),
      GetFour(verb + 46), GetFour(verb + 50), static_cast<int>(GetFour(verb + 54)) - 1, s, deviceFile,
      className.c_str());
  if (driveList != nullptr) PK_FREE(driveList);
  if (rc == 0) {
    VerbBuilder answer(V_MOUNT_VOLUME_RESP, AREA_MOUNT_VOLUME_RESP);
    answer.Text(12, mounted, MAX_VOLUME);
    answer.Text(16, driveName, MAX_DRIVE);
    // Only a client that named no drives needs the device file, to build its drive from. One that
    // named its drives opens the assigned one by its own path.
    if (noList) answer.Text(20, deviceFile, MAX_DEVICE_FILE);
    if (SendVerb(s, answer) != 0) {
      OUT_DIAG("Error sending EndTxn verb.\n");
      return 2;
    }
    return Reply(s, 1, 0);
  }
  if (rc == 46) return Reply(s, 2, 8);
  return Reply(s, 2, 1);
}

int DoDismountVolume(SessionDescriptor* s, const unsigned char* verb) {
  std::string library, volume, drive;
  if (!ReadText(verb, 12, AREA_DISMOUNT_VOLUME, MAX_LIBRARY, &library) ||
      !ReadText(verb, 16, AREA_DISMOUNT_VOLUME, MAX_VOLUME, &volume) ||
      !ReadText(verb, 20, AREA_DISMOUNT_VOLUME, MAX_DRIVE, &drive))
    return BadRequest(s, verb);
  int rc = Services().dismountSharedLibVol(library.c_str(), volume.c_str(), drive.c_str(), Partner(s));
  if (rc == 0) return Reply(s, 1, 0);
  if (rc == 46) return Reply(s, 2, 8);
  return Reply(s, 2, 1);
}

int DoReleaseAllDrives(SessionDescriptor* s, const unsigned char* verb) {
  std::string library;
  if (!ReadText(verb, 12, AREA_RELEASE_ALL_DRIVES, MAX_LIBRARY, &library)) return BadRequest(s, verb);
  int rc = Services().freeSharedLibDrives(library.c_str(), Partner(s));
  // Code 46 counts as done here, though the neighbouring handlers refuse on it.
  // InitializeSharedLibrary on the client's side needs this request to succeed before it calls the
  // library initialised.
  if (rc == 0 || rc == 46) return Reply(s, 1, 0);
  return Reply(s, 2, 1);
}

int DoConfirmDrive(SessionDescriptor* s, const unsigned char* verb) {
  std::string library, drive;
  if (!ReadText(verb, 12, AREA_CONFIRM_DRIVE, MAX_LIBRARY, &library) ||
      !ReadText(verb, 16, AREA_CONFIRM_DRIVE, MAX_DRIVE, &drive))
    return BadRequest(s, verb);
  int rc = Services().confirmSharedDriveOwner(library.c_str(), drive.c_str(), Partner(s));
  if (rc == 0) return Reply(s, 1, 0);
  if (rc == 46) return Reply(s, 2, 8);
  return Reply(s, 2, 1);
}

int DoCheckoutVolume(SessionDescriptor* s, const unsigned char* verb) {
  std::string library, volume;
  // The length test covers the four bytes from 20 to 23, which are read directly below.
  if (!ReadText(verb, 12, AREA_CHECKOUT_VOLUME, MAX_LIBRARY, &library) ||
      !ReadText(verb, 16, AREA_CHECKOUT_VOLUME, MAX_VOLUME, &volume) ||
      VerbLength(verb) < static_cast<uint32_t>(AREA_CHECKOUT_VOLUME))
    return BadRequest(s, verb);
  int rc = Services().checkoutSharedLibVol(library.c_str(), volume.c_str(), verb[20], verb[21], verb[22], verb[23]);
  if (rc == 0) return Reply(s, 1, 0);
  if (rc == 46) return Reply(s, 2, 8);
  return Reply(s, 2, 1);
}

int DoChangeMpStatus(SessionDescriptor* s, const unsigned char* verb) {
  if (ReadByte(verb, 12) != 1) return Reply(s, 2, 8);
  const int a = AREA_CHANGE_MP_STATUS;
  std::string library, volume, drive;
  if (!ReadText(verb, 13, a, MAX_LIBRARY, &library) || !ReadText(verb, 17, a, MAX_VOLUME, &volume) ||
      !ReadText(verb, 21, a, MAX_DRIVE, &drive) || VerbLength(verb) < static_cast<uint32_t>(a))
    return BadRequest(s, verb);
  // The sense is reversed between wire and service: a 1 at 29 gives 0, and a 0 gives 1. Another
  // value, say 7, is logged and handled like 0.
  int reuse = 1;
  if (verb[29] == 1) reuse = 0;
  else if (verb[29] != 0) OUT_DIAG("Invalid reuse (%d) indicated in DoChangeMpStatus.~", verb[29]);
  int rc = Services().changeSharedMpStatus(library.c_str(), drive.c_str(), volume.c_str(),
                                           static_cast<int32_t>(GetFour(verb + 25)), reuse, verb[30], Partner(s));
  if (rc == 0) return Reply(s, 1, 0);
  if (rc == 46) return Reply(s, 2, 8);
  return Reply(s, 2, 1);
}

void SmLibraryServerSession(SessionDescriptor* s) {
  if (s == nullptr) return;
  int result = 0;
  bool signedOff = false;
  // One request is handled to its end before the next is received. A handler's non-zero result or
  // the sign-off leaves the loop.
  while (result == 0 && !signedOff) {
    const unsigned char* verb = SmRecvVerb(s);
    if (verb == nullptr) {
      outMsgf(3174, Partner(s));
      return;
    }
    const uint32_t code = VerbCode(verb);
    switch (code) {
      case V_SIGN_OFF: signedOff = true; break;
      // A ping gets no answer; receiving it is all that is needed.
      case V_PING: break;
      case V_QUERY_LIB: result = DoLibraryQuery(s, verb); break;
      case V_QUERY_LIB_PATH: result = DoLibraryPathQuery(s, verb); break;
      case V_QUERY_LIB_VOL: result = DoLibraryVolumeQuery(s, verb); break;
      case V_ACQUIRE_LIB_VOL: result = DoAcquireVolume(s, verb); break;
      case V_RELEASE_LIB_VOL: result = DoReleaseVolume(s, verb); break;
      case V_MOUNT_VOLUME: result = DoMountVolume(s, verb); break;
      case V_DISMOUNT_VOLUME: result = DoDismountVolume(s, verb); break;
      case V_RELEASE_ALL_DRIVES: result = DoReleaseAllDrives(s, verb); break;
      case V_CONFIRM_DRIVE: result = DoConfirmDrive(s, verb); break;
      case V_CHECKOUT_VOLUME: result = DoCheckoutVolume(s, verb); break;
      case V_CHANGE_MP_STATUS: result = DoChangeMpStatus(s, verb); break;
      // An unknown verb is logged and skipped without a terminator, and the session goes on.
      default: OUT_DIAG("Server-to-Server protocol error. unknown verbType=%d.\n", static_cast<int>(code)); break;
    }
  }
  TRACE(TR_MMSLIB, "Library-sharing session of server %s ends with %d.\n", Partner(s), result);
}

void smPollSharedMount(SessionDescriptor* session) {
  SmAnchor* anchor = smGetAnchor();
  if (anchor == nullptr || session == nullptr) return;
  bool present = false;
  // The pointer may belong to a session that has ended, so it is only compared with the table
  // until it is found. The count goes up under the same lock, which leaves no gap between finding
  // the session and holding it.
  pkAcquireMutex(&anchor->mutex);
  for (int i = 0; i < anchor->sessCount; ++i) {
    if (anchor->sessTable[i] == session) {
      present = true;
      ++session->abortsInFlight;  // its end waits until this send is done
      break;
    }
  }
  pkReleaseMutex(&anchor->mutex);
  if (!present) return;
  // The verb has the code of a mount answer with every field zero. No terminator follows, so it
  // does not close the answer to the mount.
  VerbBuilder keepAlive(V_MOUNT_VOLUME_RESP, AREA_MOUNT_VOLUME_RESP);
  // Sent without the mutex, so a slow partner does not hold up the users of the session table. A
  // failed send is not reported, and the count below must come down all the same.
  if (SmSendVerb(session, keepAlive.Finish()) == 0) SmFlushVerb(session);
  pkAcquireMutex(&anchor->mutex);
  // Only the last send in flight wakes the waiters: with two running, the first brings the count
  // to 1 and the second to 0.
  if (--session->abortsInFlight == 0) pkBroadcastCondition(&anchor->abortDoneCond);
  pkReleaseMutex(&anchor->mutex);
}
