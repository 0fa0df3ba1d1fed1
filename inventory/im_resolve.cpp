// Printable names of objects: an object id resolved into its node, file
// space, names and copy type for messages and reports, the version it is
// among the versions of its name, the display name built from a high- and a
// low-level name, and the header size kept with an object's id row.
#include <cstdio>
#include <cstring>

#include "identity/ident.h"
#include "inventory/im_backup.h"
#include "inventory/im_int.h"
#include "kernel/out.h"
#include "kernel/ps.h"
#include "kernel/tm.h"

using namespace im;

namespace {

constexpr int kBackupCols = 19;

// Appends at most what fits into `out` (`size` bytes, kept terminated).
void Append(char* out, size_t size, const char* text, size_t length) {
  size_t used = std::strlen(out);
  if (used + 1 >= size) return;
  size_t n = length < size - 1 - used ? length : size - 1 - used;
  std::memcpy(out + used, text, n);
  out[used + n] = '\0';
}

// A text column's bytes and length (none for a null column).
const char* Bytes(const ColumnVector& c, int* length) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) {
    *length = 0;
    return nullptr;
  }
  *length = static_cast<int>(c.value);
  return static_cast<const char*>(c.pointer);
}

int CopyTypeMessage(int copyType) {
  switch (copyType) {
    case 1: return 23448;
    case 2: return 23450;
    case 4: return 23456;
    default: return 23400;
  }
}

// The work of imResolveObject and imResolveObjectAll; `ids` receives the
// object's id row.
int ResolveObject(tmTxnDesc* txn, uint64_t objId, int* copyType, char* nodeName, char* fsName, char* objName,
                  char* copyTypeText, int withNames, int32_t* fsIdOut, IdsRow* ids) {
  imTxnDesc* d = nullptr;
  int rc = FetchObjIds(txn, objId, ids, &d);
  if (rc != 0) return rc;
  int type = tbIntColumn(ids->col[1], 0);
  int32_t nodeId = tbIntColumn(ids->col[2], 0);
  int32_t fsId = tbIntColumn(ids->col[3], 0);
  if (copyType != nullptr) *copyType = type;
  if (fsIdOut != nullptr) *fsIdOut = fsId;
  char fs[IM_FS_NAME_MAX + 1];
  if (imGetFsName(txn, nodeId, fsId, fs) != 0) std::snprintf(fs, sizeof fs, "FsName (%d)", fsId);
  if (withNames) {
    if (nodeName != nullptr && (admNodeNameForId(txn, nodeId, nodeName) != 0 || nodeName[0] == '\0'))
      std::snprintf(nodeName, 65, "(%d)", nodeId);
    if (fsName != nullptr) std::memcpy(fsName, fs, std::strlen(fs) + 1);
    if (copyTypeText != nullptr) outFmtMsgf(copyTypeText, CopyTypeMessage(type));
  }
  if (objName == nullptr) return 0;
  objName[0] = '\0';
  int hlLength = 0, llLength = 0;
  const char* hl = Bytes(ids->col[5], &hlLength);
  const char* ll = Bytes(ids->col[6], &llLength);
  if (type == 4) {
    if (llLength > 0) Append(objName, IM_OBJ_NAME_SIZE, ll, static_cast<size_t>(llLength));
  } else if (type == 1 || type == 2) {
    // A Unicode file space's high-level name ends with its own tag, which
    // is left out before the blank.
    if (psHasUnicodeTag(fs, static_cast<int>(std::strlen(fs))) && hlLength >= UNICODE_TAG_LENGTH &&
        llLength > 0)
      hlLength -= UNICODE_TAG_LENGTH;
    if (hlLength > 0) Append(objName, IM_OBJ_NAME_SIZE, hl, static_cast<size_t>(hlLength));
    if (hlLength > 0 && llLength > 0) Append(objName, IM_OBJ_NAME_SIZE, " ", 1);
    if (llLength > 0) Append(objName, IM_OBJ_NAME_SIZE, ll, static_cast<size_t>(llLength));
  }
  if (objName[0] == '\0') std::memcpy(objName, "?", 2);
  return 0;
}

// Sets the key prefix of the versions of the object's name in `key` (node,
// file space, [state,] object type, names, copy group) from its id row and
// bounds the scan to it: 0 or 19 after message 105.
int BoundVersions(TableHandle* h, const char* table, const IdsRow& ids, int state, ColumnVector* key) {
  int n = 0;
  key[n++] = ids.col[2];
  key[n++] = ids.col[3];
  if (state != 0) Int8(key[n++], static_cast<uint8_t>(state));
  Int8(key[n++], static_cast<uint8_t>(tbIntColumn(ids.col[4], 0)));
  key[n++] = ids.col[5];
  key[n++] = ids.col[6];
  key[n++] = ids.col[7];
  if (tbSearchBounds(h, key, n, 0, key, n, 0) != 0) {
    outMsgf(105, __FILE__, __LINE__, table);
    return IM_INTERNAL;
  }
  return 0;
}

