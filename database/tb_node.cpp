// B-tree nodes: the node page in the word and the byte format, the
// operations on one node (format, insert, delete, compaction, search), the
// latch-coupled descent from a table's root and the parent lookup of the
// pre-fetcher. Every position and length read from a node is checked against
// the data area before it is used: a damaged node is reported and stops the
// server without a byte read or written outside the frame.
#include <cstdio>
#include <cstring>

#include "database/buf.h"
#include "database/db_int.h"
#include "database/tbcol.h"
#include "database/tbtree.h"
#include "kernel/out.h"
#include "kernel/tr.h"

namespace {

inline unsigned char* B(void* n) { return static_cast<unsigned char*>(n); }
inline const unsigned char* B(const void* n) { return static_cast<const unsigned char*>(n); }
inline int G16(const void* n, int off) { return static_cast<int16_t>(DbGet16(B(n) + off)); }
inline void S16(void* n, int off, int v) { DbPut16(B(n) + off, static_cast<uint16_t>(v)); }
inline int32_t G32(const void* n, int off) { return static_cast<int32_t>(DbGet32(B(n) + off)); }
inline void S32(void* n, int off, int32_t v) { DbPut32(B(n) + off, static_cast<uint32_t>(v)); }

inline bool IsWord(const void* n) { return (B(n)[TB_NODE_OFF_NODEATTR] & TB_NODEATTR_WORD) != 0; }
inline int Unit(const void* n) { return IsWord(n) ? 4 : 1; }
inline int MaxCap(const void* n) { return IsWord(n) ? TB_NODE_MAX_WORDS : TB_NODE_MAX_BYTES; }
// Size of a byte string in the node's units.
inline int Units(const void* n, int length) { return IsWord(n) ? TbLenW(length) : length; }
// Page offset of data-area position `pos` (in units).
inline int At(const void* n, int pos) { return TB_NODE_DATA_OFFSET + pos * Unit(n); }
// Page offset of directory word w (the directory counts words in both formats).
inline int DirAt(int w) { return TB_NODE_DATA_OFFSET + 4 * w; }
inline int PartUnits(const void* n) { return Units(n, G16(n, TB_NODE_OFF_PARTKEYLEN)); }
// The position of the top record header.
inline int TopHeader(const void* n) { return IsWord(n) ? MaxCap(n) - 1 - PartUnits(n) : MaxCap(n) - 4 - PartUnits(n); }
// Size of a record in units (header included).
inline int RecUnits(const void* n, int keyLen, int dataLen) {
  return IsWord(n) ? TbLenW(keyLen) + TbLenW(dataLen) + 1 : keyLen + dataLen + 4;
}
inline int DirUnit(const void* n) { return IsWord(n) ? 1 : 4; }

void Fail(const void* node, bool ok, const char* check) {
  if (!ok) TbNodeDamaged(node, check, "TBUTIL045");
}

// The header fields that bound everything else.
void CheckHeader(const void* n) {
  int numRecs = G16(n, TB_NODE_OFF_NUMRECS);
  int dirOff = G16(n, TB_NODE_OFF_DIROFF);
  int pk = G16(n, TB_NODE_OFF_PARTKEYLEN);
  int cap = MaxCap(n);
  Fail(n, numRecs >= 0 && dirOff >= 0 && pk >= 0 && pk <= TB_NODE_MAX_BYTES / 2, "node counts in range");
  Fail(n, (dirOff + numRecs) * DirUnit(n) <= cap, "key directory inside the data area");
  int next = G16(n, TB_NODE_OFF_NEXTSLOT);
  Fail(n, next >= -1 && next < cap, "nextSlot inside the data area");
}

// Record `i`: header position, key and data lengths, all checked.
struct RecPos {
  int hdr;      // position of the header
  int keyLen;
  int dataLen;
  int keyAt;    // page offset of the key
  int dataAt;   // page offset of the data
};

// The header fields of a node that every record's checks use, read and
// checked once (CheckHeader) for the records of one search or one step.
struct NodeFrame {
  int numRecs;
  int dirOff;
  int dirEnd;  // first unit above the key directory
  int top;     // the position of the top record header
  bool word;
};

NodeFrame Frame(const void* n) {
  CheckHeader(n);
  NodeFrame f;
  f.numRecs = G16(n, TB_NODE_OFF_NUMRECS);
  f.dirOff = G16(n, TB_NODE_OFF_DIROFF);
  f.word = IsWord(n);
  f.dirEnd = (f.dirOff + f.numRecs) * (f.word ? 1 : 4);
  f.top = TopHeader(n);
  return f;
}

// Record `i` of a node whose header `f` holds: every position and length
// checked as Locate checks them.
inline RecPos LocateIn(const void* n, const NodeFrame& f, int i) {
  Fail(n, i >= 0 && i < f.numRecs, "index >= 0 && index < nodeP->info.numRecs");
  RecPos r{};
  int w = DirAt(f.dirOff + i);
  r.hdr = static_cast<int16_t>(DbGet16(B(n) + w));
  r.keyLen = static_cast<int16_t>(DbGet16(B(n) + w + 2));
  Fail(n, r.hdr >= f.dirEnd && r.hdr <= f.top, "record header inside the data area");
  int unit = f.word ? 4 : 1;
  int h = TB_NODE_DATA_OFFSET + r.hdr * unit;
  r.dataLen = static_cast<int16_t>(DbGet16(B(n) + h));
  int dirIndex = static_cast<int16_t>(DbGet16(B(n) + h + 2));
  Fail(n, r.keyLen >= 0 && r.dataLen >= 0 && r.keyLen <= TB_NODE_MAX_BYTES && r.dataLen <= TB_NODE_MAX_BYTES,
       "record lengths in range");
  Fail(n, dirIndex == f.dirOff + i, "recP->dirIndex == dirOff + index");
  int dataUnits = f.word ? TbLenW(r.dataLen) : r.dataLen;
  int keyPos = r.hdr - dataUnits - (f.word ? TbLenW(r.keyLen) : r.keyLen);
  Fail(n, keyPos >= f.dirEnd, "record inside the data area");
  r.keyAt = TB_NODE_DATA_OFFSET + keyPos * unit;
  r.dataAt = TB_NODE_DATA_OFFSET + (r.hdr - dataUnits) * unit;
  return r;
}

RecPos Locate(const void* n, int i) { return LocateIn(n, Frame(n), i); }

void CompactKeyDir(void* n) {
  int d = G16(n, TB_NODE_OFF_DIROFF);
  if (d == 0) return;
  int numRecs = G16(n, TB_NODE_OFF_NUMRECS);
  for (int i = 0; i < numRecs; ++i) {
    int from = DirAt(d + i);
    int hdr = static_cast<int16_t>(DbGet16(B(n) + from));
    Fail(n, hdr >= 0 && hdr <= TopHeader(n), "record header inside the data area");
    std::memmove(B(n) + DirAt(i), B(n) + from, 4);
    int h = At(n, hdr);
    S16(n, h + 2, G16(n, h + 2) - d);
  }
  S16(n, TB_NODE_OFF_DIROFF, 0);
}

// CompactNode (word format) and CompactOldNode (byte format): holes are
// squeezed out, records slide up, nextSlot rises by the holes' size.
void CompactRecords(void* n) {
  PK_ASSERT(G16(n, TB_NODE_OFF_DIROFF) == 0, "TBUTIL293");
  int numRecs = G16(n, TB_NODE_OFF_NUMRECS);
  int next = G16(n, TB_NODE_OFF_NEXTSLOT);
  int pos = TopHeader(n);
  int shift = 0;
  int unit = Unit(n);
  while (pos > next) {
    int h = At(n, pos);
    int dataLen = static_cast<int16_t>(DbGet16(B(n) + h));
    int dirIndex = static_cast<int16_t>(DbGet16(B(n) + h + 2));
    int size;
    if (dirIndex < 0) {
      size = -dirIndex;
      Fail(n, size > 0 && pos - size + (IsWord(n) ? 1 : 4) > next, "hole inside the data area");
      shift += size;
    } else {
      Fail(n, dirIndex < numRecs && dataLen >= 0, "record of the directory");
      int keyLen = static_cast<int16_t>(DbGet16(B(n) + DirAt(dirIndex) + 2));
      Fail(n, keyLen >= 0, "record lengths in range");
      size = RecUnits(n, keyLen, dataLen);
      // The lowest unit of the record lies at pos - size + 1 (word) or
      // pos - size + 4 (byte).
      int low = IsWord(n) ? pos - size + 1 : pos - size + 4;
      Fail(n, low > next, "record inside the data area");
      if (shift > 0) {
        std::memmove(B(n) + At(n, low + shift), B(n) + At(n, low), static_cast<size_t>(size * unit));
        int w = DirAt(dirIndex);
        S16(n, w, G16(n, w) + shift);
      }
    }
    pos -= size;
  }
  S16(n, TB_NODE_OFF_NEXTSLOT, next + shift);
}

int CmpSearch(const unsigned char* key, const void* n, const NodeFrame& f, int i, int cols, const int* sortOrder) {
  return TbCmpKeyCols(key, B(n) + LocateIn(n, f, i).keyAt, cols, sortOrder);
}

// A hint to the cache: the header of record `i` and the line below it, where
// a short record's key begins, are fetched while the current comparison
// runs. A header outside the data area is not touched (the comparison that
// reaches it reports it); nothing is read for the search's result.
inline void PrefetchRecord(const void* n, const NodeFrame& f, int i) {
  if (i < 0 || i >= f.numRecs) return;
  int hdr = static_cast<int16_t>(DbGet16(B(n) + DirAt(f.dirOff + i)));
  if (hdr < f.dirEnd || hdr > f.top) return;
  const unsigned char* h = B(n) + TB_NODE_DATA_OFFSET + hdr * (f.word ? 4 : 1);
  __builtin_prefetch(h);
  if (h - 64 >= B(n) + TB_NODE_DATA_OFFSET) __builtin_prefetch(h - 64);
}

}  // namespace

