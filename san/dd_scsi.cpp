// Command execution: the loop of dd_scsi_cmd that builds a command, hands it
// to the data mover's executor (through dd_platform.cpp), analyses its SCSI
// status and sense data and retries it while error recovery asks; the iorbs,
// the read-status buffers and the error log. See san/README.md,
// "Device-driver code".
#include <cstring>

#include "kernel/pk.h"
#include "san/dd.h"
#include "san/dd_int.h"

namespace {

// Counts executions, not repeats: dd_scsi_cmd sends a command at most 60 times, with up to 59
// pauses in between.
constexpr int kAttempts = 60;

// While this flag is set, dd_scsi_cmd and ps_scsi_execute use erpIorb, erpCdb and erp_arg, so a
// recovery command can run inside the command it recovers without overwriting that command's
// state.
bool ErpMode(const dev_info* device) { return (device->flags & DD_FLAG_ERP_MODE) != 0; }

}  // namespace

namespace dd {

// Yields null for an index outside the table, so callers test the row before they use it.
const DdDevRow* DevRow(const dev_info* device) {
  if (device->tableIndex < 0 || device->tableIndex >= DD_DEV_TABLE_ROWS) return nullptr;
  return &dd_dev_table[device->tableIndex];
}

int32_t RowCount(const DdDevRow* row, int type) {
  if (row == nullptr) return 0;
  switch (type) {
    case 1: return static_cast<int32_t>(row->transportCount);
    case 2: return static_cast<int32_t>(row->slotCount);
    case 3: return static_cast<int32_t>(row->ieCount);
    case 4: return static_cast<int32_t>(row->driveCount);
    default: return 0;
  }
}

// The argument travels in device->arg. The previous pointer is put back afterwards, so a command
// issued in the middle of another operation leaves the outer argument intact.
int Issue(dev_info* device, int command, void* argument) {
  void* saved = device->arg;
  device->arg = argument;
  int rc = dd_scsi_cmd(device, command, 2);
  device->arg = saved;
  return rc;
}

// Returns the status it stores, so a caller can record a failure and return it in one statement.
// Sense bytes and info_valid keep their earlier values.
int Fail(dev_info* device, int status, int32_t compcode) {
  device->lastIoStatus.status = status;
  device->lastIoStatus.compcode = compcode;
  return status;
}

}  // namespace dd

// Hands out one of the device's own iorb slots; nothing is allocated. On failure *place is left
// untouched, which is why dd_scsi_cmd frees only an iorb it knows it obtained.
int rio_ps_get_iorb(dev_info* device, DdIorb** place) {
  if (device->iorbFree < 1) {
    device->lastIoStatus.status = DD_ENOMEM;
    device->lastIoStatus.compcode = DD_CC_INVALID;
    device->lastIoStatus.info_valid = 0;
    return DD_ENOMEM;
  }
  for (DdIorbSlot& slot : device->iorbSlots) {
    if (slot.inUse != nullptr) continue;
    // The slot must start from zero: ps_analyze_io_results takes a final_io_result of 0 as
    // success, and ps_check_io reads scsi_status and senseValid.
    std::memset(&slot.iorb, 0, sizeof(slot.iorb));
    slot.iorb.owner = device->magicHead;
    slot.inUse = &slot.iorb;
    --device->iorbFree;
    ++device->iorbInUse;
    *place = &slot.iorb;
    return 0;
  }
  device->lastIoStatus.status = DD_ENOMEM;
  device->lastIoStatus.compcode = DD_CC_INVALID;
  device->lastIoStatus.info_valid = 0;
  return DD_ENOMEM;
}

// The slot is found by address, and the counters move only when one matches. The iorb is wiped as
// well, so whatever is needed from it must be copied first, as ps_check_io does with the last*
// fields.
void rio_ps_free_iorb(dev_info* device, DdIorb** place) {
  if (place == nullptr || *place == nullptr) return;
  for (DdIorbSlot& slot : device->iorbSlots) {
    if (slot.inUse == *place) {
      slot.inUse = nullptr;
      ++device->iorbFree;
      --device->iorbInUse;
      break;
    }
  }
  std::memset(*place, 0, sizeof(DdIorb));
  *place = nullptr;
}

