// DDTRACE START, END and GET: the device driver's own trace of a drive or of
// a SCSI library's medium changer is switched on and off, and its entries
// are copied into the server's trace.
#include <cstdint>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "contract/adm_calls.h"
#include "devadmin/devadmin.h"
#include "device/pvr.h"
#include "device/pvr_platform.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tr.h"
#include "library/mm.h"
#include "library/mms_cmd.h"
#include "san/dd.h"
#include "san/na.h"
#include "contract/sm_srvdef.h"

namespace {

constexpr int kNotDefinedLib = 145;
constexpr int kNotDefinedDrive = 132;
constexpr int kAutoOpenFailed = 153;

constexpr uint32_t kFlagRecord = 0x08;  // tracing on
constexpr uint32_t kFlagHold = 0x100;   // tracing held while the entries are copied

// The trace request record in its wide form: the subcommand and the flags,
// the ring's and the caller's buffer addresses 8 bytes wide, then the
// buffer length, the bytes returned and the driver's usage.
constexpr int kRecordSize = 68;
constexpr int kOffSub = 0;
constexpr int kOffFlags = 4;
// The address takes bytes 16 to 23, so it ends exactly where the length begins; it is stored with
// an 8-byte copy and not through PutWord.
constexpr int kOffBuffer = 16;
constexpr int kOffLength = 24;
constexpr int kOffReturned = 28;
constexpr int kOffUsage = 32;

// Entries of the trace data: two hexadecimal digits of the entry's length,
// the text and two closing characters.
constexpr int kMinEntry = 5;
constexpr int kMaxEntry = 260;

// `offset` counts bytes. Copying instead of casting the pointer keeps the access valid for a plain
// byte array of any alignment.
int32_t GetWord(const uint8_t* record, int offset) {
  int32_t v;
  std::memcpy(&v, record + offset, 4);
  return v;
}
void PutWord(uint8_t* record, int offset, int32_t v) { std::memcpy(record + offset, &v, 4); }

// A character that is no hexadecimal digit counts as 0. ListEntries relies on this: blanks give a
// length of 0, which is below the minimum and ends the listing.
unsigned char hctouc(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned char>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned char>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<unsigned char>(c - 'a' + 10);
  return 0;
}

// Callback that pvrDdt gives to MmsAcquireAuto. The handle holds the descriptor after a successful
// open and -1 after a failed one.
int OpenAutoDevice(MmsAutoDesc* autochanger) {
  TRACE(TR_MMSSCSI, "Opening %s.\n", autochanger->dev);
  int descriptor = -1;
  if (PvrOpenAutoDevice(autochanger, 0, 0, &descriptor) != 0) {
    autochanger->handle = -1;
    TRACE(TR_MMSSCSI, "Open failed for %s.\n", autochanger->dev);
    return kAutoOpenFailed;
  }
  autochanger->handle = descriptor;
  return 0;
}

// Counterpart of OpenAutoDevice, given to MmsReleaseAuto. The handle is set to -1 only after the
// close call, which is passed no descriptor besides the autochanger itself.
void CloseAutoDevice(MmsAutoDesc* autochanger) {
  TRACE(TR_MMSSCSI, "Closing %s.\n", autochanger->dev);
  PvrCloseAutoDevice(autochanger);
  autochanger->handle = -1;
}

// The open device: a borrowed drive or the library's autochanger.
struct Device {
  MmsDriveDesc* drive = nullptr;
  MmsAutoDesc* autochanger = nullptr;