// ---------------------------------------------------------------------------
// Fields
// ---------------------------------------------------------------------------

int32_t TbNodeLeftSib(const void* n) { return G32(n, TB_NODE_OFF_LEFTSIB); }
int32_t TbNodeRightSib(const void* n) { return G32(n, TB_NODE_OFF_RIGHTSIB); }
void TbNodeSetLeftSib(void* n, int32_t p) { S32(n, TB_NODE_OFF_LEFTSIB, p); }
void TbNodeSetRightSib(void* n, int32_t p) { S32(n, TB_NODE_OFF_RIGHTSIB, p); }
int TbNodeNumRecs(const void* n) { return G16(n, TB_NODE_OFF_NUMRECS); }
int TbNodeFree(const void* n) { return G16(n, TB_NODE_OFF_FREE); }
int TbNodeNextSlot(const void* n) { return G16(n, TB_NODE_OFF_NEXTSLOT); }
int TbNodePartKeyLen(const void* n) { return G16(n, TB_NODE_OFF_PARTKEYLEN); }
int TbNodeLevel(const void* n) { return B(n)[TB_NODE_OFF_LEVEL]; }
void TbNodeSetLevel(void* n, int level) { B(n)[TB_NODE_OFF_LEVEL] = static_cast<unsigned char>(level); }
int TbNodeNumCols(const void* n) { return B(n)[TB_NODE_OFF_NUMCOLS]; }
int TbNodeKeyCols(const void* n) { return B(n)[TB_NODE_OFF_KEYCOLS]; }
int TbNodePartCols(const void* n) { return B(n)[TB_NODE_OFF_PARTCOLS]; }
void TbNodeSetCols(void* n, int numCols, int keyCols, int partCols) {
  B(n)[TB_NODE_OFF_NUMCOLS] = static_cast<unsigned char>(numCols);
  B(n)[TB_NODE_OFF_KEYCOLS] = static_cast<unsigned char>(keyCols);
  B(n)[TB_NODE_OFF_PARTCOLS] = static_cast<unsigned char>(partCols);
}
void TbNodeSetNumCols(void* n, int numCols) { B(n)[TB_NODE_OFF_NUMCOLS] = static_cast<unsigned char>(numCols); }
int TbNodeDirOff(const void* n) { return G16(n, TB_NODE_OFF_DIROFF); }
int TbNodeAttr(const void* n) { return B(n)[TB_NODE_OFF_NODEATTR]; }
int TbNodeIsWord(const void* n) { return IsWord(n) ? 1 : 0; }
int TbNodeIsLeaf(const void* n) {
  int t = DbPageGetPageType(n);
  return t == DB_TBLEAF_PAGE || (t == DB_TBROOT_PAGE && TbNodeLevel(n) == 0) ? 1 : 0;
}

