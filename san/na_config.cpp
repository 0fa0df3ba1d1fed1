// The DEFINE PATH and DEFINE DATAMOVER lines of the device configuration
// file, written from the rows of "NA.Path" and "NA.DataMover" (SAN disks get
// no lines), and the reader's handler of DEFINE PATH lines.
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel/out.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "san/na_int.h"
#include "table/tb.h"

namespace {

// Rows of the catalogue tables become text lines of the device configuration file. Each public
// writer passes its table and a line function to WriteRows, which locks, scans and hands over one
// row at a time; the line function builds the text and Put writes it. A line function returns 0
// for a row it leaves out, so the scan goes on, while a nonzero code ends it and reaches the
// caller. The transaction stays the caller's: nothing here begins or ends it.
constexpr int kWriteFailed = 13;

// The length comes from `value`, not from a terminator. A null or non-string column gives an empty
// string, so callers that must tell null from empty also ask Present.
std::string Text(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return std::string();
  return std::string(static_cast<const char*>(c.pointer), c.value);
}
bool Present(const ColumnVector& c) { return c.type != TB_COL_NULL; }

// One write of the whole line: 0, or 13 after the diagnostic.
int Put(FILE* file, const std::string& line, uint64_t* byteCount) {
  // With an item size of 1, fwrite returns bytes, so a short write is noticed. The count then
  // stays as it was, although part of the line may have been written.
  if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) {
    OUT_DIAG("Error Writing to output File.~");
    return kWriteFailed;
  }
  if (byteCount != nullptr) *byteCount += line.size();
  return 0;
}

// The rows of one table, each handed to `line`: 0, 2, 3 or the line's code.
template <typename Line>
int WriteRows(tmTxnDesc* t, const char* table, Line line) {
  if (t == nullptr) return NA_RC_FAILED;
  if (NaLockUniverse(t, sLock) != 0) return NA_RC_LOCK;
  TableHandle* h = nullptr;
  int rc = na::OpenAllRows(t, table, &h);
  if (rc != 0) return rc;
  char buffer[TB_ROW_BUFFER_SIZE];
  for (;;) {
    // One array size serves all three tables, since paths have the most columns (16, against 14
    // and 9). It is cleared for each row.
    ColumnVector row[NA_PATH_COLUMNS] = {};
    rc = tbFetchNext(h, row, buffer, sizeof buffer);
    if (rc == TB_NOT_FOUND) return 0;
    if (rc != 0) return NA_RC_FAILED;
    // The line is built and written before the next fetch reuses `buffer`.
    rc = line(row);
    if (rc != 0) return rc;
  }
}

}  // namespace

int WritePathLine(const ColumnVector* row, FILE* file, uint64_t* byteCount) {
  if (row == nullptr || file == nullptr) return NA_RC_FAILED;
  if (static_cast<int16_t>(tbIntColumn(row[1], 0)) != NA_SOURCE_SERVER) return 0;
  const int destType = static_cast<int16_t>(tbIntColumn(row[3], 0));
  // Rows with 0 or null in column 11 are left out, which is why the line can end in a fixed
  // ONLINE=YES.
  if (destType == NA_DEST_DATAMOVER || tbIntColumn(row[11], 0) == 0) return 0;
  std::string source = Text(row[0]);
  // The catalogue holds a marker for the local server; the file gets the server's real name
  // instead.
  if (source == NA_LOCAL_SERVER) {
    char own[65];
    na::ServerName(own);
    source = own;
  }
  std::string dest = Text(row[2]);
  if (destType == NA_DEST_DRIVE) {
    const size_t colon = dest.find(':');
    // "LIB1:D2" is written as "D2"; the library goes into the LIBRARY parameter from column 5.
    if (colon != std::string::npos) dest = dest.substr(colon + 1);
  }
  const char* typeText = destType == NA_DEST_DRIVE ? "DRIVE" : destType == NA_DEST_DISK ? "DISK" : "LIBRARY";
  const std::string library = Text(row[5]), device = Text(row[6]), manager = Text(row[7]),
                    directory = Text(row[10]);
  // Values are written as they stand (a directory and a program in double
  // quotes): one that would change what the line says gets no line.
  if (na::UnsafeText(source.c_str()) || na::UnsafeText(dest.c_str()) || na::UnsafeText(library.c_str()) ||
      na::UnsafeText(device.c_str()) || na::UnsafeText(directory.c_str()) || na::UnsafeText(manager.c_str()) ||
      source.find(' ') != std::string::npos || dest.find(' ') != std::string::npos ||
      device.find(' ') != std::string::npos) {
    OUT_DIAG("The path from %s to %s holds a value that cannot be written to the device configuration.~",
             source.c_str(), dest.c_str());
    // Returning 0 drops this line only, and the rest of the file is still written.
    return 0;
  }
  std::string line = "DEFINE PATH " + source + " " + dest + " SRCTYPE=SERVER DESTTYPE=" + typeText;
  if (Present(row[5]) && !library.empty()) line += " LIBRARY=" + library;
  if (Present(row[10]) && !directory.empty()) line += " DIRECTORY=\"" + directory + "\"";
  // The external manager is written only when the device column is null. A device that is present
  // but empty yields neither parameter.
  if (Present(row[6]) && !device.empty()) line += " DEVICE=" + device;
  else if (!Present(row[6]) && !manager.empty()) line += " EXTERNALMANAGER=\"" + manager + "\"";
  line += " ONLINE=YES\n";
  return Put(file, line, byteCount);
}

