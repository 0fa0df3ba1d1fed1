// dd: the SCSI device-driver code for tape drives, medium changers and
// optical drives reached through a data mover's CDB executor. The device
// record, the command table and the CDB builder (dd_build.cpp), the driver's
// own trace (dd_trace.cpp, dd_trace_sprintf.cpp), command execution and
// status analysis (dd_scsi.cpp, dd_platform.cpp), the device models
// (dd_model.cpp, dd_model_tables.cpp) and error recovery (erp_main.cpp,
// erp_tables.cpp, dd_helper.cpp).
// See san/README.md, "Device-driver code".
#pragma once

#include <cstddef>
#include <cstdint>

// ===========================================================================
// Executor records: the interface to the data mover's CDB executor
// ===========================================================================

// What the caller fills in (24 bytes in the executor's own layout; here the
// pointers are the machine's width).
struct DdExecRequest {
  int32_t flag;                 // 1 data from the device, 2 data to the device
  uint8_t* cdb;
  int32_t cdbLength;            // 6, 10 or 12
  int32_t timeout;              // seconds
  int32_t scsi_data_length;
  uint8_t* scsi_data_address;
};

// Cleared by the caller, filled by the executor.
struct DdExecReply {
  int32_t error;                // the data mover's own error; 0 none
  uint8_t scsiStatus;
  uint8_t pad[3];
  int32_t scsiReplyLength;
  uint8_t* scsiReplyAddress;
  int32_t senseLength;          // set by the executor: sense bytes delivered
  uint8_t* senseAddress;        // the device's autosense area (255 bytes)
};

// The executor: 0 when the command was passed to the device.
typedef int (*DdExecutor)(void* executorContext, DdExecRequest* request, DdExecReply* reply);

// SCSI status bytes the analysis tells apart.
constexpr uint8_t DD_SCSI_GOOD = 0x00;
constexpr uint8_t DD_SCSI_CHECK_CONDITION = 0x02;
constexpr uint8_t DD_SCSI_CONDITION_MET = 0x04;
constexpr uint8_t DD_SCSI_BUSY = 0x08;
constexpr uint8_t DD_SCSI_RESERVATION_CONFLICT = 0x18;

// ===========================================================================
// Status of the last command
// ===========================================================================

// Error numbers (status).
enum DdStatus {
  DD_OK = 0,
  DD_EINVAL = 1,
  DD_EIO = 2,
  DD_ENOTOPEN = 5,
  DD_EBUSY = 6,
  DD_EEXECUTOR = 7,
  DD_ENOMEM = 10,
  DD_ERESERVED = 12,
};

// Completion codes (compcode) the driver code sets itself.
constexpr int32_t DD_CC_NO_SENSE = 200;
constexpr int32_t DD_CC_UNKNOWN_DEVICE = 201;
constexpr int32_t DD_CC_RECOVERED = 204;
constexpr int32_t DD_CC_RESERVATION_CONFLICT = 206;
constexpr int32_t DD_CC_INVALID = 207;
constexpr int32_t DD_CC_RETRY = 211;
constexpr int32_t DD_CC_BLANK = 401;
constexpr int32_t DD_CC_CLEANING = 408;
constexpr int32_t DD_CC_FILEMARK = 409;
constexpr int32_t DD_CC_END_OF_MEDIUM = 411;
constexpr int32_t DD_CC_NOT_READY = 412;
constexpr int32_t DD_CC_WRONG_LENGTH = 416;
constexpr int32_t DD_CC_ERP_RUNNING = 0x8182;

// 276 bytes: also the layout of the RETURN_ERR and RETURN_SENSE records.
struct last_io_status {
  int32_t status;
  int32_t compcode;
  uint32_t info_bytes;
  int32_t info_valid;
  int32_t num_sense;
  uint8_t sense[255];
  uint8_t pad;
};
static_assert(sizeof(last_io_status) == 276, "last_io_status is 276 bytes");

// ===========================================================================
// I/O request blocks and read-status buffers
// ===========================================================================

struct DdIorb {
  uint32_t owner;               // copy of the device's first word
  uint8_t cdbCopy[12];          // left zero by the data-mover path
  uint8_t platformCode;
  uint32_t final_io_result;     // 0 success, 2 error
  uint8_t scsi_status;
  int32_t senseValid;
  uint32_t platformWord;
};

struct DdIorbSlot {
  DdIorb* inUse;                // null while free
  DdIorb iorb;
};

struct read_status {
  int32_t length;               // bytes wanted
  uint8_t* data;                // length bytes, a spare byte, the marker 81h
  int32_t allocated;            // bytes allocated (a multiple of 4096)
};

constexpr uint8_t DD_READ_STATUS_MARKER = 0x81;

// ===========================================================================
// Command arguments
// ===========================================================================

struct DdInquiryArg { uint8_t page; int32_t length; uint8_t* buffer; };
struct DdLogSenseArg { uint8_t pageControl; uint8_t pageCode; int32_t length; uint8_t* buffer; };
struct DdReserveArg { uint8_t extent; uint8_t extentFormat; int32_t count; uint8_t* extents; };
struct DdRwArg { int32_t byteCount; uint8_t* buffer; uint32_t lba; int32_t blockCount; };
struct DdCountArg { int32_t count; };
struct DdSpaceArg { uint8_t code; int32_t count; };
struct DdByteArg { uint8_t value; };
struct DdBlockIdArg { uint32_t blockId; };
// Mode Sense (21, 45) and Mode Select (46).
struct DdModeArg { uint8_t byte1; uint8_t page; uint8_t length; uint8_t* buffer; };
struct DdMoveArg { uint8_t control; uint16_t transport; uint16_t source; uint16_t destination; uint8_t invert; };
struct DdExchangeArg {
  uint8_t control; uint16_t transport; uint16_t source; uint16_t destination1; uint16_t destination2; uint8_t invert;
};
struct DdElementStatusArg {
  uint8_t elementType; uint16_t start; uint16_t count; uint32_t allocation;
  int32_t vendorOffset; uint8_t vendorBits; uint8_t* buffer;
};
struct DdModeArgInt { int32_t mode; };
struct DdPositionArg { uint16_t transport; uint16_t destination; uint8_t invert; };
struct DdStartStopArg { uint32_t value; };
// Medium Scan (35), Optical Verify (38), Search for Blank (41): words 0-2
// are not read by the builder (CONDITION MET writes words 1 and 2).
struct DdScanArg { uint32_t word[3]; uint32_t start; };
struct DdAddressArg { uint16_t address; };
struct DdMoveMediaArg { uint8_t direction; uint8_t unused; uint8_t count; };
struct DdInitRangeArg { uint16_t start; uint16_t count; int32_t flag; };