  // The autochanger decides the route: when it is null, `drive` must be set. pvrDdt fills exactly
  // one of the two before it uses the device.
  int Send(uint8_t* record) const {
    if (autochanger != nullptr) return PvrLibAutoIoctl(autochanger, ORVA_DDIOC_TRACE_WIDE, record, kRecordSize);
    return PvrAutoIoctl(drive->fd, ORVA_DDIOC_TRACE_WIDE, record);
  }
  // Changes only the subcommand word; the rest of the record goes out as the caller or the
  // previous request left it, so one record can serve a series of requests.
  int Request(uint8_t* record, int subcommand) const {
    PutWord(record, kOffSub, subcommand);
    return Send(record);
  }
  int SetFlags(uint8_t* record, uint32_t flags) const {
    PutWord(record, kOffFlags, static_cast<int32_t>(flags));
    return Request(record, DD_TRACE_SET);
  }
};

// START (on) and END (off).
int Switch(const Device& device, const char* name, bool on) {
  uint8_t record[kRecordSize] = {};
  // The current flags are read first, because setting them replaces the whole word and the other
  // bits must survive. With flags 0x101, START sends 0x109, and END on 0x109 sends 0x101 again.
  int rc = device.Request(record, DD_TRACE_QUERY);
  if (rc != 0) {
    outMsgf(8311, name, on ? "START" : "END", -1);
    return rc;
  }
  uint32_t flags = static_cast<uint32_t>(GetWord(record, kOffFlags));
  flags = on ? (flags | kFlagRecord) : (flags & ~kFlagRecord);
  rc = device.SetFlags(record, flags);
  if (on) TRACE(TR_PVR8MMBASE, "trace started \n");
  else TRACE(TR_PVR8MMBASE, "trace ended \n");
  return rc;
}

// Writes the entries of `data` (the `length` bytes the driver returned) to
// the server's trace, one line each.
void ListEntries(const char* data, int length) {
  int at = 0;
  while (at + 2 <= length) {
    // The length counts its own two digits, the text and the two closing characters. For
    // \"09HELLO\" plus two closing characters it is 9, so 9 - 4 = 5 characters are printed from
    // offset 2 and the next entry starts 9 further on. An entry that would run past the returned
    // bytes ends the listing.
    int entry = (hctouc(data[at]) << 4) | hctouc(data[at + 1]);
    if (entry < kMinEntry || entry > kMaxEntry || at + entry > length) break;
    TrPrintf(__FILE__, __LINE__, "%.*s\n", entry - 4, data + at + 2);
    at += entry;
  }
}

// `answer` is what the caller gets when the server's own trace is inactive, since the entries
// would have nowhere to go; pvrDdt passes 0.
int Get(const Device& device, const char* name, int answer) {
  if (TrIsActive() == 0) {
    outMsgf(923);
    return answer;
  }
  uint8_t record[kRecordSize] = {};
  int rc = device.Request(record, DD_TRACE_QUERY);
  if (rc != 0) {
    outMsgf(8311, name, "GET", -1);
    TrPrintf(__FILE__, __LINE__, "Device driver tracing not available for %s \n", name);
    return rc;
  }
  const int32_t usage = GetWord(record, kOffUsage);
  // No trace data in the driver: return before the flags are touched or a buffer is allocated.
  if (usage <= 0) return 0;
  const uint32_t saved = static_cast<uint32_t>(GetWord(record, kOffFlags));
  // Recording is held while the entries are copied. `saved` keeps the flags as they were, so that
  // the last request can put them back.
  device.SetFlags(record, saved | kFlagHold);

  auto* buffer = static_cast<char*>(PK_ALLOC(static_cast<size_t>(usage)));
  if (buffer != nullptr) {
    std::memset(buffer, ' ', static_cast<size_t>(usage));
    uint64_t address = reinterpret_cast<uintptr_t>(buffer);
    std::memcpy(record + kOffBuffer, &address, 8);
    PutWord(record, kOffLength, usage);
    PutWord(record, kOffReturned, 0);
    if (device.Request(record, DD_TRACE_READ) == 0) {
      int32_t returned = GetWord(record, kOffReturned);
      // The count comes from the driver and is limited to 0 up to the buffer size, so that
      // ListEntries stays inside the buffer.
      if (returned < 0) returned = 0;
      if (returned > usage) returned = usage;
      TrPrintf(__FILE__, __LINE__, "Device driver trace for %s \n", name);
      ListEntries(buffer, returned);
    } else {
      TrPrintf(__FILE__, __LINE__, "Device driver tracing not available for %s \n", name);
      outMsgf(8311, name, "SET", -1);
    }
    PK_FREE(buffer);
  }
  // The record must not carry the address of the freed buffer into the next request. These closing
  // steps also run when the allocation or the read failed, so the hold is lifted on those paths
  // too.
  std::memset(record + kOffBuffer, 0, 8);
  PutWord(record, kOffLength, usage);
  device.Request(record, DD_TRACE_RESET);
  device.SetFlags(record, saved);
  TrPrintf(__FILE__, __LINE__, "device driver trace complete\n");
  return 0;
}

}  // namespace

