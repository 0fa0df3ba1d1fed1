// The tape stack of the device layer: drive primitives and completion codes
// (device/pvr_tape_prim.cpp), labels (device/pvr_tape_label.cpp), block
// headers (device/pvr_tape_header.cpp), the generic tape volume engine
// (device/pvr_tape_engine.cpp) and the device types built on it
// (device/pvr_tape_types.cpp). Declarations shared by those files and the
// tape device types of the layer. See device/README.md ("Tape volumes").
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/pvr.h"

struct MmsDriveDesc;

// ===========================================================================
// Driver requests of the product's tape driver (records in host order but
// where said)
// ===========================================================================

namespace pvr {
constexpr unsigned long KWIOCTOP = 0xC0085002ul;                // 8 bytes: op, count
constexpr unsigned long ORVA_MTIOC_LOCATE_BLKID = 0xC00C6D01ul;  // 12: block id big-endian at 4
constexpr unsigned long ORVA_MTIOC_READ_BLKID = 0x800C6D02ul;    // 12: block id big-endian at 4
constexpr unsigned long ORVA_MTIOC_SET_MODE = 0xC0106D03ul;      // 16: selector 2 at 4, format 8, size 12
constexpr unsigned long ORVA_MTIOC_LOAD = 0x80046D04ul;          // 4: result word
constexpr unsigned long ORVA_MTIOC_DISPLAY = 0xC0186D05ul;       // 24
constexpr unsigned long ORVA_DDIOC_RETURN_ERR = 0x81146402ul;    // 276
constexpr unsigned long ORVA_DDIOC_GET_MEDIUM_INFO = 0x805C6406ul;  // 92
constexpr unsigned long ORVA_DDIOC_LOG_SENSE = 0x840C6409ul;     // 1036

// KWIOCTOP operation codes.
enum KwOp {
  KW_UNLOAD = 5,
  KW_REWIND = 6,
  KW_WEOF = 10,
  KW_FSF = 11,
  KW_BSF = 12,
  KW_FSR = 13,
  KW_BSR = 14,
  KW_FLUSH = 22,
  KW_EOD = 23,
};

// The layout of the driver's last-error record.
constexpr int kErrRecordSize = 276;
constexpr int kErrSenseOffset = 20;
constexpr int kErrSenseMax = 256;

// Records of a failed request: the driver's last-error record as read, or
// the platform path's record of the same shape (no sense data).
struct TapeErrRecord {
  int32_t status;
  int32_t compcode;
  int32_t word2;
  int32_t word3;
  int32_t senseLength;
  uint8_t sense[kErrSenseMax];
};

// The drive words of the tape layer (MmsDriveDesc deviceWords and
// diagSwitches).
inline int32_t& EotWarning(MmsDriveDesc* d);
inline int32_t& PlatformFlag2(MmsDriveDesc* d);
// Message switches.
enum { kReportEndOfData = 0, kReportMediumErrors = 1, kReportTestReady = 2 };

// Spacing counts above this are split into several requests.
constexpr uint32_t kMaxSpaceCount = 8388607u;

// Block numbers: -15 is unknown.
constexpr int32_t kUnknownBlock = -15;

// Model of a drive served by the operating system's own tape driver.
constexpr int32_t kGenericTapeModel = 27;

// Completion code descriptions.
struct ScsiCcEntry {
  int32_t compcode;
  int32_t message;
};
extern const ScsiCcEntry ScsiCcDescr[];
extern const int ScsiCcDescrCount;

// Copies `existing` into `dest` when it holds data (not all blanks, all "0"
// characters or all zero bytes), else `fresh`.
void CopyField(char* dest, const char* existing, const char* fresh, size_t length);
int DecodeCompCode(int devType, int compcode, uint8_t sense2, uint8_t sense12, uint8_t sense13);
int DetermineResult(MmsDriveDesc* drive, const char* op, int* errorNumber, TapeErrRecord* record, int* valid);
void ShowDiagMessage(MmsDriveDesc* drive, const char* op, int errorNumber, int rc, const TapeErrRecord* record);
// 0 with the seven counters, -1 when the page is not page 2 or 3. `record`
// is the 1036-byte log-sense record.
int ParseErrorCounters(const uint8_t* record, size_t recordLength, int32_t counters[7]);
int DecodePsReturnCode(int result, TapeErrRecord* record);

}  // namespace pvr

