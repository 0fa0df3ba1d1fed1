// What SAN discovery shows: QUERY SAN (standard and detailed tables) and
// the SQL table SAN, each over a discovery list of its own.
#include <cstring>

#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/sqltab.h"
#include "san/na.h"

namespace {

bool Passes(const naSanInfo* d, int filter) {
  switch (filter) {
    case 0: return true;
    case 1: return d->deviceType == 0;
    case 2: return d->deviceType == 1;
    case 3: return d->deviceType == 8;
    case 99: return d->deviceType != 0 && d->deviceType != 1 && d->deviceType != 8;
    default: return false;
  }
}

void Text(OutputStream* out, int column, const char* text) {
  outTabString(out, column, text, static_cast<int>(std::strlen(text)));
}

}  // namespace

int naQuerySAN(OutputStream* out, int typeFilter, int format, int* shown) {
  naSanInfo* list = nullptr;
  int rc = GetSANList(&list);
  if (rc != 0 || list == nullptr) return rc;
  int rows = 0;
  if (format == 1 || format == 2) {
    const bool detailed = format == 2;
    for (naSanInfo* d = list; d != nullptr; d = d->next) {
      if (!Passes(d, typeFilter)) continue;
      if (rows++ == 0) {
        outBeginTable(out, detailed ? 12 : 5);
        outTabColumn(out, 8, 0, 23744);
        outTabColumn(out, 8, 0, 23748);
        outTabColumn(out, 12, 0, 23749);
        outTabColumn(out, 12, 0, 23739);
        outTabColumn(out, 14, 0, 23731);
        if (detailed) {
          outTabColumn(out, 5, 1, 23750);
          outTabColumn(out, 16, 0, 23751);
          outTabColumn(out, 16, 0, 23752);
          outTabColumn(out, 4, 1, 23733);
          outTabColumn(out, 4, 0, 23753);
          outTabColumn(out, 4, 0, 23754);
          outTabColumn(out, 4, 0, 23755);
        }
      }
      char type[OUT_MAX_MESSAGE + 1];
      Text(out, 1, NaSanTypeText(d->deviceType, type, sizeof type));
      Text(out, 2, d->vendor);
      Text(out, 3, d->product);
      Text(out, 4, d->serial);
      Text(out, 5, d->deviceName);
      if (detailed) {
        outTabText(out, 6, d->isDataMover != 0 ? 23401 : 23402);
        Text(out, 7, d->nodeWwn);
        Text(out, 8, d->portWwn);
        outTabInt(out, 9, d->lun);
        outTabInt(out, 10, d->scsiPort);
        outTabInt(out, 11, d->scsiBus);
        outTabInt(out, 12, d->scsiTarget);
      }
    }
  }
  if (rows > 0) {
    outEndTable(out);
    if (shown != nullptr) *shown = 1;
  }
  naReleaseSanDesc(&list);
  return 0;
}

// ---------------------------------------------------------------------------
// The SQL table SAN
// ---------------------------------------------------------------------------

namespace {

constexpr int kYesNoType = 2;

struct SanHandle {
  naSanInfo* current;
  naSanInfo* list;
};

void SetText(SqlValue* v, const char* text) {
  if (v != nullptr) v->vector->FromChar(v, text, static_cast<int>(std::strlen(text)));
}
void SetInt(SqlValue* v, int32_t n) {
  if (v != nullptr) v->vector->SetInteger(v, n);
}

}  // namespace

const SqlColumnDesc naSAN_ColumnVect[NA_SAN_COLUMNS] = {
    {"DEVICE_TYPE", SQL_TYPE_CHAR, 20, 0, 1, 23744}, {"VENDOR", SQL_TYPE_CHAR, 8, 0, 1, 23748},
    {"PRODUCT", SQL_TYPE_CHAR, 16, 0, 1, 23749},     {"SERIAL", SQL_TYPE_CHAR, 64, 0, 1, 23739},
    {"DEVICE", SQL_TYPE_CHAR, 64, 0, 1, 23731},      {"IS_DATAMOVER", SQL_TYPE_ENUMERATED, kYesNoType, 0, 1, 23750},
    {"NODE_WWN", SQL_TYPE_CHAR, 16, 0, 1, 23751},    {"PORT_WWN", SQL_TYPE_CHAR, 16, 0, 1, 23752},
    {"LUN", SQL_TYPE_INTEGER, 0, 0, 1, 23733},       {"SCSI_PORT", SQL_TYPE_INTEGER, 0, 0, 1, 23753},
    {"SCSI_BUS", SQL_TYPE_INTEGER, 0, 0, 1, 23754},  {"SCSI_TARGET", SQL_TYPE_INTEGER, 0, 0, 1, 23755},
};

int naSAN_Open(void*, void*, void** cursor) {
  if (cursor == nullptr) return SQL_TABLE_FAILURE;
  auto* h = static_cast<SanHandle*>(PK_ALLOC(sizeof(SanHandle)));
  *cursor = h;
  if (h == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "SANHandle", static_cast<int>(sizeof(SanHandle)));
    return SQL_TABLE_FAILURE;
  }
  h->current = h->list = nullptr;
  return 0;
}

int naSAN_Reset(void* cursor, void*, SqlValue**, int, int) {
  auto* h = static_cast<SanHandle*>(cursor);
  if (h == nullptr) {
    OUT_DIAG("Invalid table handle for naSAN_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  naReleaseSanDesc(&h->list);
  h->current = nullptr;
  if (GetSANList(&h->list) != 0) return SQL_TABLE_FAILURE;
  h->current = h->list;
  return 0;
}

int naSAN_Fetch(void* cursor, void*, SqlValue** v) {
  auto* h = static_cast<SanHandle*>(cursor);
  if (h == nullptr) {
    OUT_DIAG("Invalid table handle for naSAN_Fetch.~");
    return SQL_TABLE_FAILURE;
  }
  naSanInfo* d = h->current;
  if (d == nullptr) return SQL_NO_MORE_ROWS;
  char type[OUT_MAX_MESSAGE + 1];
  SetText(v[0], NaSanTypeText(d->deviceType, type, sizeof type));
  SetText(v[1], d->vendor);
  SetText(v[2], d->product);
  SetText(v[3], d->serial);
  SetText(v[4], d->deviceName);
  if (v[5] != nullptr) v[5]->vector->SetEnum(v[5], d->isDataMover != 0 ? 1 : 0);
  SetText(v[6], d->nodeWwn);
  SetText(v[7], d->portWwn);
  SetInt(v[8], d->lun);
  SetInt(v[9], d->scsiPort);
  SetInt(v[10], d->scsiBus);
  SetInt(v[11], d->scsiTarget);
  h->current = d->next;
  return 0;
}

void naSAN_Close(void* cursor, void*) {
  auto* h = static_cast<SanHandle*>(cursor);
  if (h == nullptr) return;
  naReleaseSanDesc(&h->list);
  PK_FREE(h);
}
