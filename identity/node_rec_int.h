// Helpers shared by the node record services (identity/node_records.cpp)
// and the node sign-on services (identity/node_signon.cpp): column values,
// the checked copy of a column read back, and the ends of own transactions.
// See identity/README.md, "Node records".
#pragma once

#include <cstddef>
#include <cstdint>

#include "identity/ident.h"
#include "kernel/date.h"
#include "table/tb.h"

namespace adm {

constexpr const char* kNodes = "Nodes";
constexpr const char* kExtAttrs = "Extended.Attrs";

// Columns of "Nodes".
enum NodeColumn {
  NC_NAME = 0, NC_ID = 1, NC_PLATFORM = 2, NC_DOMAIN = 3, NC_PASSWORD = 4, NC_PWSET = 5, NC_CONTACT = 6,
  NC_COMPRESSION = 8, NC_ARCHDEL = 10, NC_BACKDEL = 11, NC_LOCKED = 13, NC_LASTACCESS = 14, NC_REGDATE = 15,
  NC_REGISTRAR = 16, NC_CONVSTATE = 17, NC_COMMMETHOD = 18, NC_BYTES_RECEIVED = 19, NC_BYTES_SENT = 20,
  NC_DURATION = 21, NC_IDLEWAIT = 22, NC_COMMWAIT = 23, NC_MEDIAWAIT = 24, NC_PW_ENCIPHERED = 25,
  NC_PW_ORIGIN = 26, NC_INVALID_COUNT = 27, NC_TYPE = 28, NC_VERSION = 29, NC_RELEASE = 30, NC_LEVEL = 31,
  NC_SUBLEVEL = 32, NC_OSLEVEL = 33, NC_OPTSET = 34, NC_AGGREGATION = 35, NC_AGGRSIZE = 36, NC_CANCELLED = 37,
  NC_URL = 38, NC_SERVERKEY = 39, NC_LOGICAL_FILES = 40, NC_PHYSICAL_FILES = 41, NC_BYTES_STORED = 42,
  NC_MAXNUMMP = 43, NC_DELTA = 44, NC_AUTORENAME = 45, NC_VALIDATE = 46,
};

ColumnVector Text(const char* text);
ColumnVector Bytes(const void* bytes, size_t length);
ColumnVector Int8(int value);
ColumnVector Int16(int value);
ColumnVector Int32(int32_t value);
ColumnVector Int64(HiLo64 value);
ColumnVector DateColumn(PackedDate date);
bool IsNull(const ColumnVector& c);
// A date column (six bytes); DATE_NONE for a null or short one.
PackedDate DateOfColumn(const ColumnVector& c);
// A row of `columns` nulls with the text `key` in column 0.
void KeyRow(ColumnVector* row, int columns, const char* key);

// Copies a text (or bytes) column read back into `target` of `size` bytes,
// zero-terminated, after checking that it fits (`size` - 1 bytes at most):
// 0 and its length in `*length` (may be null); 14 after a diagnostic naming
// the column when it is longer. A null column gives an empty text.
int CopyColumn(const ColumnVector& c, char* target, size_t size, int column, int* length);

// The table interface's space results as the services answer them: 4 gives
// 12, 5 gives 11, any other code 14.
int SpaceResult(int rc);
// Ends an own transaction: 0; 20 after message 2183 when it was aborted; 14
// after message 107.
int EndOwnTxn(tmTxnDesc* transaction);

// Begins a transaction of the service's own: 0, or 14 after the diagnostic
// `failureText`.
int BeginOwnTxn(tmTxnDesc** transaction, const char* failureText);
// A node's row read for a change: the open "Nodes" and the row as it was
// read (its texts in the reader's buffer).
struct NodeRowEdit {
  TableHandle* handle = nullptr;
  ColumnVector before[ADM_NODE_COLUMNS] = {};
};
// Takes the node's lock in `mode` (none for noLock), opens "Nodes" and reads
// the node's row into `row` (texts in `buffer`, TB_ROW_BUFFER_SIZE bytes),
// which the caller changes and gives to PutNodeRow: 0; 1 no such node; 14
// lock, open or other failures (messages 101, 108).
int TakeNodeRow(tmTxnDesc* transaction, const char* nodeName, int mode, NodeRowEdit* edit, ColumnVector* row,
                char* buffer);
// Writes the columns of `row` that the caller changed since TakeNodeRow, in
// place: the row is never missing from "Nodes", so a scan of the table that
// takes no node lock (a match of node names) still finds it. 0, 12, 11, or
// 14 after message 103.
int PutNodeRow(NodeRowEdit* edit, ColumnVector* row);

// Fills every field of `attributes` from a node row (`now` for the day
// counts): 0, or 14 when a column does not fit its field.
int FillNodeAttrs(const ColumnVector* row, PackedDate now, NodeAttributes* attributes);

}  // namespace adm