// The buffer holds the data, a zero byte and a marker byte, rounded up to whole 4096-byte pages. A
// length of 4094 needs 4096 bytes and takes one page; 4095 needs 4097 and takes two, 8192 bytes. A
// negative length counts as 0 and still gets one page. The sum is made in 64 bits so that a length
// near the 32-bit limit can't overflow.
int rio_ps_alloc_read_status(dev_info* device, read_status* descriptor) {
  int64_t want = static_cast<int64_t>(descriptor->length) + 2;
  if (descriptor->length < 0) want = 2;
  int64_t size = (want + 4095) / 4096 * 4096;
  auto* data = static_cast<uint8_t*>(PK_ALLOC(static_cast<size_t>(size)));
  if (data == nullptr) {
    device->lastIoStatus.status = DD_ENOMEM;
    device->lastIoStatus.compcode = DD_CC_INVALID;
    return DD_ENOMEM;
  }
  const int32_t length = descriptor->length < 0 ? 0 : descriptor->length;
  std::memset(data, 0, static_cast<size_t>(length));
  data[length] = 0;
  data[length + 1] = DD_READ_STATUS_MARKER;
  descriptor->data = data;
  descriptor->allocated = static_cast<int32_t>(size);
  return 0;
}

// The marker is located through descriptor->length, so the length must not change between
// allocation and release. A damaged marker is only traced; the buffer is freed in either case, and
// a second call finds a null pointer and does nothing.
void rio_ps_free_read_status(dev_info*, read_status* descriptor) {
  if (descriptor->data == nullptr) return;
  const int32_t length = descriptor->length < 0 ? 0 : descriptor->length;
  uint8_t found = descriptor->data[length + 1];
  if (found != DD_READ_STATUS_MARKER) {
    DD_DETAIL("read element status buffer at 0x%08X is corrupted!", 1, DD_TP(descriptor->data));
    DD_DETAIL("expected marker %02x, found %02x", 2, DD_TA(DD_READ_STATUS_MARKER), DD_TA(found));
    // Prints complete groups of three only. With a length of 4 the two lines cover bytes 0 to 5,
    // marker included; with a length of 3 a single line covers bytes 0 to 2.
    for (int32_t i = 0; i + 2 < length + 2; i += 3)
      DD_DETAIL("%02x %02x %02x", 3, DD_TA(descriptor->data[i]), DD_TA(descriptor->data[i + 1]),
                DD_TA(descriptor->data[i + 2]));
  }
  PK_FREE(descriptor->data);
  descriptor->data = nullptr;
  descriptor->allocated = 0;
}

int dd_log_identifier(int32_t compcode) {
  switch (compcode) {
    case 201:
      return 1;
    case 202: case 203: case 207: case 208: case 209: case 301: case 302: case 303: case 304: case 305:
    case 306: case 307: case 310: case 312: case 317: case 318: case 319: case 419: case 422:
      return 2;
    case 402: case 403: case 404: case 414: case 420:
      return 3;
    case 210: case 300: case 309:
      return 4;
    case 316: case 408: case 410:
      return 6;
    default:
      return 5;
  }
}

void dd_log(dev_info* device, const int32_t statusPair[2]) {
  int identifier = dd_log_identifier(statusPair[1]);
  DD_DETAIL("dd_log: status %d compcode %d error log id %d", 3, DD_TA(statusPair[0]), DD_TA(statusPair[1]),
            DD_TA(identifier));
  rio_ps_log(device);
}