// The tape requests' records that commands read (in the caller's byte order).
struct DdSetModeRecord {        // ORVA_MTIOC_SET_MODE, 16 bytes
  int32_t compcode;
  int32_t eotMode;
  uint32_t format;
  int32_t blockSize;
};
struct DdDisplayRecord {        // ORVA_MTIOC_DISPLAY, 24 bytes
  int32_t compcode;
  uint8_t control;
  char message[16];
  uint8_t pad[3];
};

// ===========================================================================
// The device record
// ===========================================================================

constexpr uint32_t DD_MAGIC_HEAD = 0xBBBBDDDDu;
constexpr uint32_t DD_MAGIC_BUF = 0xBBBBBBBBu;
constexpr uint32_t DD_MAGIC_TAIL = 0xEEEEDDDDu;

// flags
constexpr uint8_t DD_FLAG_OPEN = 0x01;
constexpr uint8_t DD_FLAG_RESERVED = 0x02;
constexpr uint8_t DD_FLAG_SELECT_DATA = 0x10;
constexpr uint8_t DD_FLAG_ERP_MODE = 0x20;
constexpr uint8_t DD_FLAG_MEDIUM_LOADED = 0x40;
constexpr uint8_t DD_FLAG_RESERVE_CONTROL = 0x80;
// flags2
constexpr uint8_t DD_FLAG2_RECORD_SIZE_SET = 0x10;
// flags3
constexpr uint8_t DD_FLAG3_WRITE = 0x02;
constexpr uint8_t DD_FLAG3_READ_ONLY = 0x04;
constexpr uint8_t DD_FLAG3_RAPID_CHANGER = 0x10;
// eventFlags
constexpr uint8_t DD_EVENT_FILEMARK = 0x01;
constexpr uint8_t DD_EVENT_EOV = 0x02;
constexpr uint8_t DD_EVENT_EOV_ERROR = 0x04;
constexpr uint8_t DD_EVENT_SPACE_FORWARD = 0x08;
constexpr uint8_t DD_EVENT_ERP_SELECT_DATA = 0x10;
constexpr uint8_t DD_EVENT_SPACE_BACKWARD = 0x20;
constexpr uint8_t DD_EVENT_CLEANING = 0x40;

// A READ ELEMENT STATUS resolution case: what a model's element status data
// look like (see dd_element.cpp).
struct DdResCase {
  int32_t model;
  int32_t totalLength;          // 0: computed from the counts
  int32_t transportLength, slotLength, ieLength, driveLength;  // expected descriptor lengths, 0 unchecked
  int32_t serialOffset;         // of the drive serial in a descriptor with volume tags
  int32_t serialLength;
  int32_t cdbByte;              // CDB byte and bits the builder ORs in
  uint8_t cdbBits;
};

// The medium changer's counts and first addresses.
struct DdChangerBlock {
  int32_t valid;
  int32_t driveCount, slotCount, ieCount, transportCount;
  uint16_t firstDrive, firstSlot, firstIe, firstTransport;
  DdResCase current_res_case;
  uint16_t res_case_set;
  uint16_t first_ee_address;    // lowest import/export address of the last full inventory
  int32_t inventoryDone;        // 1 after a successful full inventory
};

struct dev_info {
  uint32_t magicHead;
  char beginText[26];
  int32_t model;
  uint8_t scsiId;
  uint8_t lun;
  uint8_t inquiry[56];
  uint8_t vpdSerial[56];
  uint8_t vpdIdent[56];
  int32_t maxTransfer;
  int32_t tableIndex;
  int32_t blockSize;
  int32_t noLunInCdb;
  int32_t ilp32_model_convert;
  uint8_t flags;
  uint8_t flags2;
  uint8_t flags3;
  uint8_t eventFlags;
  uint8_t modeData[255];
  uint8_t modeSelectData[255];
  uint8_t scanParam[8];
  int32_t command;
  last_io_status lastIoStatus;
  uint8_t autosenseMode;
  uint8_t autosense[255];
  int32_t autosenseLength;      // sense bytes the executor delivered with the last status
  int32_t lock;                 // request lock: 0 free, 1 held
  uint8_t cdb_p[16];            // the CDB of the current normal command
  uint8_t erpCdb[16];           // the CDB of the current error-recovery command
  uint8_t reserveExtents[12];
  void* arg;
  void* erp_arg;
  uint8_t readPosition[20];
  uint8_t blockLimits[5];
  uint8_t tapeRequestFlags[3];
  uint8_t displayData17[17];
  uint8_t displayData24[24];
  int32_t fileMarkCount;
  uint8_t capacityData[8];
  uint8_t formatParam[4];
  DdChangerBlock lb;
  // Tape state.
  int32_t eotMode;              // 1 or 2
  uint8_t movedMark;            // set by tape operations and locate
  uint8_t lastWriteMark;        // cleared by open, close and every request
  uint8_t removalPrevented;     // PREVENT MEDIUM REMOVAL in force
  uint32_t magicBuf;
  char bufText[26];
  uint8_t remoteDevice;
  uint8_t slotInUse;
  char identifier[32];
  DdExecutor executor;
  DdIorbSlot iorbSlots[3];
  int32_t iorbInUse;
  int32_t iorbFree;
  DdIorb* iorb;
  DdIorb* erpIorb;
  DdIorb* lastIorb;
  uint32_t lastFinalResult;
  uint8_t lastStatus;
  uint8_t lastByte;
  uint32_t lastWord;
  void* executorContext;
  uint32_t magicTail;
  char endText[26];
};

