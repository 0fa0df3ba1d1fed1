// The SQL table MEDIA: the storage-pool volumes that QUERY MEDIA would list
// with any state, status and access, read in the query's transaction. See
// library/README.md ("MOVE MEDIA").
#include <cstring>
#include <string>

#include "kernel/date.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "library/mm_int.h"
#include "library/mm_sql.h"
#include "library/mms_media.h"
#include "sql/sql.h"
#include "storage/ss.h"

namespace {

constexpr int kCheckFailed = 189;
constexpr int kOrmLockRefused = 5;

// The "mediaQueryDesc".
struct MediaQueryDesc {
  MmsMediaDesc* desc;
  VolumeQuery query;
  int32_t open;
};

void SetText(SqlValue* v, const char* text) {
  if (v == nullptr) return;
  if (text == nullptr || text[0] == '\0') v->vector->SetNull(v);
  else v->vector->FromChar(v, text, static_cast<int>(std::strlen(text)));
}

void SetDate(SqlValue* v, PackedDate d) {
  if (v == nullptr) return;
  if (d.year == 0 || d.mon == 0 || d.day == 0) v->vector->SetNull(v);
  else sqlRowSetTimestamp(v, &d);
}

const char* StatusText(int status) {
  static const char* kTexts[] = {"EMPTY", "FILLING", "FULL", "PENDING"};
  return status >= 0 && status <= 3 ? kTexts[status] : nullptr;
}

const char* AccessText(int access) {
  static const char* kTexts[] = {"READWRITE", "READONLY", "UNAVAILABLE", "OFFSITE", "DESTROYED"};
  return access >= 0 && access <= 4 ? kTexts[access] : nullptr;
}

int OpenQuery(MediaQueryDesc* h, tmTxnDesc* t) {
  if (MmsOrmOpenQueryVolume(t, &h->query, nullptr, nullptr) != 0) {
    OUT_DIAG("Error opening mms query for MEDIA table.~");
    return SQL_TABLE_FAILURE;
  }
  h->open = 1;
  return 0;
}

void CloseQuery(MediaQueryDesc* h) {
  if (h->open != 0) ssCloseQueryVolume(&h->query);
  h->open = 0;
}

}  // namespace

int mmsMEDIA_Open(void*, void* context, void** cursor) {
  *cursor = nullptr;
  auto* h = static_cast<MediaQueryDesc*>(PK_ALLOC(sizeof(MediaQueryDesc)));
  if (h == nullptr) {
    outMsgf(132, __FILE__, __LINE__, "mediaQueryDesc", static_cast<int>(sizeof(MediaQueryDesc)));
    return SQL_TABLE_FAILURE;
  }
  std::memset(h, 0, sizeof *h);
  if (OpenQuery(h, static_cast<tmTxnDesc*>(context)) != 0) {
    PK_FREE(h);
    return SQL_TABLE_FAILURE;
  }
  h->desc = MmsInitMoveDescriptor();
  if (h->desc == nullptr) {
    CloseQuery(h);
    PK_FREE(h);
    return SQL_TABLE_FAILURE;
  }
  h->desc->libAttribs = pvrInitDevLibDescriptor();
  if (h->desc->libAttribs == nullptr) {
    CloseQuery(h);
    MmsFreeMoveDescriptor(h->desc);
    PK_FREE(h);
    return SQL_TABLE_FAILURE;
  }
  *cursor = h;
  return 0;
}

int mmsMEDIA_Reset(void* cursor, void* context, SqlValue**, int, int) {
  auto* h = static_cast<MediaQueryDesc*>(cursor);
  if (h == nullptr) {
    OUT_DIAG("Invalid table handle for mmsMEDIA_Reset.~");
    return SQL_TABLE_FAILURE;
  }
  CloseQuery(h);
  return OpenQuery(h, static_cast<tmTxnDesc*>(context));
}

int mmsMEDIA_Fetch(void* cursor, void* context, SqlValue** v) {
  auto* h = static_cast<MediaQueryDesc*>(cursor);
  if (h == nullptr || h->open == 0) return SQL_TABLE_FAILURE;
  auto* t = static_cast<tmTxnDesc*>(context);
  MmsMediaDesc* d = h->desc;
  const MmsMediaStatus any{1, 0, 0, 0};
  VolumeQuery& q = h->query;
  while (ssGetNextVolume(&q) == 0) {
    std::memset(d->libAttribs, 0, sizeof(PvrDevLibDesc));
    d->inLibraryKnown = 0;
    int skip = 1, state = 0;
    const int rc = MmsChkEligibleVolume(t, &q, &any, "", MMS_MEDIA_ALL, -1, 0, d, "QUERY MEDIA", &skip, &state);
    if (rc == MMS_RC_NO_LIBRARY || rc == MMS_RC_NOT_SUPPORTED) continue;
    if (rc == kCheckFailed) {
      OUT_DIAG("Query whether the volume %s is in the library %s failed.~", q.volName, d->libAttribs->libName);
      continue;
    }
    if (rc == MMS_RC_NO_UNIVERSE) {
      OUT_DIAG("Lock Conflict in the MEDIA iterator.~");
      return SQL_TABLE_FAILURE;
    }
    if (rc == MMS_RC_NO_MEMORY) {
      OUT_DIAG("Insufficient memory for MEDIA iterator.~");
      return SQL_TABLE_FAILURE;
    }
    if (rc != 0) {
      OUT_DIAG("Internal server error detected.~");
      return SQL_TABLE_FAILURE;
    }
    if (skip != 0) continue;
    PackedDate upd{}, lrd{};
    MmsSetMediaDates(q, &upd, &lrd);
    SetText(v[0], q.volName);
    SetText(v[1], state == MMS_MEDIA_INLIB ? "MOUNTABLEINLIB" : "MOUNTABLENOTINLIB");
    SetDate(v[2], upd);
    SetText(v[3], q.location);
    SetText(v[4], q.poolName);
    SetText(v[5], d->libAttribs->libName);
    SetText(v[6], StatusText(q.status));
    SetText(v[7], AccessText(q.access));
    SetDate(v[8], lrd);
    return 0;
  }
  return SQL_NO_MORE_ROWS;
}

void mmsMEDIA_Close(void* cursor, void*) {
  auto* h = static_cast<MediaQueryDesc*>(cursor);
  if (h == nullptr) return;
  CloseQuery(h);
  MmsFreeMoveDescriptor(h->desc);
  PK_FREE(h);
}
