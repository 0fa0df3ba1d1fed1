// The native tape stack of the drives served by the Kltape driver (6720,
// 6730, 6742 and LTO on Kltape): the driver's request codes and record
// layouts (shared with the simulated Kltape drive of the tests), the driver
// operations and sense decoding (device/pvr_kltape_ops.cpp), the volume
// engine `NtpVolDesc` (device/pvr_kltape_engine.cpp), its labels and error
// recovery (device/pvr_kltape_recovery.cpp), the device services
// (device/pvr_kltape_services.cpp) and the LTO front with LTO on the
// product driver (device/pvr_lto.cpp). See device/README.md ("Native tape
// volumes").
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/pvr_int.h"
#include "device/pvr_tape.h"

// ===========================================================================
// Kltape requests. Every record is in this machine's byte order; the offsets
// are the driver's.
// ===========================================================================

namespace kltape {
constexpr unsigned long QUERY_PARMS = 0x80587A31ul;       // 88 bytes
constexpr unsigned long SET_PARMS = 0x40587A30ul;         // 88 bytes
constexpr unsigned long LOAD_DISPLAY = 0x40117A32ul;      // 17 bytes
constexpr unsigned long READ_BLKID = 0xC04C7A33ul;        // 76 bytes
constexpr unsigned long LOCATE = 0xC04C7A34ul;            // 76 bytes
constexpr unsigned long REQUEST_SENSE = 0xC1447A35ul;     // 324 bytes
constexpr unsigned long KWIOCQRYINQUIRY = 0xC0FF7A36ul;   // 255 bytes
constexpr unsigned long FLUSH = 0x7A37ul;                 // no record
constexpr unsigned long DEVICE_NUMBER = 0x80046D45ul;     // 4 bytes
constexpr unsigned long LOG_SENSE = 0x84064323ul;         // 1,030 bytes
constexpr unsigned long REPORT_DENSITY = 0xC1A4431Ful;    // 420 bytes

constexpr size_t kParmsSize = 88;
constexpr size_t kParmsBlockSize = 0;     // 32-bit block size (0 variable)
constexpr size_t kParmsFixed = 16;        // bytes 16 to 20
constexpr size_t kParmsVolId = 36;        // volume id, NUL-terminated, 32 characters
constexpr size_t kParmsVolIdMax = 32;
constexpr size_t kParmsByte58 = 58;
constexpr size_t kParmsByte61 = 61;
constexpr size_t kParmsByte62 = 62;
constexpr size_t kDisplaySize = 17;       // control, 8 + 8 characters
constexpr size_t kBlockIdSize = 76;       // byte 0 = 0, block id at 4
constexpr size_t kSenseRecordSize = 324;  // byte 0 the kind, sense from 1, length at 256
constexpr size_t kSenseBytes = 1;
constexpr size_t kSenseMax = 255;
constexpr size_t kSenseLength = 256;
constexpr uint8_t kSenseAfterFailure = 2;
constexpr uint8_t kSenseDriveState = 1;
constexpr size_t kInquirySize = 255;      // product id at 16, display flag at 55
constexpr size_t kInquiryProduct = 16;
constexpr size_t kInquiryDisplay = 55;
constexpr size_t kLogSenseSize = 1030;    // page code at 0, page length at 2, page from 6
constexpr size_t kLogPageLength = 2;
constexpr size_t kLogPage = 6;
constexpr uint8_t kMessageLogPage = 0x31;
constexpr size_t kPageKind = 8;           // inside the page: message kind, code at 20 and 21
constexpr size_t kPageCode = 20;
constexpr size_t kDensitySize = 420;      // byte 0 = 1, density at 4, megabytes at 16
constexpr size_t kDensityCode = 4;
constexpr size_t kDensityCapacity = 16;

// KWIOCTOP operations of the native drives.
enum NtpKwOp { KW_UNLOAD = 5, KW_REWIND = 6, KW_WEOF = 10, KW_FSF = 11, KW_RSF = 12, KW_LOSTVCR = 32 };
}  // namespace kltape

// ===========================================================================
// Driver operations (device/pvr_kltape_ops.cpp): the drive first, a
// device-layer return code (0 success).
// ===========================================================================