// Description of a completion code into `text` (OUT_MAX_MESSAGE + 1 bytes).
void pvrDiagCc(int compcode, char* text);

// Big-endian fields and byte flips.
uint16_t PvrGetShort(const void* p);
uint32_t PvrGetLong(const void* p);
void PvrSetShort(void* p, uint16_t v);
void PvrSetLong(void* p, uint32_t v);
void PvrFlipTwo(void* p);
void PvrFlipFour(void* p);

// Drive primitives: the drive first, a device-layer return code (0 success).
int PvrTapeREW(MmsDriveDesc* drive);
int PvrTapeOFFL(MmsDriveDesc* drive);
int PvrTapeDismount(MmsDriveDesc* drive);
int PvrTapeWEOF(MmsDriveDesc* drive, uint32_t count);
int PvrTapeFSF(MmsDriveDesc* drive, uint32_t count);
int PvrTapeRSF(MmsDriveDesc* drive, uint32_t count);
int PvrTapeFSR(MmsDriveDesc* drive, uint32_t count);
int PvrTapeRSR(MmsDriveDesc* drive, uint32_t count);
int PvrTapeEOD(MmsDriveDesc* drive);
int PvrTapeReadBlkId(MmsDriveDesc* drive, uint32_t* blockId);
int PvrTapeLocate(MmsDriveDesc* drive, uint32_t blockId);
int PvrTapeSetMode(MmsDriveDesc* drive, uint32_t format, uint32_t blockSize);
// 1 when ready, 0 when not.
int PvrTapeTestReady(MmsDriveDesc* drive);
int PvrNtpTapeTestReady(MmsDriveDesc* drive);
int PvrTapeFlush(MmsDriveDesc* drive);
int PvrTapeRead(MmsDriveDesc* drive, void* buffer, uint32_t size, uint32_t* count);
int PvrTapeWrite(MmsDriveDesc* drive, const void* data, uint32_t size, uint32_t* count);
int PvrTapeGetMediaType(MmsDriveDesc* drive, int32_t* type, int32_t* density);
// The 0x31 log page (page length plus 5 bytes) into `page` (1024 bytes).
int PvrNtpTapeGetLogPage(MmsDriveDesc* drive, uint8_t* page);
int PvrTapeDecodeCompCode(MmsDriveDesc* drive, const uint8_t* sense, int length);

// The platform path (the operating system's tape driver).
int PvrPsTape(int handle, int op, uint32_t count, uint32_t block, pvr::TapeErrRecord* record, int* flag);
int PvrPsErr(MmsDriveDesc* drive, const char* op, uint32_t requested, uint32_t done);
struct PvrPsModelRecord {
  const char* device;
  int32_t model;
  uint32_t readFormats;
  uint32_t writeFormats;
};
int PvrPsTapeGetModel(PvrPsModelRecord* record);
int PvrPsTapeGetBlockSizes(int handle, uint32_t* maximum, uint32_t* preferred, uint32_t* minimum);
int PvrPsSeekAppendPos(int handle, HiLo64* wasted);
int PvrPsBackHitch(int handle);


// ===========================================================================
// Labels
// ===========================================================================

constexpr int kLabelSize = 80;
constexpr int kLabelBlock = 1024;

// The creation date cyyddd of a local date (7 bytes with the terminator).
void PvrTapeCreationDate(const PackedDate& date, char out[7]);
void PvrTapeSetLabels(char* vol1, char* hdr1, char* hdr2, const char* dsn, uint32_t format, uint32_t blockSize);
// `out` holds 45 bytes.
// VOL1 and UHL1 of a volume name of 1 to 32 characters (UHL1 blank for
// names of 6 characters or fewer).
void PvrTapeBuildVolumeLabels(const char* name, char* vol1, char* uhl1);
void PvrTapeBuildDSN(char* out, const char* prefix, int use, int32_t volId);
// The trailer labels of a volume: EOF1, EOF2 and UTL1 from HDR1, HDR2 and
// UHL1 with the end-of-data block.
void PvrTapeBuildTrailer(const char* hdr1, const char* hdr2, const char* uhl1, uint32_t eotBlock, char* eof1,
                         char* eof2, char* utl1);