int TbNodeMaxCapacity(const void* n) { return MaxCap(n); }
int TbNodeCapacity(const void* n) { return MaxCap(n) - PartUnits(n); }
int TbNodeOccupancy(const void* n) { return MaxCap(n) - TbNodeFree(n) - PartUnits(n); }
int TbNodeLowOccupancy(const void* n) { return static_cast<int>(static_cast<unsigned>(TbNodeCapacity(n)) / 3u); }

const unsigned char* TbNodeKey(const void* n, int i, int* keyLen) {
  RecPos r = Locate(n, i);
  *keyLen = r.keyLen;
  return B(n) + r.keyAt;
}

const unsigned char* TbNodeData(const void* n, int i, int* dataLen) {
  RecPos r = Locate(n, i);
  *dataLen = r.dataLen;
  return B(n) + r.dataAt;
}

const unsigned char* TbNodeRecord(const void* n, int i, int* keyLen, const unsigned char** data, int* dataLen) {
  RecPos r = Locate(n, i);
  *keyLen = r.keyLen;
  *data = B(n) + r.dataAt;
  *dataLen = r.dataLen;
  return B(n) + r.keyAt;
}

int TbNodeRecordRun(const void* n, int first, int step, int max, TbRecordRef* out) {
  NodeFrame f = Frame(n);
  int given = 0;
  for (int i = first; given < max && i >= 0 && i < f.numRecs; i += step) {
    RecPos r = LocateIn(n, f, i);
    out[given++] = TbRecordRef{B(n) + r.keyAt, B(n) + r.dataAt, r.keyLen, r.dataLen};
  }
  return given;
}

const unsigned char* TbNodePartKey(const void* n, int* length) {
  int pk = G16(n, TB_NODE_OFF_PARTKEYLEN);
  Fail(n, pk >= 0 && pk <= TB_NODE_MAX_BYTES / 2, "partKeyLen in range");
  *length = pk;
  return B(n) + At(n, MaxCap(n) - PartUnits(n));
}

