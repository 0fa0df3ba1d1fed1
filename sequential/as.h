// as: sequential storage. The mount-point queue and its agent, volume
// acquisition, scratch volumes and segments on sequential volumes. Each part
// keeps its declarations in a section of its own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of sequential storage with their column counts, for the
// database's column registry: the number of tables (4), with the list in
// *list.
int asGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Calls of the device layer into sequential storage
// ===========================================================================

#include <cstdint>

// Wakes the mount-point agent; the device layer calls it whenever a mount
// point is freed or dismounted, after releasing its own locks.
void asNotifyMPAgent();
// An idle volume of a SHARED or EXTERNAL library was dismounted: its row of
// the shared in-use volume list goes.
void asRemoveVol(const char* volName);
// Sets the volume's access to UNAVAILABLE in a transaction of its own: 0
// (also when the volume no longer exists), 262, 267, 268 or the error of
// the access change.
int asMakeVolUnavailable(int32_t volId);
// What the stand-ins of these calls recorded (counts and the last
// argument), while the parts of sequential storage that answer them are not
// in this build.
int asNotifyMPAgentCallsNotBuilt();
int asRemoveVolCallsNotBuilt(char* lastName, int size);
int asMakeVolUnavailableCallsNotBuilt(int32_t* lastVolId);