// A return of 0 means that the executor ran the command, not that the device accepted it. A SCSI
// status other than GOOD also returns 0, with final_io_result 2 and the status left in the iorb
// for ps_analyze_io_results to judge. Only a failed executor call or a reported transport error
// returns nonzero, and dd_scsi_cmd then skips the analysis. The caller must have obtained the iorb
// for the current mode beforehand.
int ps_scsi_execute(dev_info* device, uint8_t* cdb, int cdbLength, int timeout, int dataLength, uint8_t* dataAddress,
                    int directionFlag) {
  DdIorb* io = ErpMode(device) ? device->erpIorb : device->iorb;
  device->lastIorb = io;
  DdExecRequest request{};
  request.flag = directionFlag;
  request.cdb = cdb;
  request.cdbLength = cdbLength;
  request.timeout = timeout;
  request.scsi_data_length = dataLength;
  request.scsi_data_address = dataAddress;
  DdExecReply reply{};
  reply.scsiReplyAddress = dataAddress;
  std::memset(device->autosense, 0, sizeof(device->autosense));
  reply.senseAddress = device->autosense;
  device->autosenseLength = 0;
  if (rio_ps_call_executor(device, &request, &reply) != 0) return DD_EEXECUTOR;
  int32_t senseLength = reply.senseLength;
  if (senseLength < 0) senseLength = 0;
  if (senseLength > 255) senseLength = 255;
  device->autosenseLength = senseLength;
  if (reply.error == 0 && reply.scsiStatus == DD_SCSI_GOOD) {
    io->final_io_result = 0;
    return 0;
  }
  if (reply.error != 0) {
    io->final_io_result = 2;
    return DD_EIO;
  }
  io->scsi_status = reply.scsiStatus;
  io->final_io_result = 2;
  // Decides the path in ps_check_io: with sense bytes present dd_check_condition interprets them,
  // without them a substitute record is made up.
  if (reply.scsiStatus == DD_SCSI_CHECK_CONDITION) io->senseValid = senseLength > 0 ? 1 : 0;
  return 0;
}

int ps_check_erp_io(dev_info* device) {
  return device->lastIorb != nullptr && device->lastIorb->final_io_result != 0 ? DD_EIO : 0;
}

// Fetches the sense data and treats the outcome as success unless byte 2 reports blank medium:
// 0x08 on any model, 0x0C only on models 198 and 199.
int dd_condition_met(dev_info* device) {
  dd_initialize_io_status(device);
  if (dd_erp_helper(device, HLP_IO_REQUEST_SENSE, nullptr) != 0) {
    device->lastIoStatus.status = DD_EIO;
    device->lastIoStatus.compcode = DD_CC_NO_SENSE;
    return DD_EIO;
  }
  last_io_status& s = device->lastIoStatus;
  const DdDevRow* row = dd::DevRow(device);
  if (s.num_sense == 0 && row) s.num_sense = row->senseLength;
  int result = 0;
  if (s.sense[2] == 0x08 || (s.sense[2] == 0x0C && (device->model == 198 || device->model == 199))) {
    s.status = DD_EIO;
    s.compcode = DD_CC_BLANK;
    result = DD_EIO;
  } else {
    s.status = 0;
    s.compcode = 0;
  }
  // The top bit of byte 0 marks the information field as valid. Bytes 3 to 6 and 8 to 11 are then
  // read as big-endian words into words 1 and 2 of the caller's argument, which, if not null, must
  // have room for three 32-bit words; word 0 is not touched.
  if (s.sense[0] & 0x80) {
    auto* words = static_cast<uint32_t*>(device->arg);
    uint32_t information = dd::Be32(s.sense + 3);
    if (words) {
      words[1] = information;
      words[2] = dd::Be32(s.sense + 8);
    }
    s.info_bytes = information;
    s.info_valid = 1;
  }
  return result;
}