// Clears a device record (every field zero, the lock free).
void dd_clear_device(dev_info* device);

// ===========================================================================
// Command table and CDB building
// ===========================================================================

enum DdCommand {
  DD_INQUIRY = 0, DD_RESERVE = 1, DD_RELEASE = 2, DD_TEST_UNIT_READY = 3, DD_REQUEST_SENSE = 4,
  DD_RECEIVE_DIAGNOSTICS = 5, DD_SEND_DIAGNOSTICS = 6, DD_WRITE_BUFFER = 7, DD_READ_BUFFER = 8,
  DD_LOG_SELECT = 9, DD_LOG_SENSE = 10, DD_REWIND = 11, DD_READ = 12, DD_WRITE = 13,
  DD_WRITE_FILEMARK = 14, DD_SPACE = 15, DD_ERASE = 16, DD_LOAD = 17, DD_LOAD_DISPLAY = 18,
  DD_LOCATE = 19, DD_READ_POSITION = 20, DD_MODE_SENSE = 21, DD_MODE_SELECT = 22,
  DD_READ_BLOCK_LIMITS = 23, DD_MOVE_MEDIUM = 24, DD_READ_ELEMENT_STATUS = 25,
  DD_INIT_ELEMENT_STATUS = 26, DD_POSITION_TO_ELEMENT = 27, DD_READ_CAPACITY = 28,
  DD_START_STOP_UNIT = 29, DD_ERASE_OPTICAL = 30, DD_FORMAT_UNIT = 31, DD_READ_EXTENDED = 32,
  DD_WRITE_EXTENDED = 33, DD_WRITE_VERIFY = 34, DD_MEDIUM_SCAN = 35, DD_PREVENT_ALLOW = 36,
  DD_WRITE_SETMARK = 37, DD_OPTICAL_VERIFY = 38, DD_READY_INPORT = 39, DD_MOVE_MEDIA = 40,
  DD_SEARCH_BLANK = 41, DD_ROTATE_LOAD_STATION = 42, DD_INIT_ELEMENT_RANGE = 43,
  DD_EXCHANGE_MEDIUM = 44, DD_MODE_SENSE_ARG = 45, DD_MODE_SELECT_ARG = 46,
  DD_COMMAND_COUNT = 47,
};

struct DdCmdRow {
  int32_t number;
  char name[24];
  uint8_t opcode;
  int32_t direction;            // 0 none, 2 from the device, 4 to the device
  int32_t cdbLength;
};
extern const DdCmdRow dd_cmd_table[DD_COMMAND_COUNT];

// 0 when built; else status = the build result, compcode 207, info_valid 0.
int dd_build_cdb(uint8_t* cdb, dev_info* device, int command);
void dd_setup_cmd_data(dev_info* device, int32_t* length, uint8_t** buffer, int command);
int dd_get_cmd_timeout(dev_info* device, int command);
int dd_set_index(int model);
void dd_initialize_device_info(dev_info* device);
void dd_initialize_io_status(dev_info* device);
void dd_set_reserve_arg(dev_info* device, DdReserveArg* reserve);

// ===========================================================================
// Device models
// ===========================================================================

struct DdModelRow {
  const char* prefix;
  int32_t compareLength;
  int32_t model;
};
extern const DdModelRow dd_dev_model_stoe_tape_table[];
extern const DdModelRow dd_dev_model_stoe_library_table[];
extern const DdModelRow dd_dev_model_stoe_optical_table[];
extern const int dd_dev_model_stoe_tape_count;      // 100
extern const int dd_dev_model_stoe_library_count;   // 285
extern const int dd_dev_model_stoe_optical_count;   // 22

struct DdDensityEntry { uint8_t code; uint32_t format; };
struct DdMediaEntry { uint8_t code; int32_t mediaType; };
constexpr int32_t DD_MEDIA_TABLE_END = 398;

// Time-out classes of a device-table row.
enum DdTimeout {
  DD_TO_RESERVE = 0, DD_TO_ELEMENT_STATUS, DD_TO_ELEMENT_STATUS_LONG, DD_TO_MOVE, DD_TO_PREVENT_ROTATE,
  DD_TO_LOAD, DD_TO_WRITE_FILEMARK, DD_TO_READ_WRITE, DD_TO_ERASE, DD_TO_REWIND, DD_TO_LOCATE, DD_TO_SCAN,
  DD_TIMEOUT_COUNT
};

