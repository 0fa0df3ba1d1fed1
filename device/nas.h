// The NAS device type (row 23 of both vectors): tape volumes that a NAS
// data mover writes and reads itself; the server labels them, positions
// them by file number, counts what the data mover reports and writes a
// tape mark after each backup image. Every tape operation goes through the
// drive's data-mover session (device/pvr_datamover.cpp). See
// device/README.md ("NAS volumes").
#pragma once

#include "device/pvr_int.h"

extern const PvrCallVectorIO NasVectorIO;
extern const PvrCallVectorGen NasVectorGen;

// Operations in no vector slot; both answer 21 after the diagnostic.
int NasForceEOD(pvrMountDesc* mp);
int NasGetVolInfo(int field, void* first, void* second);