int NtpOpREW(MmsDriveDesc* drive);
int NtpOpOFFL(MmsDriveDesc* drive);
int NtpOpDismount(MmsDriveDesc* drive);
int NtpOpWEOF(MmsDriveDesc* drive, uint32_t count);
int NtpOpFSF(MmsDriveDesc* drive, uint32_t count);
int NtpOpRSF(MmsDriveDesc* drive, uint32_t count);
int NtpOpTestReady(MmsDriveDesc* drive);
int NtpOpReadBlockID(MmsDriveDesc* drive, uint32_t* blockId);
int NtpOpLocateBlock(MmsDriveDesc* drive, uint32_t blockId);
int NtpOpSetMode(MmsDriveDesc* drive, uint32_t format, uint32_t blockSize);
int NtpOpFlush(MmsDriveDesc* drive);
int NtpOpRead(MmsDriveDesc* drive, void* buffer, uint32_t size, uint32_t* count);
int NtpOpWrite(MmsDriveDesc* drive, const void* data, uint32_t size, uint32_t* count);
int NtpOpLoadDisplay(MmsDriveDesc* drive, uint8_t control, const char* first, const char* second);
int NtpOpSetVolId(MmsDriveDesc* drive, const char* volName);
// The page (length at most kLogSenseSize - kLogPage) into `page`, its length
// into *length.
int NtpOpGetLogPage(MmsDriveDesc* drive, uint8_t* page, size_t pageSize, size_t* length);
int NtpOpReportDensity(MmsDriveDesc* drive, uint32_t* capacityMb, uint8_t* density);
int NtpOpHandleLostVCR(MmsDriveDesc* drive, const char* volName);
// `record` is the probe record of PvrGetModel's GetModel services.
int NtpOpGetModel(PvrModelRecord* record, int devType);
int NtpOpCheckVCR(MmsDriveDesc* drive);
void NtpOpTracePosition(MmsDriveDesc* drive);
int NtpOpGetMaxBlockSize(MmsDriveDesc* drive, int32_t* size);
typedef int (*NtpTapeFullExit)(int handle, const char* volName, const char* device);
int NtpOpLoadTapeFullExit(NtpTapeFullExit* exit);
int NtpOpGetDevNo(int handle, int32_t* number);
// The return code of sense data (sense byte 0 first).
int NtpOpDecodeSense(MmsDriveDesc* drive, const uint8_t* sense, int length);

namespace pvr {
// One request-sense answer.
struct NtpSense {
  uint8_t bytes[kltape::kSenseMax];
  uint32_t length;
};
// After a failed request: the code, with the error number and the sense
// record (*valid 1 when it holds data; on input 1 when the caller counts
// the failure as a request that may have ended at the end of the tape).
int NtpDetermineResult(MmsDriveDesc* drive, const char* op, int* errorNumber, NtpSense* record, int* valid);
void NtpShowDiagMessage(MmsDriveDesc* drive, const char* op, int errorNumber, int rc, const NtpSense* record);
// Whether a failed operation's result `rc` (not 0) is shown by the drive's
// message switches, for the native tape and cartridge drives: the end of
// data (2, 3, 4, 13) and medium errors (6) when switched on, result 5 of a
// WRITE, FLUSH or RDBLKID, any other always.
bool DiagReported(const MmsDriveDesc* drive, const char* op, int rc);
// The sense bytes as "%.2X" joined by "."; "**NONE**" without bytes; a
// byte whose text would reach `size` is left out.
void NtpBuildSenseString(const uint8_t* sense, uint32_t length, char* text, size_t size);
}  // namespace pvr

// ===========================================================================
// The native volume engine (device/pvr_kltape_engine.cpp)
// ===========================================================================

enum NtpPriorOp { NTP_NONE = 0, NTP_READ = 1, NTP_WRITE = 2, NTP_POS = 3 };
constexpr int32_t kNtpUnknown = -1;
constexpr uint32_t kNtpHdrMagic = 0xE2D8C2C8u;
constexpr int kNtpHdrSize = 20;

