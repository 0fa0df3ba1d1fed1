// Error recovery of a command that ended in CHECK CONDITION: the sense
// table of the device's model gives an action, and the action's row of the
// device type's action table gives the recovery steps and the outcome. The
// tables are in erp_tables.cpp, the steps run through dd_erp_helper
// (dd_helper.cpp); see san/README.md, "Device-driver code".
#include <cstring>

#include "san/dd.h"
#include "san/dd_int.h"

namespace {

// The highest action number; the action tables are indexed with 0 to 36.
constexpr int kMaxAction = 36;

// Types 4 and 7 share one table. Null means that the type has no recovery actions, and callers
// must test for it before indexing.
const int32_t (*ActionTable(int deviceType))[ERP_ACTION_WORDS] {
  switch (deviceType) {
    case 1:
      return erp_action_table_tape;
    case 4:
    case 7:
      return erp_action_table_disk;
    case 8:
      return erp_action_table_auto;
    default:
      return nullptr;
  }
}

bool TapeOrOptical(int deviceType) { return deviceType == 1 || deviceType == 4 || deviceType == 7; }

}  // namespace

// The mask keeps the table index within 0 to 15, whatever the upper bits of the sense byte hold.
int erp_decode_key(uint8_t senseByte2) {
  DD_DETAIL("erp: sense key %x: %s", 2, DD_TA(senseByte2 & 0x0F), DD_TP(orva_key_table[senseByte2 & 0x0F].name));
  return 0;
}

int erp_decode_asc(uint8_t asc, uint8_t ascq) {
  for (int i = 0; i < orva_asc_count; ++i) {
    if (orva_asc_table[i].asc == asc && orva_asc_table[i].ascq == ascq) {
      DD_DETAIL("erp: ASC/ASCQ %02x/%02x: %s", 3, DD_TA(asc), DD_TA(ascq), DD_TP(orva_asc_table[i].text));
      return 0;
    }
  }
  DD_DETAIL("erp: ASC/ASCQ %02x/%02x", 2, DD_TA(asc), DD_TA(ascq));
  return 0;
}

namespace dd {

// A row is its action byte followed by terms that must all hold. Terms 1, 2 and 3 compare a sense
// byte whole, by its low four bits, or by required bits; 4 compares the opcode; 5 ends the row as
// a match. With the row {7, 2,2,6, 1,12,0x29, 5}, a low nibble of 6 in sense[2] and 0x29 in
// sense[12] give 7. `matched` tells a row whose action is 255 from no match.
int ErpMatchRow(const uint8_t* sense, const uint8_t* table, int rowWidth, int opcode,
                void (*badRow)(int entry, int term), bool* matched) {
  *matched = false;
  // Nothing but a match or a term 15 ends this loop, so every table must close with a row whose
  // first term is 15. The sense buffer must reach the highest offset that the table names.
  for (int entry = 0;; ++entry) {
    const uint8_t* row = table + static_cast<size_t>(entry) * static_cast<size_t>(rowWidth);
    int at = 1;
    bool holds = true;
    while (holds && at < rowWidth) {
      switch (row[at]) {
        case 1:
          // The width test comes first so that a term cut off by the row's end fails without
          // reading into the next row. An offset of 255 never holds.
          holds = at + 2 < rowWidth && row[at + 1] < 255 && sense[row[at + 1]] == row[at + 2];
          at += 3;
          break;
        case 2:
          holds = at + 2 < rowWidth && row[at + 1] < 255 && (sense[row[at + 1]] & 0x0F) == row[at + 2];
          at += 3;
          break;
        case 3:
          holds = at + 2 < rowWidth && row[at + 1] < 255 && (sense[row[at + 1]] & row[at + 2]) == row[at + 2];
          at += 3;
          break;
        case 5:
          *matched = true;
          return row[0];
        case 15:
          return 255;
        case 4:
          // A negative opcode means that the table has no opcode terms; a 4 is then reported as a
          // bad term.
          if (opcode >= 0) {
            holds = at + 1 < rowWidth && opcode == row[at + 1];
            at += 2;
            break;
          }
          [[fallthrough]];
        default:
          if (badRow != nullptr) badRow(entry, row[at]);
          holds = false;
          break;
      }
    }
  }
}

}  // namespace dd

namespace {
void TraceBadRow(int entry, int term) { DD_DETAIL("erpfind: bad row at entry %d (%d)", 2, DD_TA(entry), DD_TA(term)); }
}  // namespace