// Looks up the names under the library mutex, takes hold of the drive or the autochanger, runs the
// one operation and gives the device back. A null drive name means the library's medium changer.
int pvrDdt(int operation, const char* libraryName, const char* driveName) {
  const char* library = libraryName != nullptr ? libraryName : "";
  MmsLockMutex();
  MmsLibDesc* lib = MmsFindLibDesc(library, 1);
  if (lib == nullptr) {
    MmsUnlockMutex();
    outMsgf(8366, library, "library name");
    return kNotDefinedLib;
  }
  MmsDriveDesc* named = nullptr;
  int devType = 0;
  uint16_t element = 0;
  if (driveName != nullptr) {
    named = MmsFindDriveDesc(library, driveName);
    if (named == nullptr) {
      MmsUnlockMutex();
      outMsgf(8366, driveName, "drive name");
      return kNotDefinedDrive;
    }
    // Type, element and library type are copied while the mutex is held; the path test, the
    // borrowing and the device calls run after it is released.
    devType = named->devType;
    element = named->element;
  }
  const int libType = lib->libType;
  MmsUnlockMutex();
  const std::string name = driveName != nullptr ? driveName : library;

  Device device;
  int rc = 0;
  if (driveName != nullptr) {
    char server[65] = "";
    admup::admGetServerName(server);
    int sourceType = NA_SOURCE_SERVER, destType = NA_DEST_DRIVE;
    // The path from this server to the drive is tested before the drive is borrowed, so a failure
    // here has nothing to give back.
    rc = naTestPath(nullptr, driveName, server, library, &sourceType, &destType, 0, nullptr);
    if (rc != 0) {
      outMsgf(1727, server, driveName);
      return rc;
    }
    MmsDriveDesc* borrowed = nullptr;
    rc = MmsBorrowDrive(lib, 0, devType, 1, element, &borrowed);
    if (rc == 0 && borrowed != named) {
      // Another drive at the same element is not the one asked for.
      MmsReturnDrive(borrowed);
      rc = 155;
    }
    if (rc != 0) {
      outMsgf(8413, "ERROR", driveName);
      return rc;
    }
    rc = PvrOpenDrive(borrowed, 0, 0);
    if (rc != 0) {
      // From the borrowing on, each early return has to give the drive back first.
      MmsReturnDrive(borrowed);
      return rc;
    }
    device.drive = borrowed;
  } else {
    // Only a SCSI library is accepted without a drive name; other types get the same message and
    // code as an unknown library.
    if (libType != MMS_LIBTYPE_SCSI) {
      outMsgf(8366, library, "library name");
      return kNotDefinedLib;
    }
    rc = MmsAcquireAuto(lib, 0, OpenAutoDevice, &device.autochanger);
    if (rc != 0) {
      outMsgf(8450, "ERROR", library);
      return rc;
    }
  }

  switch (operation) {
    case 1:
      rc = Switch(device, name.c_str(), true);
      break;
    case 2:
      rc = Switch(device, name.c_str(), false);
      break;
    case 3:
      rc = Get(device, name.c_str(), rc);
      break;
    default:
      outMsgf(8366, "PvrDdt", "opcode");
      rc = kNotDefinedDrive;
      break;
  }

  // Reached by every operation, the unknown one included. The drive is closed before it is
  // returned, so it does not go back with this function's descriptor open.
  if (device.drive != nullptr) {
    PvrCloseDrive(device.drive);
    MmsReturnDrive(device.drive);
  } else {
    MmsReleaseAuto(device.autochanger, CloseAutoDevice);
  }
  return rc;
}