struct DdDevRow {
  int32_t model;
  uint32_t group;
  uint8_t senseLength;
  uint8_t modeSenseLength;
  uint8_t modeSelectLength;
  uint8_t locateBits;
  uint8_t readPositionBits;
  uint32_t formatsA;
  uint32_t formatsB;
  uint32_t defaultFormat;
  uint8_t formatUnitBits;
  uint8_t formatParamByte;
  uint8_t modeSenseByte1a;
  uint8_t modeSelectByte1;
  uint8_t modeSenseByte1b;
  uint8_t modeSenseByte2a;
  uint8_t modeSenseByte2b;
  uint8_t retensionFlag;
  uint32_t ieMethod;
  uint8_t elementStatusByte1;
  uint8_t initElementFlag;
  uint8_t reserveType;
  uint32_t slotCount, driveCount, ieCount, transportCount, maxElements, volumeTagLength;
  uint16_t asMapEntries;
  const char* asMap;            // name of the abnormal-state map, or null
  const DdDensityEntry* densityTable;
  const DdMediaEntry* mediaTypeTable;
  uint32_t timeouts[DD_TIMEOUT_COUNT];
  uint32_t robotEject, inventoryUnreliable, skipAudits, positionToElement, slotToSlot, magazine,
      robotInvert, robotInitiate, stackableMagazine;
  uint32_t countByModeSense;
};
constexpr int DD_DEV_TABLE_ROWS = 193;
extern DdDevRow dd_dev_table[DD_DEV_TABLE_ROWS];

// Device groups.
constexpr uint32_t DD_GROUP_QIC = 3;
constexpr uint32_t DD_GROUP_CHANGER = 6;

// The model number of the INQUIRY data's device, or -1.
int dd_dev_model_stoe(const uint8_t* inquiry);

// Density and media-type tables by name (tests and the tape code).
extern const DdDensityEntry mt_format_4mm_density_table[], mt_sony_fmt_4mm_density_table[],
    mt_format_8mm_density_table[], mt_format_ait_density_table[], mt_format_qic_density_table[],
    mt_format_qic_6817_122_density_table[], mt_format_dtf_density_table[],
    mt_format_seagate_ultrium_density_table[], mt_format_hp_ultrium_density_table[],
    mt_format_dlt_density_table[], mt_format_bmark_dlt1_density_table[], mt_format_6153E_density_table[],
    mt_format_stk4781_density_table[], mt_format_stk4791_density_table[], mt_format_stk9490_density_table[],
    mt_format_stkSD3_density_table[], mt_format_stk9840_density_table[], mt_format_stk9940_density_table[],
    mt_format_6730_density_table[], mt_c_format_6730_density_table[], mt_format_m8100_density_table[],
    mt_format_6720_density_table[], op_130mm_fmt_density_table[], op_90mm_fmt_density_table[],
    op_300mm_fmt_sg_density_table[], op_300mm_fmt_db_density_table[], op_350mm_fmt_density_table[];
extern const DdMediaEntry mt_8mm_media_table[], mt_8mm_sony_media_table[], mt_4mm_media_table[],
    mt_ultrium_media_table[], mt_hp_ultrium_media_table[], mt_sdlt_media_table[], mt_dlt_media_table[],
    mt_dlt1_media_table[], mt_dtf_media_table[], mt_6153E_media_table[], mt_stk9490_media_table[],
    mt_stkSD3_media_table[], mt_stk9840_media_table[], mt_stk9940_media_table[], mt_6730_media_table[],
    mt_6730_c_media_table[], mt_m8100_media_table[], mt_6720_media_table[], mt_4mm_6816_5_media_table[],
    mt_qic_media_table[], mt_qic_6817_12_media_table[], mt_qic_tandberg_mlr1_media_table[],
    op_130mm_media_table[], op_90mm_media_table[], op_300mm_media_table[], op_350mm_media_table[];

// ===========================================================================
// Driver trace
// ===========================================================================

extern uint32_t dd_trace_flags;   // initial value 44h

constexpr uint32_t DD_TRACE_STDOUT = 0x01;
constexpr uint32_t DD_TRACE_PLATFORM = 0x02;
constexpr uint32_t DD_TRACE_LOCK = 0x04;
constexpr uint32_t DD_TRACE_RECORD = 0x08;
constexpr uint32_t DD_TRACE_ENTRY = 0x10;
constexpr uint32_t DD_TRACE_EXIT = 0x20;
constexpr uint32_t DD_TRACE_DETAIL = 0x40;
constexpr uint32_t DD_TRACE_FINE = 0x80;
constexpr uint32_t DD_TRACE_STOPPED = 0x100;
constexpr uint32_t DD_TRACE_OPTION = 0x200;
constexpr uint32_t DD_TRACE_DUMPED = 0x1000;

constexpr uint32_t DD_TRACE_CAPACITY = 1000000;
constexpr uint32_t DD_TRACE_DUMP_SIZE = 10000;

constexpr uint32_t ORVA_DDIOC_TRACE = 0xC03C6403u;       // 60-byte record
constexpr uint32_t ORVA_DDIOC_TRACE_WIDE = 0xC0447803u;  // 68 bytes: address words 8 bytes wide

// Subcommands of the trace request.
enum DdTraceSub { DD_TRACE_QUERY = 0, DD_TRACE_SET = 1, DD_TRACE_READ = 2, DD_TRACE_RESET = 3 };

// The trace request in the machine's form; dd_trace_cmd reads and writes it.
struct DdTraceRequest {
  int32_t subcommand;
  uint32_t flags;
  uintptr_t traceAddress;
  uint8_t* buffer;
  int32_t bufferLength;
  int32_t returned;
  int32_t usage;
  int32_t capacity;
  int32_t entryCount;
  int32_t firstOffset;
  int32_t lastOffset;
  int32_t totalEntries;
  int32_t lapCount;
};

// Executes a trace request; 0, 1 (bad request) or 12 (read while recording).
int dd_trace_cmd(DdTraceRequest* request);
// The request record as the device-driver request carries it: the 60-byte
// form (15 words; a read answers 1, as it would need a 32-bit buffer
// address) or the 68-byte wide form (words 2 and 3 eight bytes wide).
// `record` holds at least 60 or 68 bytes; the result of dd_trace_cmd.
int dd_trace_cmd_record(uint8_t* record, int wide);