void TbNodeSetPartKey(void* n, const unsigned char* key, int length) {
  S16(n, TB_NODE_OFF_PARTKEYLEN, length);
  if (length > 0) std::memcpy(B(n) + At(n, MaxCap(n) - PartUnits(n)), key, static_cast<size_t>(length));
  int capacity = TbNodeCapacity(n);
  S16(n, TB_NODE_OFF_FREE, capacity);
  S16(n, TB_NODE_OFF_NEXTSLOT, capacity - 1);
}

int32_t TbNodeChild(const void* n, int i) {
  int dl = 0;
  const unsigned char* d = TbNodeData(n, i, &dl);
  Fail(n, dl == 4, "child page entry of 4 bytes");
  return static_cast<int32_t>(DbGet32(d));
}

// ---------------------------------------------------------------------------
// Node operations
// ---------------------------------------------------------------------------

void TbInitNode(void* page, int pageType, const char* tableName, int level, int wordFlag, int tempFlag) {
  unsigned char* p = B(page);
  DbPageSetObjType(p, DB_OBJ_TABLE);
  DbPageSetPageType(p, pageType);
  DbPageSetObjName(p, tableName);
  S32(p, TB_NODE_OFF_LEFTSIB, LVM_NULL_PAGE_ADDR);
  S32(p, TB_NODE_OFF_RIGHTSIB, LVM_NULL_PAGE_ADDR);
  S32(p, TB_NODE_OFF_CONTINUATION, LVM_NULL_PAGE_ADDR);
  S16(p, TB_NODE_OFF_NUMRECS, 0);
  S16(p, TB_NODE_OFF_PARTKEYLEN, 0);
  p[TB_NODE_OFF_LEVEL] = static_cast<unsigned char>(level);
  p[TB_NODE_OFF_NUMCOLS] = 0;
  p[TB_NODE_OFF_KEYCOLS] = 0;
  p[TB_NODE_OFF_PARTCOLS] = 0;
  S16(p, TB_NODE_OFF_DIROFF, 0);
  p[TB_NODE_OFF_NODEATTR] =
      static_cast<unsigned char>((wordFlag == 1 ? TB_NODEATTR_WORD : 0) | (tempFlag ? TB_NODEATTR_TEMP : 0));
  p[67] = 0;
  int cap = wordFlag == 1 ? TB_NODE_MAX_WORDS : TB_NODE_MAX_BYTES;
  S16(p, TB_NODE_OFF_FREE, cap);
  S16(p, TB_NODE_OFF_NEXTSLOT, cap - 1);
  std::memset(p + TB_NODE_DATA_OFFSET, 0, TB_NODE_MAX_BYTES);
}

int TbInsertInNode(void* n, int index, const unsigned char* key, int keyLen, const unsigned char* data,
                   int dataLen) {
  CheckHeader(n);
  if (G16(n, TB_NODE_OFF_DIROFF) > 0) CompactKeyDir(n);
  int numRecs = G16(n, TB_NODE_OFF_NUMRECS);
  int size = RecUnits(n, keyLen, dataLen);
  int freeUnits = G16(n, TB_NODE_OFF_FREE);
  if (IsWord(n)) {
    if (size + 1 > freeUnits)
      pkLogicAbort("recLen + TbLenW( (int)sizeof( tbKeyDir ) ) <= nodeP->info.free", __FILE__, __LINE__,
                   "TBINS068");
    if (G16(n, TB_NODE_OFF_NEXTSLOT) - numRecs < size) CompactRecords(n);
  } else {
    if (size + 4 > freeUnits)
      pkLogicAbort("recLen + (int)sizeof( tbKeyDir ) <= nodeP->info.free", __FILE__, __LINE__, "TBINS069");
    if (G16(n, TB_NODE_OFF_NEXTSLOT) - (4 * numRecs + 3) < size) CompactRecords(n);
  }
  int next = G16(n, TB_NODE_OFF_NEXTSLOT);
  int contiguous = IsWord(n) ? next - numRecs : next - (4 * numRecs + 3);
  Fail(n, contiguous >= size && index >= 0 && index <= numRecs, "room and index for the record");
  // Entries from the index up move one word up, highest first.
  for (int i = numRecs - 1; i >= index; --i) {
    std::memmove(B(n) + DirAt(i + 1), B(n) + DirAt(i), 4);
    int hdr = G16(n, DirAt(i + 1));
    Fail(n, hdr >= 0 && hdr <= TopHeader(n), "record header inside the data area");
    int h = At(n, hdr);
    S16(n, h + 2, G16(n, h + 2) + 1);
  }
  int recOff = IsWord(n) ? next : next - 3;
  S16(n, DirAt(index), recOff);
  S16(n, DirAt(index) + 2, keyLen);
  int h = At(n, recOff);
  S16(n, h, dataLen);
  S16(n, h + 2, index);
  int keyAt = IsWord(n) ? At(n, recOff - TbLenW(dataLen) - TbLenW(keyLen)) : At(n, recOff - dataLen - keyLen);
  int dataAt = IsWord(n) ? At(n, recOff - TbLenW(dataLen)) : At(n, recOff - dataLen);
  if (keyLen > 0) std::memcpy(B(n) + keyAt, key, static_cast<size_t>(keyLen));
  if (dataLen > 0) std::memcpy(B(n) + dataAt, data, static_cast<size_t>(dataLen));
  S16(n, TB_NODE_OFF_NEXTSLOT, next - size);
  S16(n, TB_NODE_OFF_FREE, freeUnits - DirUnit(n) - size);
  S16(n, TB_NODE_OFF_NUMRECS, numRecs + 1);
  return size;
}