// Counts the versions of the object's name from the highest object id
// down and finds this object among them; for a backup version the active
// version comes first and the text of its state is kept in `stateText`.
int VersionPosition(tmTxnDesc* txn, uint64_t objId, const IdsRow& ids, int copyType, int* version, int* versions,
                    char* stateText) {
  *version = 0;
  *versions = 0;
  stateText[0] = '\0';
  bool backup = copyType == 1;
  const char* table = backup ? kBackupObjects : kArchiveObjects;
  int objIdColumn = backup ? 7 : 6;
  TableHandle* h = nullptr;
  int rc = tbOpen(txn, table, &h);
  if (rc != 0) {
    outMsgf(101, __FILE__, __LINE__, rc, table);
    return IM_INTERNAL;
  }
  const int states[2] = {backup ? 1 : 0, 2};
  for (int i = 0; i < (backup ? 2 : 1); ++i) {
    int state = states[i];
    ColumnVector key[kBackupCols]{};
    if (BoundVersions(h, table, ids, state, key) != 0) return IM_INTERNAL;
    ColumnVector row[kBackupCols];
    unsigned char buffer[TB_ROW_BUFFER_SIZE];
    while ((rc = tbFetchPrev(h, row, buffer, sizeof buffer)) == 0) {
      ++*versions;
      if (GetInt64(row[objIdColumn]) == objId) {
        *version = *versions;
        if (backup) outFmtMsgf(stateText, state == 1 ? 23436 : 23638);
      }
    }
    if (rc != TB_NOT_FOUND) {
      outMsgf(106, __FILE__, __LINE__, rc, table);
      return IM_INTERNAL;
    }
  }
  return *version == 0 ? IM_NOT_FOUND : 0;
}

}  // namespace

int imBuildObjName(int hlLength, int llLength, const char* hlName, const char* llName, char* output) {
  char hl[IM_FS_NAME_MAX + 1] = {};
  char ll[IM_LL_NAME_MAX + 1] = {};
  int hlOut = 0, llOut = 0;
  if (hlName != nullptr && hlLength > 0) {
    if (hlLength > IM_FS_NAME_MAX) hlLength = IM_FS_NAME_MAX;
    outUTF8toLocal(hlName, hlLength, hl, sizeof hl, &hlOut);
    hlOut = static_cast<int>(std::strlen(hl));
  }
  if (llName != nullptr && llLength > 0) {
    if (llLength > IM_LL_NAME_MAX) llLength = IM_LL_NAME_MAX;
    outUTF8toLocal(llName, llLength, ll, sizeof ll, &llOut);
    llOut = static_cast<int>(std::strlen(ll));
  }
  output[0] = '\0';
  if (hlOut == 0 && llOut == 0) {
    std::memcpy(output, "?", 2);
    return 0;
  }
  Append(output, IM_OBJ_NAME_SIZE, hl, static_cast<size_t>(hlOut));
  if (hlOut > 0 && llOut > 0) Append(output, IM_OBJ_NAME_SIZE, " ", 1);
  Append(output, IM_OBJ_NAME_SIZE, ll, static_cast<size_t>(llOut));
  return 0;
}

int imResolveObject(tmTxnDesc* txn, uint64_t objId, int* copyType, char* nodeName, char* fsName, char* objName,
                    char* copyTypeText, int withNames, int32_t* fsId) {
  IdsRow ids;
  return ResolveObject(txn, objId, copyType, nodeName, fsName, objName, copyTypeText, withNames, fsId, &ids);
}

int imResolveObjectAll(tmTxnDesc* txn, uint64_t objId, int versionsWanted, ImResolvedObject* result) {
  result->versionsWanted = versionsWanted;
  IdsRow ids;
  int rc = ResolveObject(txn, objId, &result->copyType, result->nodeName, result->fsName, result->objName,
                         result->copyTypeText, 1, &result->fsId, &ids);
  if (rc != 0) return rc;
  std::memcpy(result->fullName, result->objName, std::strlen(result->objName) + 1);
  result->versionText[0] = '\0';
  result->version = 0;
  result->versions = 0;
  if (!versionsWanted) return 0;
  switch (result->copyType) {
    case 1:
    case 2: {
      char state[OUT_MAX_MESSAGE + 1];
      rc = VersionPosition(txn, objId, ids, result->copyType, &result->version, &result->versions, state);
      if (rc != 0) return rc;
      if (state[0] != '\0') {
        std::snprintf(result->versionText, sizeof result->versionText, " (%s)", state);
        Append(result->fullName, sizeof result->fullName, result->versionText, std::strlen(result->versionText));
      }
      return 0;
    }
    case 4:
      result->version = 1;
      result->versions = 1;
      return 0;
    default:
      return IM_INTERNAL;
  }
}

int imUpdateHeaderSize(tmTxnDesc* txn, TableHandle** handle, uint64_t objId, int16_t hdrSize) {
  if (*handle == nullptr) {
    int rc = tbOpen(txn, kObjectIds, handle);
    if (rc != 0) {
      *handle = nullptr;
      OUT_DIAG("Error %d updating table %s.\n", rc, kObjectIds);
      return IM_INTERNAL;
    }
  }
  ColumnVector row[kObjIdsCols]{};
  Int64(row[0], objId);
  Int16(row[9], hdrSize);
  int rc = tbUpdate(*handle, row, 9);
  switch (rc) {
    case 0: return 0;
    case TB_NOT_FOUND: return IM_NOT_FOUND;
    case TB_DB_FULL: return IM_DB_FULL;
    case TB_LOG_FULL: return IM_LOG_FULL;
    default: OUT_DIAG("Error %d updating table %s.\n", rc, kObjectIds); return IM_INTERNAL;
  }
}
