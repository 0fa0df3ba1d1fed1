// The CARTRIDGE device type (row 3): half-inch cartridge drives of the 6152
// and 6153 families. The driver's request codes and record layouts (shared
// with the simulated cartridge drive of the tests), the driver operations
// and sense decoding (device/ps_cartop.cpp), the volume engine `CartVolDesc`
// (device/pvr_cart_engine.cpp) and its labels, error handler and services
// (device/pvr_cart_services.cpp). See device/README.md ("Cartridge
// volumes").
#pragma once

#include <cstddef>
#include <cstdint>

#include "device/pvr_int.h"
#include "device/pvr_tape.h"

// ===========================================================================
// Cartridge driver requests. Every record is in this machine's byte order.
// ===========================================================================

namespace cart {
constexpr unsigned long TAPE_OP = 0xC0085002ul;        // 8 bytes: 16-bit op at 0, 32-bit count at 4
constexpr unsigned long READ_BLKID = 52;               // 4 bytes: the block id
constexpr unsigned long LOCATE = 43;                   // 4 bytes: the block id
constexpr unsigned long QUERY_MODE = 0x80587A31ul;     // 88 bytes: mode record
constexpr unsigned long SET_MODE = 0x40587A30ul;       // 88 bytes: mode record
constexpr unsigned long FLUSH = 0x7A37ul;              // no record
constexpr unsigned long LOAD_DISPLAY = 0x40117A32ul;   // 17 bytes: function, 8 + 8 characters
constexpr unsigned long REQUEST_SENSE = 0xC1447A35ul;  // 324 bytes: sense from 0, length at 256
constexpr unsigned long INQUIRY = 0x80804301ul;        // 128 bytes: vendor at 8, product at 16
constexpr unsigned long IOCINFO = 0x801C6404ul;        // 28 bytes: the device letter at 0
constexpr unsigned long DEVICE_NUMBER = 0x80046D45ul;  // 4 bytes
constexpr unsigned long DEVICE_PROBE = 0xC0FF7A36ul;   // 255 bytes

constexpr size_t kModeSize = 88;
constexpr size_t kModeBlockSize = 0;    // 32-bit block size
constexpr size_t kModeByte16 = 16;
constexpr size_t kModeCompression = 18;
constexpr size_t kModeByte19 = 19;
constexpr size_t kModeDensity = 24;     // 32-bit density code of the loaded cartridge
constexpr size_t kDisplaySize = 17;
constexpr size_t kSenseRecordSize = 324;
constexpr size_t kSenseMax = 256;
constexpr size_t kSenseLength = 256;
constexpr size_t kInquirySize = 128;
constexpr size_t kInquiryVendor = 8;
constexpr size_t kInquiryProduct = 16;
constexpr size_t kIocInfoSize = 28;
constexpr size_t kProbeSize = 255;

// Tape operations of the TAPE_OP record.
enum CartTapeOp { OP_UNLOAD = 5, OP_REWIND = 6, OP_WEOF = 10, OP_FSF = 11, OP_RSF = 12, OP_LOAD = 31 };

// Block ids: bit 31 the wrap, bits 30-24 the segment, bits 23-22 the format
// bits, bits 21-0 the block number.
constexpr uint32_t kBlockMask = 0x3FFFFFu;
inline uint32_t BlockOf(uint32_t id) { return id & kBlockMask; }
inline uint32_t SegmentOf(uint32_t id) { return (id >> 24) & 0x7Fu; }
inline uint32_t WrapOf(uint32_t id) { return id >> 31; }
}  // namespace cart

// ===========================================================================
// Driver operations (device/ps_cartop.cpp): the drive first, a device-layer
// return code (0 success).
// ===========================================================================