// Turns sense data into a final outcome through erp_main, which may run recovery steps by way of
// dd_erp_helper. Some conditions that erp_main reports as failures are turned into success here,
// with the completion code or an event flag telling the caller what happened.
int dd_check_condition(dev_info* device) {
  dd_initialize_io_status(device);
  last_io_status& s = device->lastIoStatus;
  if (dd_erp_helper(device, HLP_IO_REQUEST_SENSE, nullptr) != 0) {
    s.status = DD_EIO;
    s.compcode = DD_CC_NO_SENSE;
    s.info_valid = 1;
    return DD_EIO;
  }
  const DdDevRow* row = dd::DevRow(device);
  if (s.num_sense == 0 && row) s.num_sense = row->senseLength;
  uint8_t sense[255];
  // erp_main gets a copy because the helper passed to it also writes to lastIoStatus, where the
  // original sense bytes are.
  std::memcpy(sense, s.sense, sizeof(sense));
  DdErpStatus result{};
  const int command = device->command >= 0 && device->command < DD_COMMAND_COUNT ? device->command : 0;
  int rc = erp_main(sense, device->inquiry, dd_cmd_table[command].opcode, device, dd_erp_helper, &result);
  int out;
  if (rc == 0) {
    s.status = result.status;
    s.compcode = result.compcode;
    out = 0;
  } else {
    switch (result.compcode) {
      case DD_CC_END_OF_MEDIUM:
        // End of medium is an error only if something was left over. With info_bytes 0 the
        // transfer was complete, so the command succeeds and just the DD_EVENT_EOV flag is raised.
        if (result.info_bytes != 0) {
          s.status = result.status;
          device->eventFlags |= DD_EVENT_EOV_ERROR;
          s.compcode = DD_CC_END_OF_MEDIUM;
          out = result.status;
        } else {
          s.status = 0;
          device->eventFlags |= DD_EVENT_EOV;
          s.compcode = DD_CC_END_OF_MEDIUM;
          out = 0;
        }
        break;
      // A length mismatch counts as success in both modes; the completion code is recorded here
      // only for variable-length blocks, where blockSize is 0.
      case DD_CC_WRONG_LENGTH:
        if (device->blockSize == 0) {
          s.status = 0;
          s.compcode = DD_CC_WRONG_LENGTH;
        }
        out = 0;
        break;
      default:
        s.status = result.status;
        s.compcode = result.compcode;
        out = result.status;
        break;
    }
    // Runs after the switch because it must override what the default case stored: a cleaning
    // request is noted as an event and does not fail the command.
    if (result.compcode == DD_CC_CLEANING) {
      s.status = 0;
      device->eventFlags |= DD_EVENT_CLEANING;
      s.compcode = DD_CC_CLEANING;
      out = 0;
    }
  }
  s.info_valid = result.info_valid;
  // With fixed blocks the count is in blocks and is converted to bytes: 3 blocks of 512 give 1536.
  // With a blockSize of 0 it is kept as it is.
  if (result.info_valid)
    s.info_bytes = device->blockSize != 0 ? result.info_bytes * static_cast<uint32_t>(device->blockSize)
                                          : result.info_bytes;
  return out;
}

// Only a final_io_result of 2 leads to a look at the SCSI status; other values are returned
// unchanged. The last* fields are filled first, as the iorb is wiped when dd_scsi_cmd releases it.
int ps_check_io(dev_info* device) {
  DdIorb* io = device->iorb;
  if (io == nullptr) return DD_EIO;
  device->lastByte = io->cdbCopy[0];
  device->lastFinalResult = io->final_io_result;
  device->lastStatus = io->scsi_status;
  device->lastWord = io->platformWord;
  if (io->final_io_result != 2) return static_cast<int>(io->final_io_result);
  last_io_status& s = device->lastIoStatus;
  switch (io->scsi_status) {
    case DD_SCSI_CHECK_CONDITION:
      if (io->senseValid) return dd_check_condition(device);
      s.status = DD_EIO;
      s.compcode = DD_CC_NO_SENSE;
      s.info_valid = 1;
      // There is no sense data to interpret, so an 18-byte record is built from the iorb's fields,
      // with 0xDF in byte 2.
      std::memset(s.sense, 0, sizeof(s.sense));
      s.num_sense = 18;
      s.sense[2] = 0xDF;
      s.sense[12] = static_cast<uint8_t>(io->final_io_result);
      s.sense[13] = io->scsi_status;
      s.sense[16] = io->platformCode;
      s.sense[17] = io->cdbCopy[0];
      return DD_EIO;
    case DD_SCSI_CONDITION_MET: {
      // autosenseMode is off only while dd_condition_met fetches the sense, and is restored even
      // if that fails.
      uint8_t saved = device->autosenseMode;
      device->autosenseMode = 0;
      int rc = dd_condition_met(device);
      device->autosenseMode = saved;
      return rc;
    }
    // The DD_CC_RETRY code makes dd_scsi_cmd send the command again. A device that stays busy
    // costs 60 waits of 5 seconds here, 300 seconds in all, besides the pauses of the retry loop,
    // before DD_EBUSY reaches the caller.
    case DD_SCSI_BUSY:
      s.status = DD_EBUSY;
      s.compcode = DD_CC_RETRY;
      s.info_valid = 1;
      rio_ps_delay(5);
      return DD_EBUSY;
    case DD_SCSI_RESERVATION_CONFLICT:
      s.status = DD_ERESERVED;
      s.compcode = DD_CC_RESERVATION_CONFLICT;
      s.info_valid = 1;
      return DD_ERESERVED;
    default:
      return DD_EIO;
  }
}