int WriteMoverLine(const ColumnVector* row, FILE* file, uint64_t* byteCount) {
  if (row == nullptr || file == nullptr) return NA_RC_FAILED;
  const std::string name = Text(row[0]);
  std::string line = "DEFINE DATAMOVER " + name;
  const int type = tbIntColumn(row[1], 0);
  // Sixteen bytes hold any 32-bit number: at most 11 characters and the terminator.
  char number[16];
  // Column 2 is an address for NAS and a WWN for SCSI, so the type decides which columns are read
  // and under which keywords.
  if (type == NA_DM_NAS) {
    std::snprintf(number, sizeof number, "%d", static_cast<int>(tbIntColumn(row[3], 0)));
    line += " TYPE=NAS HLADDR=" + Text(row[2]) + " LLADDR=" + number + " USER=" + Text(row[4]) +
            " DATAFORMAT=NETAPPDUMP";
  } else if (type == NA_DM_SCSI) {
    std::snprintf(number, sizeof number, "%d", static_cast<int>(tbIntColumn(row[7], 0)));
    line += " TYPE=SCSI WWN=" + Text(row[2]) + " SERIAL=" + Text(row[6]) + " COPYTHREADS=" + number +
            " DATAFORMAT=NATIVE_NBH";
  }
  // Unlike a path, a mover that is offline still gets its line, with ONLINE=NO; a null column
  // counts as offline.
  line += tbIntColumn(row[9], 0) != 0 ? " ONLINE=YES\n" : " ONLINE=NO\n";
  // The text is checked without the newline that ends the line, so that only the values and
  // keywords are judged.
  const std::string body = line.substr(0, line.size() - 1);
  if (na::UnsafeText(body.c_str())) {
    OUT_DIAG("Data mover %s holds a value that cannot be written to the device configuration.~", name.c_str());
    return 0;
  }
  return Put(file, line, byteCount);
}

int WriteDiskLine(const ColumnVector*, FILE*, uint64_t*) { return 0; }

int naWritePath(tmTxnDesc* t, FILE* file, uint64_t* byteCount) {
  TRACE(TR_NAPATH, "Writing Paths to device configuration\n");
  return WriteRows(t, NA_TBL_PATH,
                   [&](const ColumnVector* row) { return WritePathLine(row, file, byteCount); });
}

int naWriteDataMover(tmTxnDesc* t, FILE* file, uint64_t* byteCount) {
  TRACE(TR_NAMOVER, "Writing Data movers to device configuration\n");
  return WriteRows(t, NA_TBL_MOVER,
                   [&](const ColumnVector* row) { return WriteMoverLine(row, file, byteCount); });
}

// No disk line is ever written, yet the table is still locked and read, so a lock or read failure
// can come back while the byte count stays unchanged.
int naWriteDisk(tmTxnDesc* t, FILE* file, uint64_t* byteCount) {
  TRACE(TR_NADISK, "Writing Disks to device configuration\n");
  return WriteRows(t, NA_TBL_DISK,
                   [&](const ColumnVector* row) { return WriteDiskLine(row, file, byteCount); });
}
