// Sense interpretation without recovery: the completion code of sense bytes
// returned from elsewhere (a data mover's copy, a drive operation), found
// with the driver's model, sense and action tables; nothing is sent to a
// device. See san/README.md, "Device-driver code".
#include <cstdio>
#include <cstring>

#include "san/dd.h"
#include "san/dd_int.h"

namespace {

void Trace(void* file, int on, const char* text, long value) {
  if (!on || file == nullptr) return;
  std::fprintf(static_cast<FILE*>(file), "%s %ld\n", text, value);
}

// Looks only at the sense key (low half of byte 2) and bytes 12, 13 and 28; other bytes may be
// nonzero. Bytes past senseLength count as 0, so 14 bytes of sense are enough. The sense pointer
// must be checked before the call when the length is positive.
bool AllZero(const VekDecodeSense* r) {
  auto at = [&](int i) -> uint8_t { return i < r->senseLength ? r->sense[i] : 0; };
  return (at(2) & 0x0F) == 0 && at(12) == 0 && at(13) == 0 && at(28) == 0;
}

bool KnownType(int type) { return type == 1 || type == 4 || type == 7 || type == 8; }

}  // namespace

// Bad arguments give 255, the value Srvfree_erpmain treats as no matching row.
int Srvfree_erpfind(const uint8_t* sense, const uint8_t* table, int rowWidth, void* traceFile, int traceSwitch) {
  if (sense == nullptr || table == nullptr || rowWidth < 2) return 255;
  // A command term (4) has no operation code here: a bad row.
  bool matched = false;
  const int action = dd::ErpMatchRow(sense, table, rowWidth, -1, nullptr, &matched);
  if (matched) Trace(traceFile, traceSwitch, "Srvfree_erpfind: action", action);
  return action;
}

// The action number is the row index, and the row's first word must repeat it. Word 4 becomes the
// completion code and word 6 the return value, which the caller reads on the same scale as the
// failure code 3.
int Srvfree_erpact(int action, VekDecodeSense* request, int32_t statusPair[2], void* traceFile, int traceSwitch) {
  if (action < 0 || action > 36) return 3;
  const int32_t(*table)[ERP_ACTION_WORDS] = nullptr;
  switch (request->deviceType) {
    case 1: table = erp_action_table_tape; break;
    case 4:
    case 7: table = erp_action_table_disk; break;
    case 8: table = erp_action_table_auto; break;
    default: return 3;
  }
  const int32_t* row = table[action];
  if (row[0] != action) return 3;
  statusPair[1] = row[4];
  Trace(traceFile, traceSwitch, "Srvfree_erpact: condition", row[4]);
  return row[6];
}

// Builds just enough of an INQUIRY answer to find the model: the device type in byte 0 and up to
// 16 bytes of product name at byte 16. The rest stays zero, not blank. A tape product "EXB-8200"
// that no table row matches therefore becomes model 28, because byte 36 is not a space.
int Srvfree_erpmain(VekDecodeSense* request, int32_t statusPair[2], void* traceFile, int traceSwitch) {
  if (request == nullptr || request->productId == nullptr || statusPair == nullptr) return 5;
  uint8_t inquiry[56] = {};
  inquiry[0] = request->deviceType;
  const size_t length = strnlen(request->productId, 16);
  std::memcpy(inquiry + 16, request->productId, length);
  const int model = dd_dev_model_stoe(inquiry);
  Trace(traceFile, traceSwitch, "Srvfree_erpmain: model", model);
  if (model == -1) return 0;
  // A pair that already carries this code on entry is refused with 6. Otherwise the code is set as
  // a mark until a result replaces it.
  if (statusPair[1] == DD_CC_ERP_RUNNING) {
    statusPair[1] = DD_CC_UNKNOWN_DEVICE;
    return 6;
  }
  statusPair[1] = DD_CC_ERP_RUNNING;
  statusPair[0] = 1;
  const int type = request->deviceType & 0x1F;
  if (!KnownType(type)) {
    statusPair[1] = DD_CC_UNKNOWN_DEVICE;
    return 4;
  }
  // Models 35 and 206 are passed as -1, so their table depends on the device type alone.
  const DdErpTable table = erp_select_table((model == 35 || model == 206) ? -1 : model, type);
  if (request->sense == nullptr || request->senseLength <= 0) return 5;
  if (AllZero(request)) {
    request->condition = DD_CC_NO_SENSE;
    return 5;
  }
  // The table reads sense bytes by index up to 254: a shorter sense is
  // read from a zeroed copy.
  uint8_t sense[255] = {};
  std::memcpy(sense, request->sense, static_cast<size_t>(request->senseLength < 255 ? request->senseLength : 255));
  const int action = Srvfree_erpfind(sense, table.rows, table.rowWidth, traceFile, traceSwitch);
  if (action == 255) {
    statusPair[1] = DD_CC_UNKNOWN_DEVICE;
    return 3;
  }
  return Srvfree_erpact(action, request, statusPair, traceFile, traceSwitch);
}

// The condition field is set on every path with a non-null request: -1 for unusable input,
// otherwise a completion code. The device type is tested unmasked, so 0x81 is rejected although
// its low five bits give 1.
int InterpretSenseData(VekDecodeSense* request) {
  if (request == nullptr) return 1;
  if (request->senseLength <= 0 || !KnownType(request->deviceType)) {
    request->condition = -1;
    return 1;
  }
  if (request->sense == nullptr) {
    request->condition = -1;
    return 1;
  }
  if (AllZero(request)) {
    request->condition = DD_CC_NO_SENSE;
    return 2;
  }
  int32_t pair[2] = {0, 0};
  const int rc = Srvfree_erpmain(request, pair, nullptr, 0);
  switch (rc) {
    // Covers both an unmatched sense and an action without a usable row; the code left in the pair
    // is dropped in favour of DD_CC_NO_SENSE.
    case 3:
      request->condition = DD_CC_NO_SENSE;
      return 2;
    case 6:
      request->condition = pair[1];
      return 5;
    default:
      request->condition = pair[1];
      return 0;
  }
}
