// Test support: a simulated SCSI tape target behind the device-driver
// code's executor records. Drives and cartridges are files under a directory
// the test names, written through before a command answers and locked while
// a command runs, so that two processes see one drive and a killed process
// loses nothing the drive had received. Faults are injected by operation
// code for the next n commands; every CDB is recorded with its direction
// flag. Never linked into the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "san/dd.h"

namespace zoztest {

struct SimCartridge {
  uint64_t capacity = 64ull << 20;    // bytes the medium holds
  uint64_t earlyWarning = 60ull << 20;
  bool writeProtected = false;
  std::string volumeTag;
  uint8_t density = 0x42;
  uint8_t mediumType = 0;
};

enum class SimFaultKind {
  kBusy,                 // status BUSY
  kReservationConflict,  // status RESERVATION CONFLICT
  kConditionMet,         // status CONDITION MET; REQUEST SENSE then gives the sense below
  kCheck,                // CHECK CONDITION with the sense below (autosense or not)
  kExecutorFailure,      // the executor itself fails
  kMoverError,           // the data mover reports error `value`
  kShortTransfer,        // a READ moves only `value` bytes and answers GOOD
  kFailedDrive,          // CHECK CONDITION 4/44/00 (hardware error)
  kCleaning,             // CHECK CONDITION 0/00/17 (drive needs cleaning)
  kLocateElsewhere,      // a LOCATE lands `value` blocks further on
};

struct SimFault {
  int opcode = -1;       // -1: any command
  int count = 1;         // commands it applies to
  SimFaultKind kind = SimFaultKind::kBusy;
  uint8_t keyBits = 0;   // sense byte 2: key and FM/EOM/ILI bits
  uint8_t asc = 0;
  uint8_t ascq = 0;
  uint8_t byte28 = 0;
  bool autosense = true;
  int value = 0;
  uint32_t information = 0;
  bool informationValid = false;
};

struct SimCdb {
  int flag;              // the executor request's direction flag
  std::vector<uint8_t> cdb;
  int dataLength;
};

// A simulated medium changer: its elements and how its READ ELEMENT STATUS
// data look (descriptor lengths and where a drive's serial number lies, to
// match a model's resolution case). Its drives are simulated drives of the
// same target: a move into a drive element puts the cartridge into that
// drive, a move out of it needs the drive unloaded.
struct SimChangerLayout {
  uint16_t transport = 0;
  uint16_t firstSlot = 1000;
  int slots = 10;
  uint16_t firstIe = 10;
  int ieports = 0;
  uint16_t firstDrive = 500;
  std::vector<std::string> drives;    // simulated drives, in element order
  int transportLength = 60, slotLength = 60, ieLength = 60, driveLength = 120;
  int serialOffset = 76;              // with volume tags; 36 fewer without
  int serialLength = 10;
  // A rapid changer: Move Media and a media status page (one drive at 0,
  // slots 1 to 6).
  bool rapid = false;
  // A cartridge moved into a drive meets the drive's unit attention 28/00
  // at its next command, as on a real drive; off, the drive is ready at
  // once (the program then waits no polling interval at every load).
  bool loadAttention = true;
};

// What one executor context stands for: a drive seen by one initiator.
struct SimInitiator {
  class SimScsiTarget* target;
  std::string drive;
  std::string initiator;
};

class SimScsiTarget {
 public:
  explicit SimScsiTarget(std::string directory);
  const std::string& directory() const { return directory_; }

  // A drive answering INQUIRY with `productId` (16 characters at byte 16),
  // VPD 80h with `serial` and VPD 83h with the 8-byte NAA `naa`.
  bool AddDrive(const std::string& drive, const std::string& productId, const std::string& serial = "SIM0001",
                uint64_t naa = 0x5000000000000001ull, uint8_t deviceType = 1);
  bool CreateCartridge(const std::string& volume, const SimCartridge& cartridge = SimCartridge());
  // Puts a cartridge into the drive as an operator or changer would: the
  // next command meets a unit attention 28/00.
  bool Insert(const std::string& drive, const std::string& volume);
  // Cartridges the drive's loader loads one after another (LOAD with no
  // cartridge in the drive).
  bool SetLoaderStack(const std::string& drive, const std::vector<std::string>& volumes);
  // A reset of the drive: the next command meets a unit attention 29/00.
  bool Reset(const std::string& drive);
  bool Inject(const std::string& drive, const SimFault& fault);
  // Takes every fault still waiting off the drive.
  bool ClearFaults(const std::string& drive);
  // The VPD page `page` answers with these bytes (at most 56 are sent); an
  // empty list makes the page unsupported (CHECK CONDITION 5/24/00).
  bool SetVpdPage(const std::string& drive, uint8_t page, const std::vector<uint8_t>& bytes);

  // Changers. Elements hold cartridges by volume name; the volume tag
  // reported is the cartridge's tag.
  bool AddChanger(const std::string& changer, const std::string& productId, const SimChangerLayout& layout,
                  const std::string& serial = "SIMLIB01", uint64_t naa = 0x5000000000000100ull);
  bool PutInElement(const std::string& changer, uint16_t address, const std::string& volume);
  // The element reports an exception with this ASC/ASCQ (0/0: none).
  bool SetElementException(const std::string& changer, uint16_t address, uint8_t asc, uint8_t ascq);
  // The volume an element holds, "" when empty.
  std::string ElementVolume(const std::string& changer, uint16_t address) const;

  // Readings of the files.
  std::vector<SimCdb> Cdbs(const std::string& drive) const;
  std::string DriveValue(const std::string& drive, const std::string& key) const;
  // The records of a cartridge in order: data as bytes, "FM" and "SM" for
  // marks.
  std::vector<std::string> Records(const std::string& volume) const;
  // Writes the cartridge's records in that form (what it held is gone), as
  // a drive elsewhere would have written them.
  bool SetRecords(const std::string& volume, const std::vector<std::string>& records);

  // The executor the device record calls, and a context for it.
  static int Execute(void* context, DdExecRequest* request, DdExecReply* reply);
  SimInitiator* Initiator(const std::string& drive, const std::string& initiator = "I0");

  ~SimScsiTarget();

 private:
  std::string directory_;
  std::vector<SimInitiator*> initiators_;
};

// Opens a device record on a simulated drive as the remote open does: the
// record is cleared and bound to the executor, autosense on, three iorbs,
// then INQUIRY gives the model and the device-table row. 0, or the INQUIRY's
// result.
int SimOpenDevice(dev_info* device, SimScsiTarget* target, const std::string& drive,
                  const std::string& initiator = "I0");

}  // namespace zoztest