struct NtpVolDesc {
  int32_t priorOp;
  int32_t vcrDegraded;
  int32_t needBOT;
  int32_t eovReached;
  int32_t trailerNeeded;
  int32_t eotBlock;
  int32_t labelBlocks;
  int32_t hardError;
  int32_t unflushed;
  int32_t nextBlock;
  uint8_t* ioBuffer;
  uint32_t bufSize;  // bytes of ioBuffer
  uint32_t blocksize;
  uint32_t format;
  int32_t reserved;
  int32_t bufBlock;
  int32_t bufCursor;
  uint32_t bufBytes;
  uint32_t kbytes;
  int32_t ddrActive;
  int32_t writeErrState;
  char vol1Label[kLabelSize];
  char hdr1Label[kLabelSize];
  char hdr2Label[kLabelSize];
  char uhl1Label[kLabelSize];
  char dsn[48];
  int32_t fourthLabel;
  int32_t hdrFormat;
  uint64_t capacity;
  int32_t maxblocksize;
  int32_t newVolume;  // the volume was opened empty (no recovery touched it)
};

NtpVolDesc* NtpVol(pvrMountDesc* mp);

// The slots (rows 8, 16, 20 and 25).
int NtpOpen(pvrMountDesc* mp, const char* volName, int volNameLen, int whichSide, int mountMode, int use,
            int emptyFlag, int firstUse, int* twoSided, HiLo64* estCapacity, char* volAttr, int* volAttrLen,
            const char* poolName, int volId, int serverId);
int NtpReopen(pvrMountDesc* mp, int mountMode, int use, int emptyFlag, int firstUse, int* twoSided,
              HiLo64* estCapacity, char* volAttr, int* volAttrLen);
int NtpGetHomePos(pvrMountDesc* mp, char* position, int* length);
int NtpGetPos(pvrMountDesc* mp, char* position, int* length);
int NtpPos(pvrMountDesc* mp, const char* position, int length, HiLo64* displacement);
int NtpRead(pvrMountDesc* mp, void* buffer, int wanted, int* bytesRead);
int NtpWrite(pvrMountDesc* mp, const void* data, int bytes, int* taken);
int NtpFlush(pvrMountDesc* mp);
int NtpDismount(pvrMountDesc* mp);
int NtpSeekAppendPos(pvrMountDesc* mp, char* position, int* length, HiLo64* wasted);
int NtpQueryWaste(pvrMountDesc* mp, const char* position, int length, HiLo64* wasted);
int NtpSkipForward(pvrMountDesc* mp, uint32_t low, uint32_t high);
int NtpPrepareClose(pvrMountDesc* mp);
int NtpSetPos(pvrMountDesc* mp, int action, uint32_t low, uint32_t high);

// Positions and headers, also read by LTO on the product driver.
void NtpFlipPos(char* position);
// Block and offset of a position string of the header format's form: false
// when the length is not that form's (12 for format 1, else 48).
bool NtpDecodeTapePos(const char* position, int length, int hdrFormat, uint32_t* block, uint32_t* offset);
void NtpBuildComBlockHdr(uint8_t* header, uint32_t block, uint32_t dataBytes, uint32_t homeBlock);
int NtpValidateComBlockHdr(const char* drive, const uint8_t* header, uint32_t expectedBlock, uint32_t available,
                           int quiet);

// The default volume name of a use ("%s.%u"), into `out` (33 bytes).
void NtpDefaultName(int use, int mountMode, int32_t volId, char* out);
// The name an engine's open mounts, into `name` (MMS_VOLNAME_SIZE bytes):
// the caller's, of `volNameLen` bytes, or with none the default of the use
// (*named says which). A length above `maxName` or below 0 is 21 after a
// trace in `traceClass`.
int NtpMountName(const char* volName, int volNameLen, int maxName, int traceClass, int use, int mountMode,
                 int32_t volId, char* name, bool* named);
// Frees the volume's buffer and descriptor and clears the mount point's.
void NtpFreeVolume(pvrMountDesc* mp);

// ===========================================================================
// Labels and error recovery (device/pvr_kltape_recovery.cpp)
// ===========================================================================