int CartOpREW(MmsDriveDesc* drive);
int CartOpOFFL(MmsDriveDesc* drive);
int CartOpDismount(MmsDriveDesc* drive);
int CartOpWEOF(MmsDriveDesc* drive, uint32_t count);
int CartOpFSF(MmsDriveDesc* drive, uint32_t count);
int CartOpRSF(MmsDriveDesc* drive, uint32_t count);
int CartOpReadBlockID(MmsDriveDesc* drive, uint32_t* blockId);
int CartOpLocateBlock(MmsDriveDesc* drive, uint32_t blockId);
int CartOpSetMode(MmsDriveDesc* drive, uint32_t format, uint32_t blockSize);
// 1 when ready, else 0.
int CartOpTestReady(MmsDriveDesc* drive);
int CartOpFlush(MmsDriveDesc* drive);
int CartOpRead(MmsDriveDesc* drive, void* buffer, uint32_t size, uint32_t* count);
int CartOpWrite(MmsDriveDesc* drive, const void* data, uint32_t size, uint32_t* count);
int CartOpLoadDisplay(MmsDriveDesc* drive, uint8_t function, const char* first, const char* second);
// 0 when the automatic cartridge loader has a cartridge ready, else 1.
int CartOpQueryACL(MmsDriveDesc* drive);
int CartOpGetMediaType(MmsDriveDesc* drive, int32_t* mediaType);
int CartOpLoadVolume(MmsDriveDesc* drive);
// CartOpGetDevNo is declared in device/ps_ext.h.
int CartOpGetModel(PvrModelRecord* record);
int CartOpDecodeSense(MmsDriveDesc* drive, const uint8_t* sense, int length);

namespace pvr {
// One request-sense answer.
struct CartSense {
  uint8_t bytes[cart::kSenseMax];
  uint32_t length;
};
// After a failed request: the code, with the error number and the sense
// record (*valid 1 when it holds data; on input 1 when the caller asks for
// sense data).
int CartDetermineResult(MmsDriveDesc* drive, const char* op, int* errorNumber, CartSense* record, int* valid);
void CartShowDiagMessage(MmsDriveDesc* drive, const char* op, int errorNumber, int rc, const CartSense* record);
// The sense bytes as "%.2X" joined by "."; "**NONE**" without bytes.
void CartBuildSenseString(const uint8_t* sense, uint32_t length, char* text, size_t room);
// 0 with the compression switch of the format, 1 when the drive's row does
// not list it.
int CartDeviceSupportsCompression(MmsDriveDesc* drive, uint32_t format, int* compression);
}  // namespace pvr

// ===========================================================================
// The volume engine (device/pvr_cart_engine.cpp)
// ===========================================================================

enum CartLastOp { CART_NONE = 0, CART_READ = 1, CART_WRITE = 2, CART_POS = 3, CART_SKIPFORWARD = 4 };
constexpr int32_t kCartUnknown = -1;
constexpr uint32_t kCartHdrMagic = 0xE2D8C2C8u;
constexpr uint32_t kCartHdrSize = 16;
constexpr uint32_t kCartBlockSize = 32760;
constexpr int32_t kCartHomeBlock = 4;
constexpr int kCartMaxName = 6;

struct CartVolDesc {
  int32_t lastOp;
  int32_t labelsPending;
  int32_t eovReached;
  int32_t trailerNeeded;
  uint8_t lastWr, lastSeg;
  int32_t eotBlock;
  int32_t homeBlock;
  int32_t positionLost;
  int32_t unflushed;
  uint8_t wr, seg;
  int32_t nextBlock;
  int32_t switchCount;  // blocks still to be written before the drive's block id is read again
  uint8_t* ioBuffer;
  uint32_t bufSize;
  uint32_t fmt;
  int32_t mtype;
  int32_t bufBlock;
  int32_t bufOffset;
  uint32_t bufBytes;
  int32_t reserved;
  uint32_t kbytes;
  char vol1Label[kLabelSize];
  char hdr1Label[kLabelSize];
  char hdr2Label[kLabelSize];
  char dsn[45];
  int32_t reserved2;
  int32_t hdrFormat;  // 1 16-byte headers, 2 48-byte common headers, 3 not known yet
};

CartVolDesc* CartVol(pvrMountDesc* mp);
void CartFreeVolume(pvrMountDesc* mp);

uint32_t CartBuildBlockID(uint32_t wr, uint32_t seg, uint32_t format, uint32_t block);
// The segment; wrap and block number into the outputs.
uint32_t CartExtractBlockID(uint32_t blockId, uint32_t* wr, uint32_t* seg, uint32_t* block);
// The position string of a block id and offset: 8 bytes for header format 1,
// else 48.
void CartBuildPos(int hdrFormat, uint32_t blockId, uint32_t offset, char* position, int* length);
// The block id and offset of a position of the form: false for another
// length.
bool CartDecodePos(int hdrFormat, const char* position, int length, uint32_t* blockId, uint32_t* offset);
void CartFlipPos(char* position);
void CartBuildBlockHdr(uint8_t* header, uint32_t blockId, uint32_t dataBytes);
void CartBuildComBlockHdr(uint8_t* header, uint32_t block, uint32_t dataBytes, uint32_t homeBlock);
// The estimated capacity in bytes of the volume's format and media type.
uint64_t CartDefaultCapacity(const CartVolDesc* volume);