// Argument lists of the trace calls: up to five values, pointers or numbers.
typedef uintptr_t DdTraceArg;
#define DD_TA(x) static_cast<DdTraceArg>(x)
#define DD_TP(x) reinterpret_cast<DdTraceArg>(x)

void dd_start_trace(int type, const char* text, int argumentCount, DdTraceArg a1 = 0, DdTraceArg a2 = 0,
                    DdTraceArg a3 = 0, DdTraceArg a4 = 0, DdTraceArg a5 = 0);
void dd_trace(const char* line);
void dd_trace_reset_buffer();
void dd_trace_reset_dump();
void dd_trace_dump(const char* message, const char* line);
uint32_t dd_trace_get_entry_space(uint32_t offset);
const char* dd_trace_sprintf(const char* format, int argumentCount, DdTraceArg a1 = 0, DdTraceArg a2 = 0,
                             DdTraceArg a3 = 0, DdTraceArg a4 = 0, DdTraceArg a5 = 0);
char dd_trace_uctohc(uint8_t value);
uint8_t dd_trace_hctouc(char digit);
void dd_trace_ultohca(uint32_t value, char* digits);
uint32_t dd_trace_hcatoul(const char* digits);

// Views of the ring and its control block (for the trace command and tests).
const uint8_t* dd_trace_ring();
const char* dd_trace_control_field(const char* label);  // the 8 digits after a label, or null
const uint8_t* dd_trace_dump_area();
// Puts the trace back as the process starts it (flags 44h, ring
// uninitialised); tests only.
void dd_trace_restart_for_test();

// Trace line types.
constexpr int DD_TRACE_LINE_ENTRY = 1;
constexpr int DD_TRACE_LINE_EXIT = 2;
constexpr int DD_TRACE_LINE_DETAIL = 3;

// A detail line when detail lines are wanted.
#define DD_DETAIL(...)                                               \
  do {                                                               \
    if (dd_trace_flags & DD_TRACE_DETAIL) dd_start_trace(DD_TRACE_LINE_DETAIL, __VA_ARGS__); \
  } while (0)

// ===========================================================================
// Command execution and status analysis
// ===========================================================================

int dd_scsi_cmd(dev_info* device, int command, int flag);
int ps_scsi_execute(dev_info* device, uint8_t* cdb, int cdbLength, int timeout, int dataLength,
                    uint8_t* dataAddress, int directionFlag);
int ps_analyze_io_results(dev_info* device);
int ps_check_io(dev_info* device);
int ps_check_erp_io(dev_info* device);
int dd_check_condition(dev_info* device);
int dd_condition_met(dev_info* device);
int rio_ps_get_iorb(dev_info* device, DdIorb** place);
void rio_ps_free_iorb(dev_info* device, DdIorb** place);
int rio_ps_alloc_read_status(dev_info* device, read_status* descriptor);
void rio_ps_free_read_status(dev_info* device, read_status* descriptor);
int rio_ps_delay(int seconds);
void dd_log(dev_info* device, const int32_t statusPair[2]);
int dd_log_identifier(int32_t compcode);

// Platform operations of a device reached through a data mover.
int rio_ps_lock_ndelay(dev_info* device);
int rio_ps_lock_wait(dev_info* device);
int rio_ps_unlock(dev_info* device);
int rio_ps_spin_lock();
int rio_ps_spin_unlock();
int rio_ps_clear_orig_buf_error(dev_info* device);
void rio_ps_set_info_bytes(dev_info* device);
int rio_ps_log(dev_info* device);
int rio_ps_device_reset(dev_info* device);
int rio_ps_cleanup(dev_info* device);
int rio_ps_ioctl_platform(dev_info* device, uint32_t code, void* argument);
int rio_ds_op_ioctl(dev_info* device, uint32_t code, void* argument);
// Hands the records to the device's executor: its answer, or -1 when the
// device has none.
int rio_ps_call_executor(dev_info* device, DdExecRequest* request, DdExecReply* reply);

// The tape code's fill of modeSelectData from a SET_MODE record.
int rio_ds_mt_set_mode(dev_info* device, DdSetModeRecord* mode);

// ===========================================================================
// Error recovery
// ===========================================================================

enum DdHelperRequest {
  HLP_LOG_ERROR = 0, HLP_IO_TUR = 1, HLP_IO_REQUEST_SENSE = 2, HLP_DEVICE_RESET = 3,
  HLP_RESERVE_UNIT = 4, HLP_RETRY_LAST_COMMAND = 5, HLP_DELAY = 6, HLP_MODESELECT = 7,
  HLP_FILEMARK = 8, HLP_START_UNIT = 9, HLP_READ_CAPACITY = 10, HLP_IO_REZERO = 11,
};

typedef int (*DdErpHelper)(dev_info* device, int request, void* argument);

// The first four words of last_io_status.
struct DdErpStatus {
  int32_t status;
  int32_t compcode;
  uint32_t info_bytes;
  int32_t info_valid;
};

int erp_main(const uint8_t* sense, const uint8_t* inquiry, uint8_t opcode, dev_info* device,
             DdErpHelper helper, DdErpStatus* status);
int erpfind(const uint8_t* sense, const uint8_t* table, int rowWidth, uint8_t opcode);
int erpact(int action, int deviceType, uint8_t opcode, dev_info* device, DdErpHelper helper,
           DdErpStatus* status);
int erp_get_subaction(int deviceType, int action, int index);
int erpsub(int subaction, int wait, int tries, uint8_t opcode, dev_info* device, DdErpHelper helper);
int erp_decode_key(uint8_t senseByte2);
int erp_decode_asc(uint8_t asc, uint8_t ascq);
int dd_erp_helper(dev_info* device, int request, void* argument);