int TbDeleteFromNode(void* n, int index) {
  int numRecs = G16(n, TB_NODE_OFF_NUMRECS);
  if (index < 0 || index >= numRecs)
    pkLogicAbort("index >= 0 && index < nodeP->info.numRecs", __FILE__, __LINE__, "TBUTIL078");
  // The directory moves back first, while every entry's record still
  // carries its own directory index.
  if (index > 0 && G16(n, TB_NODE_OFF_DIROFF) > 0) CompactKeyDir(n);
  RecPos r = Locate(n, index);
  int size = RecUnits(n, r.keyLen, r.dataLen);
  int h = At(n, r.hdr);
  S16(n, h, 0);
  S16(n, h + 2, -size);
  if (index == 0) {
    S16(n, TB_NODE_OFF_DIROFF, numRecs == 1 ? 0 : G16(n, TB_NODE_OFF_DIROFF) + 1);
  } else {
    for (int i = index + 1; i < numRecs; ++i) {
      std::memmove(B(n) + DirAt(i - 1), B(n) + DirAt(i), 4);
      int hh = At(n, G16(n, DirAt(i - 1)));
      S16(n, hh + 2, G16(n, hh + 2) - 1);
    }
  }
  S16(n, TB_NODE_OFF_FREE, G16(n, TB_NODE_OFF_FREE) + size + DirUnit(n));
  S16(n, TB_NODE_OFF_NUMRECS, numRecs - 1);
  return size + DirUnit(n);
}

int TbSearchInNode(const void* n, const unsigned char* key, int, const int* sortOrder, int* index) {
  const NodeFrame frame = Frame(n);
  int numRecs = frame.numRecs;
  int pk = G16(n, TB_NODE_OFF_PARTKEYLEN);
  int cols = TbNodeKeyCols(n);
  if (numRecs == 0 && pk == 0) {
    *index = 0;
    return 0;
  }
  int partCols = TbNodePartCols(n);
  if (TbNodeLevel(n) == 0 && partCols > 0) {
    if (pk <= 0) pkLogicAbort("nodeP->info.partKeyLen > 0", __FILE__, __LINE__, "TBUTIL010");
    int len = 0;
    const unsigned char* part = TbNodePartKey(n, &len);
    int c = TbCmpKeyCols(key, part, partCols, sortOrder);
    if (c < 0) {
      *index = -1;
      return 0;
    }
    if (c > 0) {
      *index = numRecs;
      return 0;
    }
    if (numRecs == 0) {
      *index = 0;
      return 0;
    }
    key += pk;
    cols -= partCols;
    if (sortOrder != nullptr) sortOrder += partCols;
  }
  if (numRecs < 3) {
    for (int i = 0; i < numRecs; ++i) {
      int c = CmpSearch(key, n, frame, i, cols, sortOrder);
      if (c <= 0) {
        *index = i;
        return c == 0 ? 1 : 0;
      }
    }
    *index = numRecs;
    return 0;
  }
  int lo = 0, hi = numRecs - 1;
  while (lo < hi) {
    int mid = (lo + hi) / 2;
    // The two probes that may follow this one: their records come into the
    // cache while this one is compared.
    PrefetchRecord(n, frame, (lo + mid) / 2);
    PrefetchRecord(n, frame, (mid + 1 + hi) / 2);
    int c = CmpSearch(key, n, frame, mid, cols, sortOrder);
    if (c < 0) {
      hi = mid;
    } else if (c == 0) {
      *index = mid;
      return 1;
    } else {
      lo = mid + 1;
    }
  }
  if (hi == numRecs - 1) {
    int c = CmpSearch(key, n, frame, hi, cols, sortOrder);
    if (c < 0) {
      *index = hi;
      return 0;
    }
    if (c == 0) {
      *index = hi;
      return 1;
    }
    *index = numRecs;
    return 0;
  }
  *index = hi;
  return 0;
}

// ---------------------------------------------------------------------------
// The check of a node read from the volume
// ---------------------------------------------------------------------------

