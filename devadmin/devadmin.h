// devadmin: the administration of the device layer, above the library
// manager: the reading of the device configuration file, the device
// layer's part of the database audit, its SQL tables, the device-driver
// trace and its platform commands (devadmin/pvr_cmd.h). The types the device configuration
// file's readers share are in device/pvr_devconfig.h; the storage services
// reach the reader through the vector declared there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "device/pvr_devconfig.h"
#include "kernel/sqltab.h"

struct AuditControl;  // contract/admstart.h

// Reads one device configuration file in two passes. `*file` is open for
// reading and is rewound for the second pass (it stays open); `fileName`
// names it in messages; `deviceClass` is the class sought (empty at start-up:
// device class lines are checked and read past; classes come from the
// catalogue). The class sought is defined and committed in the device layer
// from its line, its id in *classId. The identity lines go to the command
// processor and DEFINE SERVER lines to the server list as they are read; the
// lines of components not built go to `kept`. 0; 1 a line that a handler
// refused (or the file cannot be read again); 12 an error in the file (after
// its messages); the parser's or the definition's code for the class
// sought. On any result but 0 `kept` is emptied and a class this file
// defined is dropped.
int pvrProcessDevconfig(FILE** file, const char* fileName, const char* deviceClass, int32_t* classId,
                        PvrDevconfigKept* kept);
// The line with every password value replaced by "?***?": the values of
// keywords that abbreviate PASSWORD, SERVERPASSWORD or STAPASSWORD, and all
// words after the object of SET SERVERPASSWORD or SET STAPASSWORD.
std::string pvrMaskDevconfigLine(const std::string& line);

// The device-layer part of the database audit: 0, or non-zero.
int pvrAudit(const char* auditName, AuditControl* control);

// DDTRACE START, END and GET, the device driver's trace of a library (and
// drive): operation 1 start, 2 end, 3 get. A CommandRCTable code.
int pvrDdt(int operation, const char* library, const char* drive);

// Declares MEDIA, DRIVES, LIBRARIES, LIBVOLUMES and DEVCLASSES, then the
// disaster-recovery tables: 0, or -1 after the diagnostic.
int PvrInitSQL();

namespace pvr {
// The declaration of one SQL table by PvrInitSQL (the SQL engine's
// declaration in the schema ORVA); a test installs one that fails. Null
// puts back the engine's; returns the one before.
typedef int (*SqlDeclareFunc)(SqlDatabase* db, const char* table, int degree, const SqlColumnDesc* columns,
                              int indexDegree, const SqlIndexDesc* index, int unique, uint32_t estSize, int remarks,
                              GcDate date, GcTime time, SqlTableOpen open, SqlTableReset reset, SqlTableFetch fetch,
                              SqlTableClose close);
SqlDeclareFunc SetSqlDeclareForTest(SqlDeclareFunc function);
}  // namespace pvr