// The sense table a model and device type use: its rows, width and count.
struct DdErpTable {
  const char* name;
  const uint8_t* rows;
  int rowWidth;
  int rowCount;
};
DdErpTable erp_select_table(int model, int deviceType);
// Tests: `model` uses `table` (rows of the default tables' layout, ending in
// a catch-all row) instead of its type's default; a table without rows
// takes the replacement back.
void erp_set_model_table_for_test(int model, DdErpTable table);

constexpr int ERP_ACTION_ROWS = 37;
constexpr int ERP_ACTION_WORDS = 17;
extern const int32_t erp_action_table_disk[ERP_ACTION_ROWS][ERP_ACTION_WORDS];
extern const int32_t erp_action_table_tape[ERP_ACTION_ROWS][ERP_ACTION_WORDS];
extern const int32_t erp_action_table_auto[ERP_ACTION_ROWS][ERP_ACTION_WORDS];

struct DdKeyName { uint8_t key; const char* name; };
struct DdAscName { uint8_t asc; uint8_t ascq; const char* text; };
extern const DdKeyName orva_key_table[16];
extern const DdAscName orva_asc_table[];
extern const int orva_asc_count;

// ===========================================================================
// Device-driver requests (dd_ioctl.cpp, dd_media.cpp, dd_tape.cpp,
// dd_changer.cpp, dd_element.cpp)
// ===========================================================================

// Request codes.
constexpr uint32_t IOCINFO = 0x801C6404u;
constexpr uint32_t ORVA_DDIOC_INQUIRY = 0x805C6401u;
constexpr uint32_t ORVA_DDIOC_RETURN_ERR = 0x81146402u;
constexpr uint32_t ORVA_DDIOC_TRACE32 = 0xC03C6403u;
constexpr uint32_t ORVA_DDIOC_GET_DEVICE_INFO = 0x805C6405u;
constexpr uint32_t ORVA_DDIOC_GET_MEDIUM_INFO = 0x805C6406u;
constexpr uint32_t ORVA_DDIOC_RESERVE_CONTROL = 0x80086407u;
constexpr uint32_t ORVA_DDIOC_RETURN_SENSE = 0x81146408u;
constexpr uint32_t ORVA_DDIOC_LOG_SENSE = 0x840C6409u;
constexpr uint32_t ORVA_DDIOC_XINQUIRY = 0x80FC640Au;
constexpr uint32_t ORVA_DDIOC_PREVENT_MEDIUM_REMOVAL = 0x8004640Bu;
constexpr uint32_t ORVA_DDIOC_ALLOW_MEDIUM_REMOVAL = 0x8004640Cu;
constexpr uint32_t ORVA_DDIOC_ENABLE_TAPEALERT_CHECKCOND = 0x8004640Du;
constexpr uint32_t ORVA_DDIOC_DISABLE_TAPEALERT_CHECKCOND = 0x8004640Eu;
constexpr uint32_t ORVA_MTIOC_LOCATE_BLKID = 0xC00C6D01u;
constexpr uint32_t ORVA_MTIOC_READ_BLKID = 0x800C6D02u;
constexpr uint32_t ORVA_MTIOC_SET_MODE = 0xC0106D03u;
constexpr uint32_t ORVA_MTIOC_LOAD = 0x80046D04u;
constexpr uint32_t ORVA_MTIOC_DISPLAY = 0xC0186D05u;
constexpr uint32_t ORVA_MTIOC_DEVICE = 0x80046D06u;
constexpr uint32_t ORVA_MTIOC_MODE_SENSE = 0x80106D08u;
constexpr uint32_t KWIOCTOP = 0xC0085002u;
constexpr uint32_t KWIOCTOP32 = 0xC0085002u;
constexpr uint32_t KWIOCTOP64 = 0xC0085002u;
constexpr uint32_t ORVA_LBIOC_RETURN_ELEMENT_COUNT = 0x80146C01u;
constexpr uint32_t ORVA_LBIOC_LIBRARY_INVENTORY = 0xC0246C02u;
constexpr uint32_t ORVA_LBIOC_LIBRARY_INVENTORY32 = 0xC0246C02u;
constexpr uint32_t ORVA_LBIOC_MOVE_MEDIUM = 0xC0106C03u;
constexpr uint32_t ORVA_LBIOC_LIBRARY_AUDIT = 0xC0086C04u;
constexpr uint32_t ORVA_LBIOC_EXTEND_RETRACT_IO_PT = 0xC00C6C05u;
constexpr uint32_t ORVA_LBIOC_LIBRARY_INFO = 0x80506C06u;
constexpr uint32_t ORVA_LBIOC_POSITION = 0xC02C6C07u;
constexpr uint32_t ORVA_LBIOC_EXCHANGE_MEDIUM = 0xC0106C08u;
constexpr uint32_t ORVA_LBIOC_XDRIVE_INVENTORY = 0xC0306C09u;
constexpr uint32_t ORVA_LBIOC_XDRIVE_INVENTORY32 = 0xC0306C09u;
constexpr uint32_t ORVA_LBIOC_LIBRARY_INVENTORY_RANGE = 0xC0406C0Au;
constexpr uint32_t ORVA_LBIOC_LIBRARY_INVENTORY_RANGE32 = 0xC0406C0Au;
// The forms whose records carry 8-byte pointers.
constexpr uint32_t ORVA_LBIOC_LIBRARY_INVENTORY_WIDE = 0xC0347802u;
constexpr uint32_t ORVA_LBIOC_XDRIVE_INVENTORY_WIDE = 0xC0347809u;
constexpr uint32_t ORVA_LBIOC_LIBRARY_INVENTORY_RANGE_WIDE = 0xC044780Au;
constexpr uint32_t ORVA_OPIOC_PREPARE_DRIVE = 0x80044F01u;
constexpr uint32_t ORVA_OPIOC_FORMAT_UNIT = 0xC0084F02u;
constexpr uint32_t ORVA_OPIOC_TEST_UNIT_READY = 0x80044F03u;
constexpr uint32_t ORVA_OPIOC_EJECT = 0x80044F04u;
constexpr uint32_t ORVA_OPIOC_SEEK_APPEND_POS = 0xC0104F05u;