const char* TbCheckNodePage(const void* n) {
  int type = DbPageGetPageType(n);
  if (type != DB_TBLEAF_PAGE && type != DB_TBINTERNAL_PAGE && type != DB_TBROOT_PAGE) return nullptr;
  if (DbPageGetObjType(n) != 2) return "object type of a node";
  int level = B(n)[TB_NODE_OFF_LEVEL];
  if (level > 32 || (type == DB_TBLEAF_PAGE && level != 0) || (type == DB_TBINTERNAL_PAGE && level == 0))
    return "node level of its page type";
  if ((B(n)[TB_NODE_OFF_NODEATTR] & ~(TB_NODEATTR_WORD | TB_NODEATTR_TEMP)) != 0) return "node attributes";
  int numCols = B(n)[TB_NODE_OFF_NUMCOLS], keyCols = B(n)[TB_NODE_OFF_KEYCOLS];
  int partCols = B(n)[TB_NODE_OFF_PARTCOLS];
  if (keyCols > numCols || partCols > keyCols) return "column counts";
  if (G32(n, TB_NODE_OFF_CONTINUATION) != -1) return "continuation page";
  if (G32(n, TB_NODE_OFF_LEFTSIB) < -1 || G32(n, TB_NODE_OFF_RIGHTSIB) < -1) return "sibling pages";
  int numRecs = G16(n, TB_NODE_OFF_NUMRECS);
  int dirOff = G16(n, TB_NODE_OFF_DIROFF);
  int pk = G16(n, TB_NODE_OFF_PARTKEYLEN);
  int cap = MaxCap(n);
  int free = G16(n, TB_NODE_OFF_FREE);
  if (numRecs < 0 || dirOff < 0 || pk < 0 || pk > TB_NODE_MAX_BYTES / 2) return "node counts in range";
  if ((dirOff + numRecs) * DirUnit(n) > cap) return "key directory inside the data area";
  int next = G16(n, TB_NODE_OFF_NEXTSLOT);
  if (next < -1 || next >= cap) return "nextSlot inside the data area";
  if (free < 0 || free > cap) return "free space in range";
  int dirEnd = (dirOff + numRecs) * DirUnit(n);
  // The rows of a catalogue leaf are checked too: each key and its data
  // well-formed columns of the record form (there is one form per value),
  // the keys of the table's key width and strictly ascending. Damage to row
  // bytes breaks these far more often than not, and is then reported here
  // instead of reading as a missing row. Temporary leaves keep their own
  // sort order and are never read back from an earlier run.
  bool rows = level == 0 && (B(n)[TB_NODE_OFF_NODEATTR] & TB_NODEATTR_TEMP) == 0;
  int rowKeyCols = partCols > 0 ? keyCols - partCols : keyCols;
  if (rows && partCols > 0 && numRecs > 0) {
    if (pk <= 0) return "partition key of a partitioned leaf";
    const unsigned char* part = B(n) + At(n, cap - Units(n, pk));
    if (TbTestCols(part, pk) != partCols) return "partition key columns";
  }
  const unsigned char* prevKey = nullptr;
  for (int i = 0; i < numRecs; ++i) {
    int w = DirAt(dirOff + i);
    int hdr = static_cast<int16_t>(DbGet16(B(n) + w));
    int keyLen = static_cast<int16_t>(DbGet16(B(n) + w + 2));
    if (hdr < dirEnd || hdr > TopHeader(n)) return "record header inside the data area";
    int h = At(n, hdr);
    int dataLen = static_cast<int16_t>(DbGet16(B(n) + h));
    int dirIndex = static_cast<int16_t>(DbGet16(B(n) + h + 2));
    if (keyLen < 0 || dataLen < 0 || keyLen > TB_NODE_MAX_BYTES || dataLen > TB_NODE_MAX_BYTES)
      return "record lengths in range";
    if (dirIndex != dirOff + i) return "record of the directory";
    int keyPos = IsWord(n) ? hdr - TbLenW(dataLen) - TbLenW(keyLen) : hdr - dataLen - keyLen;
    if (keyPos < dirEnd) return "record inside the data area";
    if (rows) {
      const unsigned char* key = B(n) + At(n, keyPos);
      const unsigned char* data = B(n) + (IsWord(n) ? At(n, hdr - TbLenW(dataLen)) : At(n, hdr - dataLen));
      int columns = TbTestCols(key, keyLen);
      if (columns < 0 || (rowKeyCols > 0 && columns != rowKeyCols)) return "key columns of a row";
      if (TbTestCols(data, dataLen) < 0) return "data columns of a row";
      if (prevKey != nullptr && rowKeyCols > 0 && TbCmpKeyCols(prevKey, key, columns, nullptr) >= 0)
        return "keys of the rows in ascending order";
      prevKey = key;
    }
    if (level > 0) {
      if (dataLen != 4) return "child page entry of 4 bytes";
      int dataAt = IsWord(n) ? At(n, hdr - TbLenW(dataLen)) : At(n, hdr - dataLen);
      if (static_cast<int32_t>(DbGet32(B(n) + dataAt)) < 0) return "child page";
    }
  }
  if (level > 0 && numRecs == 0) return "entries of a non-leaf node";
  return nullptr;
}

