// The data-mover definitions' seam: the look-up of a SCSI mover's address
// and engine parameters (the platform's, then the SAN discovery's).
#pragma once

struct narEngineAdr;

namespace na {

// Fills the mover's SCSI address and capability record: 0, or the code.
using MoverAddressFunc = int (*)(narEngineAdr* mover);
// Tests put a SAN with a copy engine in; null puts the program's back. The
// one in force before is returned.
MoverAddressFunc SetMoverAddressForTest(MoverAddressFunc function);

}  // namespace na