// The size of a request's record (bits 29-16 of the code).
constexpr uint32_t DdRecordSize(uint32_t code) { return (code >> 16) & 0x3FFF; }

// Completion codes of the requests.
constexpr int32_t DD_CC_WRITE_PROTECTED = 407;
constexpr int32_t DD_CC_POSITION_UNKNOWN = 403;
constexpr int32_t DD_SOURCE_EMPTY = 314;
constexpr int32_t DD_CC_AUDIT_OPEN = 320;
constexpr int32_t DD_CC_BAD_DATA = 321;
constexpr int32_t DD_CC_INIT_RANGE = 322;

// Records of the common requests, in the caller's byte order.
struct DdIocInfoRecord {        // 28 bytes
  uint8_t devtype;              // 'm', 'j' or 'd'
  uint8_t flags;
  uint8_t zero;
  uint8_t pad;
  uint16_t word4;               // tape: 1; optical: the block length
  uint16_t pad2;
  int32_t word8;                // tape: the block size; optical: the number of blocks
  int32_t word12;               // optical: the largest transfer
  uint8_t rest[12];
};
static_assert(sizeof(DdIocInfoRecord) == 28);

struct DdInquiryRecord {        // 92 bytes; XINQUIRY 252 bytes (DdXInquiryRecord)
  int32_t compcode;
  uint8_t inquiry[56];
  char driverLevel[10];
  uint8_t rest[22];
};
static_assert(sizeof(DdInquiryRecord) == 92);

struct DdXInquiryRecord {       // 252 bytes
  int32_t compcode;
  uint8_t inquiry[56];
  char driverLevel[10];
  uint8_t pad[26];
  uint8_t wwn[8];               // at 96
  char serial[36];              // at 104
  uint8_t validFlags;           // at 140: bit 0 wwn, bit 1 serial
  uint8_t rest[111];
};
static_assert(sizeof(DdXInquiryRecord) == 252);

struct DdDeviceInfoRecord {     // 92 bytes
  int32_t compcode;
  uint32_t allOnes;
  uint32_t formatsA;
  uint32_t formatsB;
  uint8_t bufferedMode;
  uint8_t pad[3];
  uint32_t group;
  char driverLevel[10];         // at 24
  uint8_t wwn[8];               // at 34
  char serial[36];              // at 42
  uint8_t pad2[2];
  uint8_t validFlags;           // at 80
  uint8_t rest[11];
};
static_assert(sizeof(DdDeviceInfoRecord) == 92);

struct DdMediumInfoRecord {     // 92 bytes
  int32_t compcode;
  uint32_t format;
  uint32_t mediaType;
  int32_t capacity;
  int32_t blockSize;
  uint8_t writeProtected;
  uint8_t mediaFlag;
  uint8_t pad[2];
  uint32_t group;
  uint8_t rest[64];
};
static_assert(sizeof(DdMediumInfoRecord) == 92);

struct DdReserveControlRecord { int32_t result; int32_t action; };
struct DdLogSenseRecord {       // 1036 bytes
  int32_t compcode;
  int32_t pageControl;
  int32_t pageCode;
  uint8_t data[1024];
};
static_assert(sizeof(DdLogSenseRecord) == 1036);

// Records of the tape requests.
struct DdBlockIdRecord { int32_t compcode; uint8_t blockId[4]; uint8_t unused[4]; };  // 12 bytes
struct DdTapeOpRecord { int16_t operation; uint8_t pad[2]; int32_t count; };           // 8 bytes

// Records of the medium-changer requests.
struct DdElementCountRecord { int32_t compcode; int32_t drives, slots, transports, ieports; };  // 20
struct DdMoveRecord {           // 16 bytes
  int32_t compcode;
  uint16_t transport, source, destination;
  uint16_t pad;
  int32_t invert;
};
struct DdExchangeRecord {       // 16 bytes
  int32_t compcode;
  uint16_t transport, source, destination1, destination2;
  int32_t invert;
};
struct DdPositionRecord {       // 44 bytes
  int32_t compcode;
  uint16_t transport, destination;
  int32_t invert;
  uint8_t unused[32];
};
struct DdAuditRecord { int32_t compcode; int32_t option; };                             // 8
struct DdExtendRetractRecord { int32_t compcode; int32_t option; uint16_t element, transport; };  // 12
struct DdLibraryInfoRecord {    // 80 bytes
  int32_t compcode;
  int32_t reserved;
  int32_t robotEject, inventoryUnreliable, skipAudits, positionToElement, slotToSlot, magazine, robotInitiate,
      robotInvert, stackableMagazine;
  uint8_t rest[36];
};
static_assert(sizeof(DdLibraryInfoRecord) == 80);

// The pointer-carrying records. The 32-bit forms (36, 48 and 64 bytes)
// hold 32-bit pointer words, which cannot carry an address here: a request
// in that form answers 1 when a pointer word is not 0. The wide forms
// (52, 52 and 68 bytes) carry 8-byte pointers.
#pragma pack(push, 4)
struct DdInventoryRecordWide {  // 52 bytes
  int32_t compcode;
  int32_t drives, slots, ieports, transports;
  void* driveEntries;
  void* slotEntries;
  void* ieEntries;
  void* transportEntries;
};
struct DdXDriveRecordWide {     // 52 bytes
  int32_t compcode;
  uint16_t start;
  uint16_t pad;
  int32_t drives;
  void* entries;
  uint8_t unused[32];
};
struct DdRangeRecordWide {      // 68 bytes
  int32_t compcode;
  int32_t elementType;          // 1 transport, 2 slot, 3 import/export, 4 drive
  int32_t start;
  int32_t count;
  void* entries;
  uint8_t unused[44];
};
#pragma pack(pop)
static_assert(sizeof(DdInventoryRecordWide) == 52);
static_assert(sizeof(DdXDriveRecordWide) == 52);
static_assert(sizeof(DdRangeRecordWide) == 68);