namespace {

// A latched frame `n` of `page` kept if it is a node of a table; else
// released (null).
void* KeepNode(uint32_t page, void* n) {
  if (n == nullptr) return nullptr;
  int type = DbPageGetPageType(n);
  if (type == DB_TBLEAF_PAGE || type == DB_TBINTERNAL_PAGE || type == DB_TBROOT_PAGE) return n;
  bufUnlatch(page, 0);
  OUT_DIAG("Database page %u is not a node of a table.~", page);
  return nullptr;
}

// The child of a descent latched as TbLatchNode latches it, and the parent
// `held` released, in one call to the pool (latch coupling: the child is
// latched before the parent goes).
void* LatchChild(uint32_t page, int latchMode, uint32_t held) {
  return KeepNode(page, bufLatchCoupled(page, latchMode, held));
}

}  // namespace

void* TbLatchNode(uint32_t page, int latchMode) { return KeepNode(page, bufLatchChecked(page, latchMode)); }

// ---------------------------------------------------------------------------
// Damage report
// ---------------------------------------------------------------------------

namespace {

void ReportBadIndex(const void* n, uint32_t page, int index, const unsigned char* key, int keyLen) {
  std::printf("TABLE ERROR 045 - Please get the following information to ORVA development:\n");
  std::printf("\nIndex is: %d\n", index);
  std::printf("\nNODE (hex, Ebcdic, Ascii):\n");
  std::fflush(stdout);
  // The node is shown from the frame the caller still holds (a second latch
  // of the page could wait for ever), in the three renderings.
  for (int mode : {2, 0, 1}) {
    outPrintf(nullptr, "Page %u:~", page);
    PrintStr(nullptr, B(n), DB_PAGE_SIZE, mode);
    outPrintf(nullptr, "~");
  }
  std::printf("\nKEY:\n");
  std::fflush(stdout);
  outPrintf(nullptr, "    SEARCH KEY(hex):  ->");
  TbPrintCols(nullptr, key, keyLen, 2);
  outPrintf(nullptr, "<-~");
  outPrintf(nullptr, "    SEARCH KEY(Ebcdic):  ->");
  TbPrintCols(nullptr, key, keyLen, 0);
  outPrintf(nullptr, "<-~");
  outPrintf(nullptr, "    SEARCH KEY(Ascii):  ->");
  TbPrintCols(nullptr, key, keyLen, 1);
  outPrintf(nullptr, "<-~");
}

// Search of a non-leaf node on a descent: the child's page.
uint32_t ChildOnPath(uint32_t page, const void* n, const unsigned char* key, int keyLen, const int* sortOrder,
                     int* outIndex, bool keepNumRecs) {
  int index = 0;
  TbSearchInNode(n, key, keyLen, sortOrder, &index);
  int numRecs = TbNodeNumRecs(n);
  if (index < 0 || index > numRecs || numRecs == 0) {
    ReportBadIndex(n, page, index, key, keyLen);
    bufUnlatch(page, 0);
    pkLogicAbort("index >= 0 && index <= nodeP->info.numRecs", __FILE__, __LINE__, "TBUTIL045");
    return 0;
  }
  int childIndex = index == numRecs ? numRecs - 1 : index;
  if (outIndex != nullptr) *outIndex = keepNumRecs ? index : childIndex;
  return static_cast<uint32_t>(TbNodeChild(n, childIndex));
}

}  // namespace

void TbNodeDamaged(const void* n, const char* check, const char* identifier) {
  std::printf("TABLE ERROR 045 - Please get the following information to ORVA development:\n");
  std::printf("\nDamaged node (%s), page %u:\n", check, DbGet32(B(n) + DB_PAGE_TRAILER_OFFSET));
  std::fflush(stdout);
  outPrintf(nullptr, "NumRecs=%d, Free=%d, NextSlot=%d, DirOff=%d, PartKeyLen=%d, Level=%d, NodeAttr=%.2X~",
            G16(n, TB_NODE_OFF_NUMRECS), G16(n, TB_NODE_OFF_FREE), G16(n, TB_NODE_OFF_NEXTSLOT),
            G16(n, TB_NODE_OFF_DIROFF), G16(n, TB_NODE_OFF_PARTKEYLEN), B(n)[TB_NODE_OFF_LEVEL],
            B(n)[TB_NODE_OFF_NODEATTR]);
  PrintStr(nullptr, B(n), DB_PAGE_SIZE, 2);
  outPrintf(nullptr, "~");
  pkLogicAbort(check, __FILE__, __LINE__, identifier);
}

// ---------------------------------------------------------------------------
// Descent
// ---------------------------------------------------------------------------

