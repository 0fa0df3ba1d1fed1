// Library sharing inside media management: the verb layout helpers that
// both sides of a library-sharing session use (library/mms_share_verbs.cpp),
// and the manager's services, reached through a vector that unit tests fill
// with doubles (library/mms_share_manager.cpp). See library/README.md,
// "Library sharing".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kernel/strutil.h"
#include "library/mm.h"
#include "contract/sm_desc.h"

struct SessionDescriptor;
struct tmTxnDesc;

namespace mm::share {

// Verb codes of the library-sharing conversation.
enum ShareVerb : uint32_t {
  V_QUERY_LIB = 0x6000,
  V_QUERY_LIB_RESP = 0x6100,
  V_QUERY_DRIVE_RESP = 0x6200,
  V_QUERY_LIB_VOL = 0x6300,
  V_QUERY_LIB_VOL_RESP = 0x6400,
  V_ACQUIRE_LIB_VOL = 0x6500,
  V_RELEASE_LIB_VOL = 0x6600,
  V_MOUNT_VOLUME = 0x6700,
  V_MOUNT_VOLUME_RESP = 0x6800,
  V_DISMOUNT_VOLUME = 0x6900,
  V_CONFIRM_DRIVE = 0x6A00,
  V_RELEASE_ALL_DRIVES = 0x6B00,
  V_CHECKOUT_VOLUME = 0x6C00,
  V_CHANGE_MP_STATUS = 0x6D00,
  V_QUERY_LIB_PATH = 0x6E00,
  V_QUERY_LIB_PATH_RESP = 0x6F00,
  V_END_TXN = 19,
  V_SIGN_OFF = 20,
  V_PING = 24,
};

// Fixed-part sizes (where each verb's variable area begins).
constexpr int AREA_QUERY_LIB = 32;
constexpr int AREA_QUERY_LIB_RESP = 36;
constexpr int AREA_QUERY_DRIVE_RESP = 51;
constexpr int AREA_QUERY_LIB_PATH = 44;
constexpr int LENGTH_QUERY_LIB_PATH_RESP = 43;
constexpr int AREA_QUERY_LIB_VOL = 36;
constexpr int AREA_QUERY_LIB_VOL_RESP = 36;
constexpr int AREA_LIB_VOL = 36;          // AcquireLibVol, ReleaseLibVol
constexpr int AREA_MOUNT_VOLUME = 70;
constexpr int AREA_MOUNT_VOLUME_RESP = 36;
constexpr int AREA_DISMOUNT_VOLUME = 41;
constexpr int AREA_CONFIRM_DRIVE = 36;
constexpr int AREA_RELEASE_ALL_DRIVES = 32;
constexpr int AREA_CHECKOUT_VOLUME = 41;
constexpr int AREA_CHANGE_MP_STATUS = 47;

// Maxima of the texts (without the terminating zero).
constexpr int MAX_LIBRARY = 30;
constexpr int MAX_DRIVE = 30;
constexpr int MAX_CLASS = 30;
constexpr int MAX_VOLUME = 4096;
constexpr int MAX_SERVER = 64;
constexpr int MAX_DRIVE_LIST = 10000;
// The device special file, for a FILE drive the directory of the path to it:
// as long as a full name of the device layer (PVR_FULL_NAME_SIZE less its
// terminating zero), so that no directory a path takes is cut.
constexpr int MAX_DEVICE_FILE = 4096;
// What the client keeps of the three drive attribute texts.
constexpr int MAX_DRIVE_ATTR1 = 64;
constexpr int MAX_DRIVE_ATTR2 = 125;
constexpr int MAX_DRIVE_ATTR3 = 63;

// Builds one extended verb: the fixed part (zeroed), then the texts one
// after the other without gaps.
class VerbBuilder {
 public:
  VerbBuilder(uint32_t code, int area);
  // Puts the text (cut to `maximum`) at the end of the variable area and its
  // offset/length pair at `field`; an empty or null text is absent.
  void Text(int field, const char* text, int maximum);
  void Byte(int field, uint8_t value) { bytes_[static_cast<size_t>(field)] = value; }
  void Two(int field, uint32_t value);
  void Four(int field, uint32_t value);
  // The finished verb (header and total length set); valid while the
  // builder lives.
  unsigned char* Finish();

 private:
  uint32_t code_;
  int area_;
  std::vector<unsigned char> bytes_;
};

// The code of a received verb (from the extended header when byte 2 is 8).
uint32_t VerbCode(const unsigned char* verb);
// The total length of a received verb.
uint32_t VerbLength(const unsigned char* verb);
// Copies the text of the pair at `field` (at most `maximum` bytes, a zero
// after them) into `out` (maximum + 1 bytes): true; false when the pair or
// the text lies outside the verb (out then empty).
bool ReadText(const unsigned char* verb, int field, int area, int maximum, char* out);
// The same into a string.
bool ReadText(const unsigned char* verb, int field, int area, int maximum, std::string* out);
// 1-byte, 2-byte and 4-byte fields, 0 when outside the verb.
uint8_t ReadByte(const unsigned char* verb, int field);
uint32_t ReadFour(const unsigned char* verb, int field);

// The EndTxn terminator in the short form: outcome 1 success, 2 failure.
void BuildEndTxn(unsigned char out[6], int outcome, int reason);
// A client's return code for a terminator's reason byte: 0 -> 0, 8 and 9
// -> 4, else 2.
int MapReason(int reason);

// The manager's services. Each slot answers as the device layer's service of
// the same name; the defaults are the program's functions.
struct ManagerServices {
  int (*querySharedLibrary)(const char* library, SmLibDesc** description);
  int (*querySharedLibVols)(const char* library, const char* volume, slist* list);
  int (*acquireSharedLibVol)(const char* library, const char* volume, const char* client);
  int (*checkSharedLibVolOwner)(const char* library, const char* volume, const char* owner);
  int (*getLibraryDevClasses)(const char* library, int* count, int32_t** ids);
  int (*deleteVolume)(int32_t classId, const char* volume, int32_t length);
  int (*mountSharedLibVol)(const char* library, char* volume, const char* client, int twoSided, int side,
                           int mode, int32_t classAttr, int use, slist driveList, char* driveName,
                           const char* dbServer, uint32_t lowWord, uint32_t highWord, uint32_t savedAttr,
                           uint32_t mpValue, int devType, SessionDescriptor* session, char* deviceFile,
                           const char* className);
  int (*dismountSharedLibVol)(const char* library, const char* volume, const char* drive, const char* client);
  int (*freeSharedLibDrives)(const char* library, const char* client);
  int (*confirmSharedDriveOwner)(const char* library, const char* drive, const char* client);
  int (*checkoutSharedLibVol)(const char* library, const char* volume, int option1, int option2, int option3,
                              int option4);
  int (*changeSharedMpStatus)(const char* library, const char* drive, const char* volume, int32_t retention,
                              int reuse, int status, const char* client);
  int (*testAnyDrivePath)(tmTxnDesc* transaction, const char* source, const char* library, int* exists);
  // This server's name (the owner a storage agent defined here names).
  std::string (*ownServerName)();
};
const ManagerServices& Services();
// Installs `services` (copied; null puts back the defaults); returns the
// set in force before.
ManagerServices SetServicesForTest(const ManagerServices* services);

}  // namespace mm::share