namespace pvr {
int WriteLabelBlocks(MmsDriveDesc* drive, const char* volName, const char* vol1, const char* hdr1, const char* hdr2,
                     const char* uhl1, uint32_t format, uint32_t deviceBlockSize, pvrMountDesc* mp);
int ReadLabelBlocks(MmsDriveDesc* drive, uint32_t deviceBlockSize, char* vol1, char* hdr1, char* hdr2, char* uhl1,
                    int* fourthLabel, int* labelBlocks);
// `out` holds 33 bytes.
void CopyVolId(const char* vol1, const char* uhl1, char* out);
}  // namespace pvr
int PvrGtsWriteLabel(MmsDriveDesc* drive, int ignored, uint32_t blockSize, uint32_t format, const char* volName);
int PvrGtsReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, uint32_t deviceBlockSize, char* volName, int* flag);

// ===========================================================================
// Block headers
// ===========================================================================

constexpr uint32_t kComHdrMagic = 0x5A4D4E50u;
constexpr uint16_t kGtsHdrMagic = 0x8285;

int BlockHdrSize(pvrMountDesc* mp, int devType);
int32_t BlockHomePosition(pvrMountDesc* mp);
uint32_t DataBytesInBlockHdr(pvrMountDesc* mp, int devType, const uint8_t* header);
void BuildBlockHdr(pvrMountDesc* mp, int devType, uint8_t* header, uint32_t block, uint32_t dataBytes);
int ValidateBlockHdr(pvrMountDesc* mp, const uint8_t* header, uint32_t expectedBlock, uint32_t available,
                     uint32_t logicalBlockSize, uint32_t deviceBlockSize);
int BlockHeaderValid(const char* volName, const uint8_t* header, uint32_t expectedBlock, uint32_t available,
                     uint32_t logicalBlockSize, uint32_t deviceBlockSize, int quiet);
int ComBlockHeaderValid(const char* volName, const uint8_t* header, uint32_t expectedBlock, uint32_t available,
                        uint32_t logicalBlockSize, uint32_t deviceBlockSize, int quiet);
// The native tape module's header and position (LTO device types).
void NtpBuildBlockHdr(uint8_t* header, uint32_t block, uint32_t dataBytes);
int NtpValidateBlockHdr(const char* volName, const uint8_t* header, uint32_t expectedBlock, uint32_t available,
                        int quiet);
void NtpBuildTapePos(char* position, int* length, uint32_t block, uint32_t offset, int hdrFormat);
// Block and offset of such a position: false when its length is not the
// form's (12 for header format 1, else 48).
bool NtpDecodeTapePos(const char* position, int length, int hdrFormat, uint32_t* block, uint32_t* offset);

// ===========================================================================
// The generic tape volume engine
// ===========================================================================

enum GtsLastOp { GTS_NONE = 0, GTS_READ = 1, GTS_WRITE = 2, GTS_POS = 3 };

struct GtsVolDesc {
  int32_t lastOp;
  int32_t eovReached;
  int32_t reserved;
  int32_t trailerNeeded;
  int32_t positionLost;
  int32_t unflushed;
  uint32_t fmt;
  int32_t mtype;
  int32_t eotBlock;
  int32_t nextBlock;
  uint8_t* ioBuffer;
  uint32_t bufSize;
  int32_t bufBlock;
  int32_t bufOffset;
  uint32_t bufBytes;
  uint32_t bufBlocks;
  uint32_t kbytes;
  uint32_t logBlockSize;
  uint32_t dbs;
  char vol1Label[kLabelSize];
  char hdr1Label[kLabelSize];
  char hdr2Label[kLabelSize];
  char uhl1Label[kLabelSize];
  char dsn[45];
  int32_t fourthLabel;
  int32_t labelBlocks;
  int32_t firstBlockId;
  int32_t hdrFormat;
};