namespace {

// The descent; with `bound`, the separator above the leaf kept as
// TbDescendTreeBound describes it (1 when one is too long to keep).
int Descend(uint32_t rootPage, const unsigned char* key, int keyLen, const int* sortOrder, int leafMode,
            uint32_t* page, void** node, unsigned char* bound, int* boundLen) {
  uint32_t cur = rootPage;
  *page = cur;
  *node = nullptr;
  int tooLong = 0;
  if (bound != nullptr) *boundLen = -1;
  void* n = TbLatchNode(cur, BUF_LATCH_SHARED);
  if (n == nullptr) return 0;
  if (TbNodeLevel(n) == 0 && leafMode != 0) {
    bufUnlatch(cur, 0);
    n = TbLatchNode(cur, leafMode);
    if (n == nullptr) return 0;
  }
  while (TbNodeLevel(n) > 0) {
    int index = 0;
    uint32_t child = ChildOnPath(cur, n, key, keyLen, sortOrder, &index, false);
    if (bound != nullptr && !tooLong && index < TbNodeNumRecs(n) - 1) {
      // Keys up to this entry's come this way; a last entry takes every
      // key above the one before it and bounds nothing.
      int kl = 0;
      const unsigned char* k = TbNodeKey(n, index, &kl);
      if (kl > TB_HINT_BOUND_MAX) {
        tooLong = 1;
        *boundLen = -2;
      } else if (*boundLen < 0 || TbCmpKeyCols(k, bound, TbNodeKeyCols(n), sortOrder) < 0) {
        std::memcpy(bound, k, static_cast<size_t>(kl));
        *boundLen = kl;
      }
    }
    int mode = TbNodeLevel(n) < 2 ? leafMode : BUF_LATCH_SHARED;
    void* c = LatchChild(child, mode, cur);
    cur = child;
    *page = cur;
    if (c == nullptr) return tooLong;
    n = c;
  }
  *page = cur;
  *node = n;
  return tooLong;
}

}  // namespace

void TbDescendTree(uint32_t rootPage, const unsigned char* key, int keyLen, const int* sortOrder, int leafMode,
                   uint32_t* page, void** node) {
  Descend(rootPage, key, keyLen, sortOrder, leafMode, page, node, nullptr, nullptr);
}

int TbDescendTreeBound(uint32_t rootPage, const unsigned char* key, int keyLen, const int* sortOrder, int leafMode,
                       uint32_t* page, void** node, unsigned char* bound, int* boundLen) {
  return Descend(rootPage, key, keyLen, sortOrder, leafMode, page, node, bound, boundLen);
}

void TbGetParent(uint32_t rootPage, const unsigned char* key, int keyLen, const int* sortOrder, int latchMode,
                 uint32_t, uint32_t* page, void** node, int* childIndex) {
  *page = 0;
  *node = nullptr;
  *childIndex = 0;
  uint32_t cur = rootPage;
  void* n = TbLatchNode(cur, BUF_LATCH_SHARED);
  if (n == nullptr) return;
  if (TbNodeLevel(n) == 1 && latchMode != 0) {
    bufUnlatch(cur, 0);
    n = TbLatchNode(cur, latchMode);
    if (n == nullptr) return;
    if (TbNodeLevel(n) != 1) {
      bufUnlatch(cur, 0);
      n = TbLatchNode(cur, BUF_LATCH_SHARED);
      if (n == nullptr) return;
    }
  }
  if (TbNodeLevel(n) == 0) {
    bufUnlatch(cur, 0);
    return;
  }
  while (TbNodeLevel(n) > 1) {
    uint32_t child = ChildOnPath(cur, n, key, keyLen, sortOrder, nullptr, false);
    int mode = TbNodeLevel(n) <= 2 ? latchMode : BUF_LATCH_SHARED;
    void* c = LatchChild(child, mode, cur);
    if (c == nullptr) return;
    cur = child;
    n = c;
  }
  int index = 0;
  ChildOnPath(cur, n, key, keyLen, sortOrder, &index, true);
  *page = cur;
  *node = n;
  *childIndex = index;
}

// ---------------------------------------------------------------------------
// Column display
// ---------------------------------------------------------------------------

void TbDisplayCols(const char* tableName, const ColumnVector* v, int first, int last, const char* label) {
  TrPrintf(__FILE__, __LINE__, "%s to ObjName=%s\n", label, tableName);
  for (int i = first; i <= last; ++i) {
    const ColumnVector& c = v[i];
    switch (c.type) {
      case TB_COL_NULL: TrPrintf(__FILE__, __LINE__, "Column(%d): (NULL)\n", i); break;
      case TB_COL_INT8: TrPrintf(__FILE__, __LINE__, "Column(%d): (%c)\n", i, static_cast<char>(c.value)); break;
      case TB_COL_INT16:
        TrPrintf(__FILE__, __LINE__, "Column(%d): (%d)\n", i, static_cast<int16_t>(c.value));
        break;
      case TB_COL_INT32: TrPrintf(__FILE__, __LINE__, "Column(%d): (%d)\n", i, static_cast<int32_t>(c.value)); break;
      case TB_COL_INT64: TrPrintf(__FILE__, __LINE__, "Column(%d): (%u%u)\n", i, c.high, c.value); break;
      case TB_COL_STRING:
        TrPrintf(__FILE__, __LINE__, "Column(%d):  (%.*s)\n", i, static_cast<int>(c.value),
                 static_cast<const char*>(c.pointer));
        break;
      default: TrPrintf(__FILE__, __LINE__, "Column(%d): Unknown column type.\n", i); return;
    }
  }
}
