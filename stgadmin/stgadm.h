// adm (storage and database administration): the commands that define and
// manage storage pools, device classes, volumes, the database and the
// recovery log. Each part of these commands keeps its declarations in a
// section of its own.
#pragma once

struct FormatVolumeRequest;  // database/bd.h

// ===========================================================================
// Volume definition after a volume file was formatted
// ===========================================================================

// Define the formatted file of the request as a database volume, a recovery
// log volume or a volume of the request's storage pool, in a transaction of
// their own, and report the outcome to the request's output stream: 0 or a
// command return code.
int AdmDoDefineDbVolume(FormatVolumeRequest* request);
int AdmDoDefineLogVolume(FormatVolumeRequest* request);
int AdmDoDefineVolume(FormatVolumeRequest* request);

// ===========================================================================
// Database restore (the RESTORE mode)
// ===========================================================================

#include <cstdint>

struct admCmdDesc;          // command/adm.h
struct AdmRecoveryAttribs;  // startup/admstart.h

// Restores the database as the command of `command` asks ("RESTORE DB ...");
// `kind` 0 after an interrupted restore or load, 1 a restore of an installed
// database, 2 a restore into a freshly formatted one. *pointInTime is set
// when the point in time was reached, *followUp when more is to be done.
// 0 when the database was restored; 3, 4, 5, 6, 7, 11, 13, 14, 15 or 19 for
// the outcomes the RESTORE mode tells apart; other values on failure.
int AdmRestoreDb(admCmdDesc* command, int kind, const AdmRecoveryAttribs* attributes, int32_t* pointInTime,
                 int32_t* followUp);

// ===========================================================================
// SHOW VOLINUSE (stgadmin/adm_show_volinuse.cpp)
// ===========================================================================

struct admCmdDesc;  // command/adm.h

// SHOW VOLINUSE volume_name [REMOVE=YES]: a command return code.
int AdmShowVolumeInUse(admCmdDesc* command);