// Gives the action number, or 255 when nothing matches or the arguments cannot hold a table; a row
// needs at least an action and one term.
int erpfind(const uint8_t* sense, const uint8_t* table, int rowWidth, uint8_t opcode) {
  if (sense == nullptr || table == nullptr || rowWidth < 2) return 255;
  bool matched = false;
  return dd::ErpMatchRow(sense, table, rowWidth, opcode, TraceBadRow, &matched);
}

// Bad arguments give 0, the same value that ends a row's list of subactions.
int erp_get_subaction(int deviceType, int action, int index) {
  const int32_t(*table)[ERP_ACTION_WORDS] = ActionTable(deviceType);
  if (table == nullptr || index < 0 || index > 5 || action < 0 || action > kMaxAction) return 0;
  return table[action][11 + index];
}

// Runs one recovery step; 0 means that it worked, anything else that it failed.
int erpsub(int subaction, int wait, int tries, uint8_t /*opcode*/, dev_info* device, DdErpHelper helper) {
  switch (subaction) {
    case 1:
      return 0;
    case 2:
      return helper(device, HLP_RETRY_LAST_COMMAND, device->arg);
    case 3:
      return helper(device, HLP_RESERVE_UNIT, nullptr);
    case 4:
    case 9: {
      const int request = subaction == 4 ? HLP_IO_TUR : HLP_RETRY_LAST_COMMAND;
      int rc = -1;
      // Waits only between attempts: with 3 tries and a wait of 5, total failure makes three
      // requests and two delays. With 0 tries no request is made and the step fails with -1.
      for (int i = 0; i < tries; ++i) {
        rc = helper(device, request, request == HLP_RETRY_LAST_COMMAND ? device->arg : nullptr);
        if (rc == 0) break;
        if (i + 1 < tries && wait != 0) {
          uint16_t seconds = static_cast<uint16_t>(wait);
          helper(device, HLP_DELAY, &seconds);
        }
      }
      return rc;
    }
    case 5:
      return helper(device, HLP_MODESELECT, nullptr);
    case 6:
      return helper(device, HLP_DEVICE_RESET, nullptr);
    case 7:
      // Fails without calling the helper; erpact looks for this code as the last step run.
      return -1;
    case 8:
      return helper(device, HLP_FILEMARK, nullptr);
    case 10:
      return helper(device, HLP_START_UNIT, nullptr);
    case 11:
      return helper(device, HLP_READ_CAPACITY, nullptr);
    case 12: {
      uint16_t seconds = 2;
      return helper(device, HLP_DELAY, &seconds);
    }
    case 13:
      return helper(device, HLP_IO_REZERO, nullptr);
    default:
      DD_DETAIL("erpsub: invalid subaction %d", 1, DD_TA(subaction));
      return 3;
  }
}

// Row layout: 0 the action itself, 1 when to log, 2 wait and tries, 3 to 8 the results of a
// failure, 9 and 10 those of a recovery, 11 to 16 the subactions.
int erpact(int action, int deviceType, uint8_t opcode, dev_info* device, DdErpHelper helper, DdErpStatus* status) {
  if (action > kMaxAction || action < 0) {
    DD_DETAIL("erpact: action %d exceeds %d", 2, DD_TA(action), DD_TA(kMaxAction));
    return 3;
  }
  const int32_t(*table)[ERP_ACTION_WORDS] = ActionTable(deviceType);
  if (table == nullptr) {
    DD_DETAIL("erpact: invalid device type", 0);
    return 3;
  }
  const int32_t* row = table[action];
  // Each row repeats its own number, so a table out of step with its index is refused before a
  // step runs.
  if (row[0] != action) {
    DD_DETAIL("erpact: bad table_action_index", 0);
    return 3;
  }
  // One word holds both values: 0x0003000A means 3 tries with a wait of 10.
  const int wait = row[2] & 0xFFFF;
  const int tries = (row[2] >> 16) & 0xFFFF;
  int outcome = 0;
  bool lastOk = true;
  int lastRun = 0;
  // Steps run until one fails; a 1 separates alternatives. For 2, 1, 6 a successful 2 ends the
  // list at the 1, while a failed 2 lets 6 run. The 1 must directly follow the failed step, since
  // another code there stops the loop. `outcome` is not reset by the 1, so a failure with nothing
  // after it stays a failure. An empty list counts as recovered.
  for (int index = 0; index < 6; ++index) {
    int code = row[11 + index];
    if (code == 0) break;
    if (code == 1) {
      if (lastOk) break;
      lastOk = true;  // the alternative after the failed one runs
      continue;
    }
    if (!lastOk) break;
    outcome = erpsub(code, wait, tries, opcode, device, helper);
    lastRun = code;
    lastOk = outcome == 0;
  }
  int rc;
  const bool recovered = outcome == 0;
  if (recovered) {
    status->compcode = row[10];
    status->status = row[9];
    rc = 0;
  } else {
    status->compcode = row[4];
    rc = row[6];
    status->status = row[3];
    if (TapeOrOptical(deviceType)) {
      // Opcodes 0x08 and 0x28 are SCSI reads, 0x0A and 0x2A writes. A read whose last step was 7
      // gets its own status and return code, a write only its own status.
      if ((opcode == 0x08 || opcode == 0x28) && lastRun == 7) {
        status->status = row[5];
        rc = row[7];
      } else if (opcode == 0x0A || opcode == 0x2A) {
        status->status = row[8];
      }
    }
  }
  // Logged after the status is filled in, so the helper receives the final result. Mode 1 logs
  // every outcome, mode 2 only failures.
  if (row[1] == 1 || (row[1] == 2 && !recovered)) helper(device, HLP_LOG_ERROR, status);
  DD_DETAIL("erpact: action %d outcome %d status %d compcode %d rc %d", 5, DD_TA(action), DD_TA(outcome),
            DD_TA(status->status), DD_TA(status->compcode), DD_TA(rc));
  return rc;
}