// Element entries written into the caller's arrays.
struct DdSlotEntry {            // transports and storage slots, 56 bytes
  uint16_t address;
  uint16_t pad;
  uint32_t state;
  uint8_t access, full, sourceValid, pad2;
  uint16_t source;
  uint8_t invert, tagValid;
  int32_t tagLength;
  char tag[36];
};
struct DdIeEntry {              // import/export ports, 56 bytes
  uint16_t address;
  uint8_t importEnabled, exportEnabled;
  uint32_t state;
  uint8_t access, full, ieBit, sourceValid;
  uint16_t source;
  uint8_t invert, tagValid;
  int32_t tagLength;
  char tag[36];
};
struct DdDriveEntry {           // 60 bytes
  uint16_t address;
  uint16_t pad;
  uint32_t state;
  uint8_t access, full, notThisBus, idValid, scsiId, lunValid, lun, sourceValid;
  uint16_t source;
  uint8_t invert, tagValid;
  int32_t tagLength;
  char tag[36];
};
struct DdXDriveEntry {          // 164 bytes
  DdDriveEntry drive;
  char serial[36];
  int32_t serialValid;
  uint8_t rest[64];
};
static_assert(sizeof(DdSlotEntry) == 56 && sizeof(DdIeEntry) == 56 && sizeof(DdDriveEntry) == 60 &&
              sizeof(DdXDriveEntry) == 164);

// Element states.
constexpr uint32_t DD_ELEMENT_EXCEPT = 0x80000000u;
constexpr uint32_t DD_ELEMENT_CLEANING = 512;

// Executes one request on a device record: 0 or an error number; the
// device's last_io_status holds the outcome.
int dd_ioctl(uint32_t code, void* argument, int flag, dev_info* device, int traceOnly);
int dd_ioctl_common(dev_info* device, uint32_t code, void* argument, int flag);
int dd_get_dev_info(dev_info* device, DdDeviceInfoRecord* record);
int dd_get_media_info(dev_info* device, DdMediumInfoRecord* record);
int dd_convert_media_type(const DdMediaEntry* table, uint8_t code);
// The request's name in the driver's name table ("OTHER_IOCTL" for others).
const char* dd_ioctl_name(uint32_t code);
// A plain copy of a caller's record: 0.
int copyBytes(const void* source, void* destination, size_t length);

// Tape drives.
int rio_ds_mt_open(dev_info* device);
int rio_ds_mt_close(dev_info* device);
int ds_mt_ioctl(dev_info* device, uint32_t code, void* argument, int flag);
int ds_mt_get_dinfo(dev_info* device, DdDeviceInfoRecord* record);
uint32_t Determine_ID(const uint8_t* inquiry, int* rc);
int Char_to_Hex(char c);

// Medium changers.
int ds_lb_open(dev_info* device);
int ds_lb_close(dev_info* device);
int ds_lb_ioctl(dev_info* device, uint32_t code, void* argument, int flag);

// Element status data.
struct DdAsMapEntry { uint8_t asc; uint8_t ascq; uint32_t state; };
// The abnormal-state map of that name and its entry count, or null.
const DdAsMapEntry* ds_lb_find_as_map(const char* name, int* entries);
extern const DdResCase lb_res_unique_table[];
extern const int lb_res_unique_count;  // 51
void ds_lb_find_res_case(dev_info* device);
// The record is the element-count record, the wide inventory record or
// the wide range record, by `code`.
int ds_lb_return_user_inventory_info(uint32_t code, dev_info* device, const uint8_t* data, int32_t dataLength,
                                     void* record);
uint32_t ds_lb_set_abnormal_state(const dev_info* device, const uint8_t* descriptor);
int ds_lb_set_Xdrive_inventory_info(const uint8_t* descriptors, int32_t descriptorLength, int32_t reported,
                                    bool volumeTags, int32_t count, DdXDriveEntry* entries, dev_info* device);

// Devices behind a data mover.
struct VekRemoteOpenRecord {
  void* session;
  uint8_t deviceType;           // 1 tape drive, 8 medium changer
  uint8_t scsiId;
  uint8_t lun;
  char identifier[32];
  int* handle;
  DdExecutor executor;
};
constexpr int VEK_REMOTE_SLOTS = 128;
int VekRemoteOpen(VekRemoteOpenRecord open);
int VekRemoteClose(int handle);
int VekRemoteIoctl(void* session, int handle, uint32_t code, void* argument, DdExecutor executor);
// Clears the slot table as the process starts it (tests only).
void VekRemoteResetForTest();

// Sense interpretation without recovery.
struct VekDecodeSense {
  const char* productId;
  uint8_t deviceType;
  const uint8_t* sense;
  int32_t senseLength;
  int32_t condition;
};
int InterpretSenseData(VekDecodeSense* request);
int Srvfree_erpmain(VekDecodeSense* request, int32_t statusPair[2], void* traceFile, int traceSwitch);
int Srvfree_erpfind(const uint8_t* sense, const uint8_t* table, int rowWidth, void* traceFile, int traceSwitch);
int Srvfree_erpact(int action, VekDecodeSense* request, int32_t statusPair[2], void* traceFile, int traceSwitch);