namespace pvr {
enum NtpErrorKind { kNtpReadOrLocate = 0, kNtpLabelWrite = 1, kNtpOther = 2 };
int NtpWriteBOT(pvrMountDesc* mp);
int NtpWriteEOT(pvrMountDesc* mp);
int NtpWriteLabelBlocks(MmsDriveDesc* drive, const char* vol1, const char* hdr1, const char* hdr2, const char* uhl1,
                        uint32_t format, pvrMountDesc* mp);
// The labels in ASCII (80 bytes each) and the UHL1 flag.
int NtpReadLabelBlocks(MmsDriveDesc* drive, char* vol1, char* hdr1, char* hdr2, char* uhl1, int* uhl1Flag);
void NtpCopyVolId(const char* vol1, const char* uhl1, char* out);
int NtpErrorHandler(pvrMountDesc* mp, MmsDriveDesc* drive, int rc, int kind, const char* op);
// ALLOWDDR's rule after a write or flush that failed with 30.
int NtpWriteErrorRule(pvrMountDesc* mp, int rc);
// The remount of a volume in another drive: PvrDynamicDriveRecovery; a
// unit test puts a double in (null: the default) and gets the one before.
typedef int (*NtpDriveRecoveryFunc)(const char* volumeName, int side, int mode, pvrMountDesc* mp, int twoSided,
                                    int format, int countThisDrive, MmsDriveDesc** drive);
NtpDriveRecoveryFunc SetNtpDriveRecoveryForTest(NtpDriveRecoveryFunc function);
// Forgets the volume of a recorded drive failure (the flags are the drive's).
void NtpForgetFailedVolume(const MmsDriveDesc* drive);
}  // namespace pvr
// The ErrorHandler slot: operation 1 READ, 2 WRITE.
int NtpErrorHandlerSlot(pvrMountDesc* mp, void* rc, void* operation, void* position, void* length);

// ===========================================================================
// Device services (device/pvr_kltape_services.cpp)
// ===========================================================================

int NtpResolveVolName(pvrClassDesc* cls, const char* name, char* out, int outSize);
int NtpMatchVolName(pvrClassDesc* cls, const char* name, const char* pattern);
int NtpValidateAttribs(int devType, pvrClassDesc* existing, DevClassAttrib* items, int* count, int* badIndex);
int NtpExtractAttribs(const DevClassAttrib* items, int count, DevClassAttrRecord* record, int definition);
int NtpDeleteVolume(pvrClassDesc* cls, const char* volName);
int NtpRejectVolume(pvrClassDesc* cls, const char* volName);
int NtpGetDriveName(pvrClassDesc* cls, char* out);
int Ntp6720GetModel(void* record);
int Ntp6730GetModel(void* record);
int Ntp6742GetModel(void* record);
int NtpLTOGetModel(void* record);
int NtpTestReady(MmsDriveDesc* drive, pvrMountDesc* mp);
int NtpEjectVolume(MmsDriveDesc* drive, pvrMountDesc* mp);
int NtpReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, char* volNameOut, void* flag);
int NtpWriteLabel(MmsDriveDesc* drive, const void* volName, int flag);
int NtpDisplayMessage(MmsDriveDesc* drive, const char* text, int kind);
int NtpConvVolAttr(int devType, unsigned char* volAttr, int* volAttrLen);
int NtpDecodeSenseSlot(MmsDriveDesc* drive, void* sense, void* length);
// Estimated capacity in bytes of the volume on the drive.
uint64_t NtpDefaultCapacity(MmsDriveDesc* drive, const NtpVolDesc* volume, int devType);
int NtpGetVolInfo(int item, void* mp, void* out);
// Message-log pages read at most by one eject.
constexpr int kNtpEjectLogPages = 64;

extern const PvrCallVectorIO NtpVectorIO;
extern const PvrCallVectorGen Ntp6720VectorGen;
extern const PvrCallVectorGen Ntp6730VectorGen;
extern const PvrCallVectorGen Ntp6742VectorGen;
extern const PvrCallVectorGen NtpLtoVectorGen;

// ===========================================================================
// The LTO front (row 21) and LTO on the product driver (row 22)
// (device/pvr_lto.cpp)
// ===========================================================================

extern const PvrCallVectorIO LtoVectorIO;
extern const PvrCallVectorGen LtoVectorGen;
extern const PvrCallVectorIO OLtoVectorIO;
extern const PvrCallVectorGen OLtoVectorGen;
int OLtoGetModel(void* record);
// The estimated capacity of an LTO format from the table, in bytes.
uint64_t OLtoDefaultCapacity(uint32_t format);