int erp_main(const uint8_t* sense, const uint8_t* inquiry, uint8_t opcode, dev_info* device, DdErpHelper helper,
             DdErpStatus* status) {
  const int model = inquiry ? dd_dev_model_stoe(inquiry) : -1;
  // Tracing comes before the argument checks and therefore tests its own pointers. With detail
  // tracing on, the sense buffer must hold 32 bytes, or 80 for the models listed below.
  if (sense && inquiry && (dd_trace_flags & DD_TRACE_DETAIL)) {
    char product[17];
    std::memcpy(product, inquiry + 16, 16);
    product[16] = '\0';
    DD_DETAIL("erp_main: product %s model %d opcode %02x", 3, DD_TP(product), DD_TA(model), DD_TA(opcode));
    DD_DETAIL("erp_main: key %x ASC %02x ASCQ %02x byte 28 %02x", 4, DD_TA(sense[2] & 0x0F), DD_TA(sense[12]),
              DD_TA(sense[13]), DD_TA(sense[28]));
    const bool wide = (model >= 69 && model <= 74) || model == 137 || model == 138 || model == 141;
    const int count = wide ? 80 : 32;
    for (int i = 0; i < count; i += 8)
      DD_DETAIL("erp_main: sense %02x: %02x %02x %02x %02x", 5, DD_TA(i), DD_TA(sense[i]), DD_TA(sense[i + 1]),
                DD_TA(sense[i + 2]), DD_TA(sense[i + 3]));
    erp_decode_key(sense[2]);
    erp_decode_asc(sense[12], sense[13]);
  }
  if (sense == nullptr || inquiry == nullptr || device == nullptr || helper == nullptr || status == nullptr) return 5;
  // The completion code doubles as a busy mark: a call that finds it set returns 6 before any
  // table or helper is used. The caller must therefore set the field before the first call.
  if (status->compcode == DD_CC_ERP_RUNNING) {
    status->compcode = DD_CC_UNKNOWN_DEVICE;
    return 6;
  }
  status->compcode = DD_CC_ERP_RUNNING;
  status->status = 1;
  // In fixed-format SCSI sense data the top bit of byte 0 says that the information bytes,
  // starting at byte 3, are valid.
  if (sense[0] & 0x80) {
    status->info_bytes = dd::Be32(sense + 3);
    status->info_valid = 1;
  } else {
    status->info_bytes = 0;
    status->info_valid = 0;
  }
  // The low five bits are the peripheral device type; the upper three are a qualifier and must not
  // affect the choice of table.
  const int deviceType = inquiry[0] & 0x1F;
  if (deviceType != 1 && deviceType != 4 && deviceType != 7 && deviceType != 8) {
    status->compcode = DD_CC_UNKNOWN_DEVICE;
    return 4;
  }
  DdErpTable table = erp_select_table(model, deviceType);
  int action = erpfind(sense, table.rows, table.rowWidth, opcode);
  DD_DETAIL("erp_main: table %s action %d", 2, DD_TP(table.name), DD_TA(action));
  if (action == 255) {
    status->compcode = DD_CC_UNKNOWN_DEVICE;
    return 3;
  }
  int rc = erpact(action, deviceType, opcode, device, helper, status);
  if (status->compcode == DD_CC_RECOVERED && inquiry[0] != 1) {
    status->info_bytes = 0;
    status->info_valid = 0;
  }
  return rc;
}