// A failed recovery command is reported as DD_EIO without sense analysis of its own, so recovery
// does not start another recovery.
int ps_analyze_io_results(dev_info* device) {
  int result;
  if (ErpMode(device)) {
    // The normal iorb belongs to the command under recovery; the recovery
    // command's own outcome is in the last executed iorb.
    result = ps_check_erp_io(device);
    if (result == 0) {
      device->lastIoStatus.compcode = 0;
      device->lastIoStatus.info_valid = 1;
    }
  } else if (device->iorb != nullptr && device->iorb->final_io_result != 0) {
    result = ps_check_io(device);
  } else {
    device->lastIoStatus.compcode = 0;
    device->lastIoStatus.info_valid = 1;
    result = 0;
  }
  // The returned result replaces any status stored deeper down, while the completion code set
  // there survives; dd_scsi_cmd depends on that code to decide on a retry.
  device->lastIoStatus.status = result;
  if (device->inquiry[0] == 8) device->lastIoStatus.info_valid = 0;
  return result;
}

// Each round rebuilds the CDB, the data buffer and the iorb from scratch. The mode is read once
// per round, so a nested recovery call works on its own set of fields.
int dd_scsi_cmd(dev_info* device, int command, int /*flag*/) {
  if (device == nullptr) return DD_EINVAL;
  if (command < 0 || command >= DD_COMMAND_COUNT) {
    device->lastIoStatus.status = DD_EIO;
    device->lastIoStatus.compcode = DD_CC_INVALID;
    return DD_EIO;
  }
  int result = 0;
  for (int attempt = 1;; ++attempt) {
    bool retry = false;
    int32_t length = 0;
    uint8_t* buffer = nullptr;
    const bool erp = ErpMode(device);
    void* arg = erp ? device->erp_arg : device->arg;
    if (!erp) device->command = command;
    // Recovery commands are built apart, so that the CDB of the command
    // under recovery stays in cdb_p.
    uint8_t* cdb = erp ? device->erpCdb : device->cdb_p;
    std::memset(cdb, 0, 16);
    if (dd_build_cdb(cdb, device, command) != 0) {
      device->lastIoStatus.status = DD_EIO;
      return DD_EIO;
    }
    const DdDevRow* row = dd::DevRow(device);
    if (row) device->lastIoStatus.num_sense = row->senseLength;
    dd_setup_cmd_data(device, &length, &buffer, command);
    result = 0;
    uint8_t savedDensity = 0, savedBlock[3] = {0, 0, 0};
    const bool selectWithMode = command == DD_MODE_SELECT && arg != nullptr;
    // Bytes 4 and 9 to 11 hold the density and block length of the mode parameter block. They are
    // saved before rio_ds_mt_set_mode and put back if anything fails, so the stored block does not
    // keep settings the drive never accepted. The device's blockSize changes only after success.
    if (selectWithMode) {
      savedDensity = device->modeSelectData[4];
      std::memcpy(savedBlock, device->modeSelectData + 9, 3);
      result = rio_ds_mt_set_mode(device, static_cast<DdSetModeRecord*>(arg));
    }
    const int timeout = dd_get_cmd_timeout(device, command);
    DdIorb** place = erp ? &device->erpIorb : &device->iorb;
    bool haveIorb = false;
    if (result == 0) {
      result = rio_ps_get_iorb(device, place);
      if (result == 0) {
        haveIorb = true;
        // The executor's direction flag follows the command table: data
        // that goes to the device, and only that, is flagged 2.
        const int direction = dd_cmd_table[command].direction == 4 ? 2 : 1;
        result = ps_scsi_execute(device, cdb, dd_cmd_table[command].cdbLength, timeout, length, buffer, direction);
        if (result == 0) result = ps_analyze_io_results(device);
      }
    }
    if (device->lastIoStatus.compcode == DD_CC_RETRY) retry = true;
    if (selectWithMode) {
      if (result != 0) {
        device->modeSelectData[4] = savedDensity;
        std::memcpy(device->modeSelectData + 9, savedBlock, 3);
      } else {
        device->blockSize = static_cast<DdSetModeRecord*>(arg)->blockSize;
      }
    }
    // Must come before the next round: VekRemoteOpen starts iorbFree at 3, so iorbs kept across
    // retries would run out by the fourth attempt at the latest.
    if (haveIorb) rio_ps_free_iorb(device, place);
    if (!retry || attempt >= kAttempts) break;
    uint16_t seconds = 5;
    dd_erp_helper(device, HLP_DELAY, &seconds);
  }
  return result;
}
