// Declarations shared by the files of the device-driver code only; see
// san/dd.h for what it offers others and san/README.md for its design.
#pragma once

#include <cstdint>

#include "san/dd.h"

namespace dd {

// The trace formatter into a caller's buffer of at least 256 bytes: the
// line's length (at most 255).
int FormatLine(char* buffer, const char* format, int count, const DdTraceArg* args);
uint32_t dd_get_long(int n, int count, const DdTraceArg* args);
int64_t dd_get_long_long(int n, int count, const DdTraceArg* args);
int dd_atoi(const char** text);
int dd_itoa(uint32_t value, int base, const char* digits, char* out);
int dd_lltoa(uint64_t value, int base, const char* digits, char* out);
int dd_ptoa(uintptr_t value, const char* digits, char* out);

// Big-endian fields of CDBs and sense data.
inline uint32_t Be32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint32_t Be24(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[2];
}

// The first row of an error-recovery table (rows of `rowWidth` bytes: the
// action, then its terms) whose terms all hold for `sense`: its action,
// with *matched true; 255 at the table's end term (15). A command term (4)
// compares `opcode`; with no operation code (-1) it makes its row bad. A
// bad row is passed over after `badRow` (null: nothing) is told its entry
// and term.
int ErpMatchRow(const uint8_t* sense, const uint8_t* table, int rowWidth, int opcode,
                void (*badRow)(int entry, int term), bool* matched);

// The device's row of the device table, or null.
const DdDevRow* DevRow(const dev_info* device);

// The number of elements of `type` (1 transports, 2 slots, 3 import/export
// ports, 4 drives) that the device-table row gives; 0 without a row or for
// another type.
int32_t RowCount(const DdDevRow* row, int type);

// The device-information record of a drive whose mode data were just
// sensed: its formats, buffered mode and group from the device table
// (dd_ioctl.cpp).
void DeviceInfo(const dev_info* device, DdDeviceInfoRecord* record);

// Runs `command` through dd_scsi_cmd with `argument` as the device's
// argument for that one command (the device's own is put back): its code.
int Issue(dev_info* device, int command, void* argument);
// A failed request: `status` and `compcode` in the device's last I/O
// status; answers `status`.
int Fail(dev_info* device, int status, int32_t compcode);

}  // namespace dd