// The volume of a mount point, or null.
GtsVolDesc* PvrGtsVol(pvrMountDesc* mp);

int PvrGtsOpen(pvrMountDesc* mp, char* volName, int* nameLen, int mountMode, int use, int empty, const char* poolName,
               int32_t volId, uint32_t format, uint32_t logicalBlockSize, uint32_t deviceBlockSize);
int PvrGtsReopen(pvrMountDesc* mp, uint32_t logicalBlockSize, uint32_t deviceBlockSize);
int PvrGtsGetHomePos(pvrMountDesc* mp, char* position, int* length);
int PvrGtsGetPos(pvrMountDesc* mp, char* position, int* length);
int PvrGtsPos(pvrMountDesc* mp, const char* position, int length, HiLo64* bytesToSkip);
int PvrGtsSetPos(pvrMountDesc* mp, int action, uint32_t blocks);
int PvrGtsSkipForward(pvrMountDesc* mp, uint64_t bytes);
int PvrGtsRead(pvrMountDesc* mp, void* buffer, int wanted, int* bytesRead);
int PvrGtsWrite(pvrMountDesc* mp, const void* data, int bytes, int* taken);
int PvrGtsFlush(pvrMountDesc* mp);
int PvrGtsPrepareClose(pvrMountDesc* mp);
int PvrGtsForceEOD(pvrMountDesc* mp);
int PvrGtsDismount(pvrMountDesc* mp);
int PvrGtsSeekAppendPos(pvrMountDesc* mp, char* position, int* length, HiLo64* wasted);
int PvrGtsQueryWaste(pvrMountDesc* mp, const char* position, int length, HiLo64* wasted);
int PvrGtsResolveVolName(pvrClassDesc* cls, const char* name, char* out, int outSize);
int PvrGtsMatchVolName(pvrClassDesc* cls, const char* name, const char* pattern);
int PvrGtsDeleteVolume(pvrClassDesc* cls, const char* volName);
int PvrGtsRejectVolume(pvrClassDesc* cls, const char* volName);
int PvrGtsGetDriveName(pvrClassDesc* cls, char* out);
int PvrGtsTestReady(MmsDriveDesc* drive, pvrMountDesc* mp);
int PvrGtsEjectVolume(MmsDriveDesc* drive, pvrMountDesc* mp);
int PvrGtsGetVolInfo(int field, const GtsVolDesc* volume, void* out);
int PvrGtsErrorHandler(pvrMountDesc* mp, int rc, int operation, const char* position, int length);
void PvrGtsFlipPos(char* position);
// Frees the engine's buffer and record and clears the mount point's volume.
void PvrGtsFreeVolume(pvrMountDesc* mp);
// The position strings of a volume: 12 bytes (header format 1) or 48.
void PvrGtsBuildPos(const GtsVolDesc* v, int devType, uint32_t block, uint32_t offset, char* position, int* length);

namespace pvr {
// The error handler of the engine (mount point or none).
int GtsErrorHandler(pvrMountDesc* mp, MmsDriveDesc* drive, int rc);
}  // namespace pvr

// The estimated capacity in bytes of a volume of the type from the Device
// Support Table (8MM: of the media type too); 0 when the table has none.
uint64_t PvrTapeDefaultCapacity(int devType, uint32_t format, int32_t mediaType);

// The rows of the device types on the engine (device/pvr_tape_types.cpp).
extern const PvrCallVectorIO EmmVectorIO;
extern const PvrCallVectorGen EmmVectorGen;
extern const PvrCallVectorIO FmmVectorIO;
extern const PvrCallVectorGen FmmVectorGen;
extern const PvrCallVectorIO DltVectorIO;
extern const PvrCallVectorGen DltVectorGen;
extern const PvrCallVectorIO ECartVectorIO;
extern const PvrCallVectorGen ECartVectorGen;

// ---------------------------------------------------------------------------
// Inline
// ---------------------------------------------------------------------------

#include "device/pvr_media.h"

inline int32_t& pvr::EotWarning(MmsDriveDesc* d) { return d->deviceWords[0]; }
inline int32_t& pvr::PlatformFlag2(MmsDriveDesc* d) { return d->deviceWords[1]; }
