// The optical volume module: one module for the OPTICAL, WORM, WORM12 and
// WORM14 device types (rows 4, 10, 11 and 15 of both vectors). A volume is
// one side of an optical disk, addressed in sectors; it begins with a
// 4096-byte volume header and its data start at the header's start
// position. Volume operations are in device/odsk_volume.cpp, the labels,
// the disk information, the capacity table, the error handling and the
// services in device/odsk_services.cpp. See device/README.md ("Optical
// volumes").
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/pvr.h"

struct MmsDriveDesc;

// The drive and medium information of the disk in a drive.
struct ODskInfo {
  uint16_t sectorSize;  // IOCINFO block length
  uint32_t sectors;     // sectors on the side
  uint32_t lba;         // the sector of the transfer under way
  uint8_t worm;         // 1 on a write-once medium
  uint8_t byte20;       // byte 20 of the medium information
  uint8_t mediumKind;   // 0 'd', 1 'm', 2 'j'
};

// The disk information of the medium in the drive (open): 0, or 30.
int ODskGetInfo(MmsDriveDesc* drive, ODskInfo* info);
// The format and estimated capacity (bytes) of a medium of the device type
// from the Device Support Table: 0; the format 0 and the capacity 0 when
// no capacity entry matches.
int ODskDefaultCapacity(int devType, const ODskInfo* info, uint32_t* format, uint64_t* estCapacity);
// Older volume attributes in the 56-byte version-5 form: 0, or 21.
int ODskConvVolAttr(int devType, unsigned char* volAttr, int* volAttrLen);
// Single fields of the open volume of a mount point: 0, or 30.
int ODskGetVolInfo(int field, pvrMountDesc* mp, void* buffer);

// The platform operations: a seek from the start that must reach the
// offset asked for (0, or -1); a driver request (0, or 30).
int PvrODskLseek(int handle, uint64_t offset);
int PvrODskIoctl(int handle, unsigned long request, void* record);

// The rows of the four device types.
extern const PvrCallVectorIO ODskVectorIO;
extern const PvrCallVectorGen ODskVectorGen;

namespace odsk {

// The volume header on the medium.
constexpr int kHeaderSize = 4096;
constexpr uint32_t kStartPosition = 12288;
constexpr int kNameSize = 32;
constexpr uint32_t kDefaultBuffer = 32768;
constexpr int32_t kUnknown = -15;
constexpr int kPositionLength = 12;

// The layout of the driver's records the module reads. The last-error
// record (276 bytes): status at 0, completion code at 4, the blank-sector
// flag at 8 (non-zero when the address at 12 names the first blank sector
// of a failed read), the sense length at 16 and the sense bytes at 20.
constexpr int kErrRecordSize = 276;
constexpr int kErrBlankFlag = 8;
constexpr int kErrBlankAddress = 12;
constexpr int kErrSenseLength = 16;
constexpr int kErrSense = 20;
// The append-position request (16 bytes): completion code at 0, the next
// block given in at 4, the append block answered at 8.
constexpr int kAppendRecordSize = 16;

enum LastOp { kNone = 0, kRead = 1, kWrite = 2, kPos = 3 };

// Result codes of the optical operations.
enum Result {
  kFatal = 1,
  kFull = 2,  // ODSKRC_FULL
  kBlank = 3,
  kRecoverable = 4,
  kNoMedium = 5,
  kFatal6 = 6,
  kFatal7 = 7,
  kShort = 8,
  kWriteProtected = 9,
  kReallocFailed = 10,
};

// The header image: signature, version, the 64 bytes from offset 16 of the
// header (the name and the zero area), each with a terminator; side;
// start position.
struct HeaderImage {
  char signature[9];
  char version[9];
  char name[65];
  uint8_t side;
  uint32_t start;
};

struct ODskVolDesc {
  HeaderImage header;
  ODskInfo info;
  int32_t eovSector;        // last usable sector; kUnknown
  int32_t lastOp;
  int32_t eov;
  int32_t error;
  int32_t remoteWriteFailed;
  int32_t nextBlock;        // kUnknown when not known
  uint8_t* buffer;
  uint32_t bufSize;         // in use
  uint32_t bufAllocated;    // allocated (a whole number of sectors at least bufSize)
  uint32_t format;
  int32_t bufBlock;         // kUnknown when nothing is buffered
  int32_t cursor;           // -1 after SETPOS
  uint32_t valid;
  char dsn[45];
};

ODskVolDesc* Vol(pvrMountDesc* mp);
// The volume's name: the header's up to the first blank, at most 32
// characters (33 bytes).
void HeaderName(const HeaderImage& h, char* out);
// Reads the header from the drive: 0; 51 without the signature; else a
// result code of the read.
int ReadHeader(MmsDriveDesc* drive, ODskInfo* info, HeaderImage* out);
// The failure of the last request on the drive as a result code; the error
// record into `record` when given (then nothing is reported).
int DetermineResult(MmsDriveDesc* drive, const char* op, uint8_t* record);
int SeekPos(MmsDriveDesc* drive, uint64_t offset);
// One read of `size` bytes; a blank sector ends it early (0 with the bytes
// before it). 0, or a result code.
int ReadBlock(MmsDriveDesc* drive, ODskInfo* info, uint8_t* buffer, uint32_t size, uint32_t* got);
int WriteBlock(MmsDriveDesc* drive, const uint8_t* data, uint32_t size);
// The volume's error handler after result `rc` of a read, write or move;
// `fours` counts the results 4 of one recovery. 0 to repeat the request,
// else the code to return.
int ErrorHandler(pvrMountDesc* mp, int rc, int* fours);
// Moves the drive to the sector: 0, 30, or 31 (skip).
int MoveToBlock(pvrMountDesc* mp, int32_t sector);
// The buffer holds at least `size` bytes, a whole number of sectors: 0,
// or 20 after message 132.
int EnsureBuffer(ODskVolDesc* v, uint32_t size);
// Drops the buffered data.
void DropBuffer(ODskVolDesc* v);
// The device-type name of the volume's class.
const char* TypeName(const pvrMountDesc* mp);
const char* DriveString(const MmsDriveDesc* drive);
// Position strings.
void BuildPos(char* position, int* length, uint32_t sector, uint32_t offset);
void DecodePos(const char* position, uint32_t* sector, uint32_t* offset);
// The version-5 attributes.
void WriteAttributes(char* attr, int* attrLen, uint32_t format, uint32_t bufSize);

int Open(pvrMountDesc* mp, const char* volName, int volNameLen, int whichSide, int mountMode, int use, int empty,
         int firstUse, int* twoSided, HiLo64* estCapacity, char* volAttr, int* volAttrLen, const char* poolName,
         int volId, int serverId);
int Reopen(pvrMountDesc* mp, int mountMode, int use, int empty, int firstUse, int* twoSided, HiLo64* estCapacity,
           char* volAttr, int* volAttrLen);
int ReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, char* nameOut, void* sideOut);
int WriteLabel(MmsDriveDesc* drive, const void* name, int side);
int TestReady(MmsDriveDesc* drive, pvrMountDesc* mp);
int EjectVolume(MmsDriveDesc* drive, pvrMountDesc* mp);
int PrepDrive(MmsDriveDesc* drive);
int DecodeCompCode(int compcode);

}  // namespace odsk