int CartOpen(pvrMountDesc* mp, const char* volName, int volNameLen, int whichSide, int mountMode, int use,
             int emptyFlag, int firstUse, int* twoSided, HiLo64* estCapacity, char* volAttr, int* volAttrLen,
             const char* poolName, int volId, int serverId);
int CartReopen(pvrMountDesc* mp, int mountMode, int use, int emptyFlag, int firstUse, int* twoSided,
               HiLo64* estCapacity, char* volAttr, int* volAttrLen);
int CartGetHomePos(pvrMountDesc* mp, char* position, int* length);
int CartGetPos(pvrMountDesc* mp, char* position, int* length);
int CartPos(pvrMountDesc* mp, const char* position, int length, HiLo64* bytesToSkip);
int CartRead(pvrMountDesc* mp, void* buffer, int wanted, int* bytesRead);
int CartWrite(pvrMountDesc* mp, const void* data, int bytes, int* written);
int CartFlush(pvrMountDesc* mp);
int CartDismount(pvrMountDesc* mp);
int CartSeekAppendPos(pvrMountDesc* mp, char* position, int* length, HiLo64* wasted);
int CartQueryWaste(pvrMountDesc* mp, const char* position, int length, HiLo64* wasted);
int CartSkipForward(pvrMountDesc* mp, uint32_t low, uint32_t high);
int CartPrepareClose(pvrMountDesc* mp);
int CartSetPos(pvrMountDesc* mp, int action, uint32_t low, uint32_t high);
int CartMoveToBlock(pvrMountDesc* mp, uint32_t blockId);

// ===========================================================================
// Labels, error handler and services (device/pvr_cart_services.cpp)
// ===========================================================================

namespace pvr {
int CartErrorHandler(pvrMountDesc* mp, int rc);
int CartWriteBOT(pvrMountDesc* mp);
int CartWriteEOT(pvrMountDesc* mp);
int CartWriteLabelBlocks(MmsDriveDesc* drive, const char* vol1, const char* hdr1, const char* hdr2, uint32_t format,
                         pvrMountDesc* mp);
// The labels in ASCII (80 bytes each; HDR1 and HDR2 blank when missing).
int CartReadLabelBlocks(MmsDriveDesc* drive, char* vol1, char* hdr1, char* hdr2);
// VOL1's volume identifier (up to the first blank, at most 6 characters)
// into `out` (7 bytes).
void CartCopyVolId(const char* vol1, char* out);
}  // namespace pvr

int CartResolveVolName(pvrClassDesc* cls, const char* name, char* out, int outSize);
int CartMatchVolName(pvrClassDesc* cls, const char* name, const char* pattern);
int CartGetDriveName(pvrClassDesc* cls, char* out);
int CartGetModel(void* record);
int CartTestReady(MmsDriveDesc* drive, pvrMountDesc* mp);
int CartEjectVolume(MmsDriveDesc* drive, pvrMountDesc* mp);
// The second output (an int) is the side read, always 0 for a tape.
int CartReadLabel(MmsDriveDesc* drive, pvrMountDesc* mp, char* volNameOut, void* side);
int CartWriteLabel(MmsDriveDesc* drive, const void* volName, int flag);
int CartAutoLoadScratch(MmsDriveDesc* drive);
int CartDisplayMessage(MmsDriveDesc* drive, const char* volName, int kind);
int CartConvVolAttr(int devType, unsigned char* volAttr, int* volAttrLen);
int CartDecodeSenseSlot(MmsDriveDesc* drive, void* sense, void* length);
int CartErrorHandlerSlot(pvrMountDesc* mp, void* rc, void* operation, void* position, void* length);
// A field of the open volume: 0 the media type, 1 the density format, 2 the
// block size, 3 the header format; 21 for another.
int CartGetVolInfo(int field, pvrMountDesc* mp, int32_t* out);

extern const PvrCallVectorIO CartVectorIO;
extern const PvrCallVectorGen CartVectorGen;
