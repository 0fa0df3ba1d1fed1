// String, token and list utilities: the abbreviation rule, comparisons,
// cursor tokenisers, character classes and case, string lists and
// integer-pair lists in single tracked blocks, the random generator, the
// running statistic, megabytes and the product information items.
// Declared in kernel/strutil.h; block layouts are in kernel/README.md.
#include "kernel/strutil.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <mutex>

#include "kernel/out.h"
#include "kernel/ps.h"

namespace {

constexpr int MSG_DIAG_MEMALLOC = 132;

bool IsBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

int Sign(int value) { return value < 0 ? -1 : (value > 0 ? 1 : 0); }

// Value of a hexadecimal digit, or -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool InSet(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

constexpr const char* kAlphaNumericSet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_.-+&";
constexpr const char* kPrefixSet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789#@$-";
constexpr const char* kPrefixFirstSet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ#@$";

// Converts the case of a text in place, one locale character at a time.
char* ConvertCase(char* text, int (*convert)(int)) {
  if (text == nullptr) return nullptr;
  std::mbstate_t state{};
  char* p = text;
  while (*p != '\0') {
    const size_t available = strnlen(p, 16);
    const size_t length = std::mbrlen(p, available, &state);
    if (length == 0 || length == static_cast<size_t>(-1) || length == static_cast<size_t>(-2)) break;
    if (length == 1) *p = static_cast<char>(convert(static_cast<unsigned char>(*p)));
    p += length;
  }
  return text;
}

// ---------------------------------------------------------------------------
// String lists
//
// The block starts with the entry pointers and their null terminator; the
// texts are packed downwards from the end of the block, each new text just
// below the lowest one. A list of AddStringInt keeps 4 value bytes after
// each text's zero.
// ---------------------------------------------------------------------------

constexpr size_t kPointer = sizeof(char*);
constexpr size_t kValueBytes = sizeof(int32_t);

struct ListShape {
  size_t count = 0;
  size_t longest = 0;
  char* lowest = nullptr;  // the text lowest in the block
};

ListShape Measure(slist list) {
  ListShape shape;
  for (size_t i = 0; list[i] != nullptr; ++i) {
    shape.count = i + 1;
    shape.longest = std::max(shape.longest, std::strlen(list[i]));
    // Sorting reorders the pointers, so the lowest text need not be the
    // last entry.
    if (shape.lowest == nullptr || list[i] < shape.lowest) shape.lowest = list[i];
  }
  return shape;
}

char* AllocList(size_t size, const char* name) {
  char* block = static_cast<char*>(PK_ALLOC(size));
  if (block == nullptr) {
    outMsgf(MSG_DIAG_MEMALLOC, __FILE__, __LINE__, name, static_cast<int>(size));
    return nullptr;
  }
  std::memset(block, 0, size);
  return block;
}

// Stores an entry of `stored` bytes (text, zero and any value) just below
// `below` and appends its pointer at slot `count`.
void StoreEntry(slist list, size_t count, char* below, const char* entry, size_t stored) {
  char* place = below - stored;
  std::memcpy(place, entry, stored);
  list[count] = place;
  list[count + 1] = nullptr;
}

// Where the last append to a list left it, so that the next append to the
// same list need not measure it again: a few slots chosen by the block's
// address, under one mutex. A hint is trusted only while the list still ends
// where it said (its terminator at `count`, the same last pointer before it);
// sorting keeps the set of texts, so the lowest one stays; a caller that
// shortens a list in place clears the slots it drops (kernel/README.md), so a
// stale hint fails the check. Every list is made by AddEntry, which rewrites
// the slot of the address it makes a list at, so a freed block's hint never
// serves a new list at that address.
struct ListHint {
  slist list = nullptr;
  size_t count = 0;
  char* last = nullptr;
  char* lowest = nullptr;
};
constexpr size_t kHintSlots = 64;
std::mutex gHintMutex;
ListHint gHints[kHintSlots];

// Large blocks share their low address bits (they start at page offsets of
// the allocator's own), so the slot comes from all of them, mixed.
size_t HintSlot(slist list) {
  uint64_t mixed = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(list)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(mixed >> 58) % kHintSlots;
}

bool FromHint(slist list, ListShape* shape) {
  std::lock_guard<std::mutex> guard(gHintMutex);
  const ListHint& h = gHints[HintSlot(list)];
  if (h.list != list || h.count == 0 || list[h.count] != nullptr || list[h.count - 1] != h.last) return false;
  shape->count = h.count;
  shape->lowest = h.lowest;
  return true;
}

void SetHint(slist list, size_t count, char* lowest) {
  std::lock_guard<std::mutex> guard(gHintMutex);
  gHints[HintSlot(list)] = ListHint{list, count, list[count - 1], lowest};
}

slist AddEntry(const char* text, const int32_t* value, slist list) {
  if (text == nullptr) return list;
  const size_t extra = value != nullptr ? kValueBytes : 0;
  const size_t length = std::strlen(text);
  const size_t stored = length + 1 + extra;

  // The entry as it is stored: text, zero, then the value unaligned.
  char small[256];
  char* entry = small;
  char* bigEntry = nullptr;
  if (stored > sizeof small) {
    bigEntry = static_cast<char*>(PK_ALLOC(stored));
    if (bigEntry == nullptr) {
      outMsgf(MSG_DIAG_MEMALLOC, __FILE__, __LINE__, "slist", static_cast<int>(stored));
      return nullptr;
    }
    entry = bigEntry;
  }
  std::memcpy(entry, text, length + 1);
  if (value != nullptr) std::memcpy(entry + length + 1, value, kValueBytes);

  slist result = nullptr;
  if (list == nullptr) {
    // Room for about twenty texts of this length.
    const size_t size = 20 * (stored + kPointer) + kPointer;
    char* block = AllocList(size, "slist");
    if (block != nullptr) {
      result = reinterpret_cast<slist>(block);
      StoreEntry(result, 0, block + size, entry, stored);
      SetHint(result, 1, result[0]);
    }
  } else {
    for (;;) {
      ListShape shape;
      const bool hinted = FromHint(list, &shape);
      if (!hinted) shape = Measure(list);
      char* poolStart = reinterpret_cast<char*>(list + shape.count + 2);
      char* lowest = shape.lowest != nullptr ? shape.lowest : poolStart;
      if (lowest >= poolStart && static_cast<size_t>(lowest - poolStart) >= stored) {
        StoreEntry(list, shape.count, lowest, entry, stored);
        SetHint(list, shape.count + 1, list[shape.count]);
        result = list;
        break;
      }
      // Copy into a block with room for as many more texts of the longest
      // length as it holds, and at least twenty, so that a long list is
      // copied a logarithmic number of times.
      if (hinted) shape = Measure(list);
      const size_t longest = std::max(shape.longest, length);
      const size_t size = (shape.count + std::max<size_t>(20, shape.count)) * (longest + 1 + extra + kPointer) + kPointer;
      char* block = AllocList(size, "slist");
      if (block == nullptr) break;
      slist grown = reinterpret_cast<slist>(block);
      char* below = block + size;
      for (size_t i = 0; i < shape.count; ++i) {
        const size_t oldStored = std::strlen(list[i]) + 1 + extra;
        StoreEntry(grown, i, below, list[i], oldStored);
        below = grown[i];
      }
      PK_FREE(list);
      list = grown;
      if (shape.count > 0) SetHint(list, shape.count, below);
    }
  }
  if (bigEntry != nullptr) PK_FREE(bigEntry);
  return result;
}

// ---------------------------------------------------------------------------
// Integer-pair lists
//
// Word 0 holds the byte offset of the end of the block, word 1 the byte
// offset of the next free pair slot; the pairs follow from byte 8.
// ---------------------------------------------------------------------------

constexpr int32_t kPairHeader = 8;
constexpr int32_t kPairBytes = 8;
constexpr int32_t kPairListSize = kPairHeader + 100 * kPairBytes;  // 808
constexpr int32_t kPairListGrowth = 100 * kPairBytes;              // 800

bool PairListIsSound(const int32_t* list) {
  const int32_t end = list[0];
  const int32_t next = list[1];
  return end >= kPairHeader && next >= kPairHeader && next <= end && (end - kPairHeader) % kPairBytes == 0 &&
         (next - kPairHeader) % kPairBytes == 0;
}

// ---------------------------------------------------------------------------
// Product information
// ---------------------------------------------------------------------------

constexpr const char* kBrand = "Varnek";
constexpr const char* kShortName = "VEK";

// Built-in items, used when the product information file does not give one.
// The names and addresses of the maker's own are settings of the product:
// a product information file overrides every one of them.
const char* const kProductDefaults[PROD_INFO_ITEMS + 1] = {
    nullptr,
    kBrand,                                           // 1 maker
    kBrand,                                           // 2 maker
    kShortName,                                       // 3 product short name
    "VARNEK VEK",                                     // 4 product full name
    "http://www.varnek.example/vek/library/",         // 5 documentation home page
    "www.varnek.example",                             // 6 maker's web host
    "http://www.varnek.example/vek/library/",         // 7 documentation home page
    "support.varnek.example",                         // 8 support index host
    kBrand,                                           // 9 maker
    kBrand,                                           // 10 maker
    "http://www.varnek.example/vek/library/admin/",  // 11 administrator's guide
    kShortName,                                       // 12 product short name
    "KPX",                                            // 13 application agent family
};

constexpr int kIndexOffset = 62;
constexpr int kBlockSize = 64;
constexpr int kJoinedMaximum = 4096;

uint16_t LittleEndian16(const unsigned char* bytes) {
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

// Reads an item's text from the product information file into `out`: true
// when the file has a text for it. A missing file or item is no fault.
bool ReadProdInfo(int item, char* out) {
  FILE* file = pkFopen(PROD_INFO_FILE, "rb");
  if (file == nullptr) return false;

  bool found = false;
  bool shortRead = false;
  unsigned char two[2];
  if (std::fseek(file, kIndexOffset + 2L * item, SEEK_SET) != 0 || std::fread(two, 1, 2, file) != 2) {
    shortRead = true;
  } else if (const uint16_t block = LittleEndian16(two); block != 0) {
    char joined[kJoinedMaximum];
    int used = 0;
    if (std::fseek(file, static_cast<long>(block - 1) * kBlockSize, SEEK_SET) != 0) {
      shortRead = true;
    } else {
      // Pieces: a 16-bit header (length in the low 12 bits, another piece
      // follows when the top bit is set), then the piece's bytes.
      for (bool more = true; more && !shortRead;) {
        if (std::fread(two, 1, 2, file) != 2) {
          shortRead = true;
          break;
        }
        const uint16_t header = LittleEndian16(two);
        more = (header & 0x8000) != 0;
        const int length = header & 0x0FFF;
        const int kept = std::min(length, kJoinedMaximum - used);
        if (kept > 0 && std::fread(joined + used, 1, static_cast<size_t>(kept), file) != static_cast<size_t>(kept)) {
          shortRead = true;
          break;
        }
        used += kept;
        if (kept < length) break;  // the joined text is full
      }
    }
    if (!shortRead && used > 1) {
      // The first byte is the text's form mark; the text ends at a zero.
      const size_t length = strnlen(joined + 1, static_cast<size_t>(used - 1));
      const size_t copied = std::min(length, static_cast<size_t>(PROD_INFO_SIZE - 1));
      if (copied > 0) {
        std::memcpy(out, joined + 1, copied);
        out[copied] = '\0';
        found = true;
      }
    }
  }
  pkFclose(file);
  if (shortRead) OUT_DIAG("Error reading product information.~");
  return found;
}

}  // namespace

// ===========================================================================
// Abbreviation and comparison
// ===========================================================================

int Abbrev(const char* word, const char* keyword, int minimum) {
  if (word == nullptr || keyword == nullptr) return 0;
  const size_t wordLength = std::strlen(word);
  if (wordLength == 0 || wordLength > std::strlen(keyword)) return 0;
  const size_t compared = std::max(wordLength, static_cast<size_t>(std::max(minimum, 0)));
  return std::strncmp(word, keyword, compared) == 0 ? 1 : 0;
}

void StrCopyCut(char* target, size_t size, const char* text) {
  if (size == 0) return;
  if (text == nullptr) text = "";
  // Never reads past the room there is: a fixed field need not end in a NUL.
  const size_t n = strnlen(text, size - 1);
  std::memcpy(target, text, n);
  target[n] = '\0';
}

int StrCmpNoCase(const char* a, const char* b) {
  if (a == nullptr) a = "";
  if (b == nullptr) b = "";
  for (;; ++a, ++b) {
    if (*a == '\0' || *b == '\0') {
      if (*a == *b) return 0;
      return *a == '\0' ? -1 : 1;
    }
    const auto ca = static_cast<signed char>(std::toupper(static_cast<unsigned char>(*a)));
    const auto cb = static_cast<signed char>(std::toupper(static_cast<unsigned char>(*b)));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
}

int CompareNstr(const char* a, int lengthA, const char* b, int lengthB) {
  lengthA = std::max(lengthA, 0);
  lengthB = std::max(lengthB, 0);
  const int common = std::min(lengthA, lengthB);
  if (common > 0) {
    const int byBytes = std::memcmp(a, b, static_cast<size_t>(common));
    if (byBytes != 0) return Sign(byBytes);
  }
  return lengthA == lengthB ? 0 : (lengthA < lengthB ? -1 : 1);
}

int HexCmp(const char* a, const char* b, int length) {
  for (int i = 0; i < length; ++i) {
    int va = HexValue(a[i]);
    int vb = HexValue(b[i]);
    if (va < 0) va = 255;
    if (vb < 0) vb = 255;
    if (va != vb) return va < vb ? -1 : 1;
  }
  return 0;
}

// ===========================================================================
// Tokens and list items
// ===========================================================================

char* GetToken(char** cursor, char* out) { return GetLToken(cursor, out, INT_MAX); }

char* GetLToken(char** cursor, char* out, int maximum) {
  if (out == nullptr) return nullptr;
  out[0] = '\0';
  if (cursor == nullptr || *cursor == nullptr) return out;
  char* p = *cursor;
  while (IsBlank(*p)) ++p;
  int copied = 0;
  while (*p != '\0' && !IsBlank(*p) && copied < maximum) out[copied++] = *p++;
  out[copied] = '\0';
  *cursor = p;
  return out;
}

char* StringToken(StringTokenState* state, const char* delimiters) {
  if (state == nullptr || state->next == nullptr || *state->next == '\0') return nullptr;
  char* token = state->next;
  if (delimiters == nullptr) {
    *token = '\0';
    return token;
  }
  char* end = token + std::strcspn(token, delimiters);
  if (*end != '\0') {
    *end = '\0';
    state->next = end + 1;
  } else {
    state->next = end;
  }
  return token;
}

char* GetListItem(char** cursor, char* out) {
  if (cursor == nullptr || *cursor == nullptr || **cursor == '\0' || out == nullptr) return nullptr;
  char* p = *cursor;
  if (*p == ',') {
    *cursor = p + 1;
    out[0] = '\0';
    return out;
  }
  const size_t length = std::strcspn(p, ",");
  std::memcpy(out, p, length);
  out[length] = '\0';
  p += length;
  if (*p == ',') ++p;
  *cursor = p;
  return StripWhiteSpace(out, out);
}

char* GetQuotedToken(char** cursor, char* out) { return GetToken(cursor, out); }

char* GetQuotedListItem(char** cursor, char* out) { return GetListItem(cursor, out); }

char* EnquoteString(char* out, const char* in) {
  if (out != nullptr && in != nullptr && out != in) std::memmove(out, in, std::strlen(in) + 1);
  return out;
}

char* DequoteString(char* out, const char* in) { return EnquoteString(out, in); }

char* StripWhiteSpace(char* out, const char* in) {
  if (out == nullptr) return nullptr;
  if (in == nullptr) {
    out[0] = '\0';
    return out;
  }
  const char* start = in;
  while (IsBlank(*start)) ++start;
  const char* end = start + std::strlen(start);
  while (end > start && IsBlank(end[-1])) --end;
  const size_t length = static_cast<size_t>(end - start);
  std::memmove(out, start, length);
  out[length] = '\0';
  return out;
}

// ===========================================================================
// Character classes and case
// ===========================================================================

int IsNumericStr(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  for (; *text != '\0'; ++text) {
    if (!std::isdigit(static_cast<unsigned char>(*text))) return 0;
  }
  return 1;
}

int IsAlphaNumericStr(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  for (; *text != '\0'; ++text) {
    if (!InSet(*text, kAlphaNumericSet)) return 0;
  }
  return 1;
}

int IsHexStr(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  for (; *text != '\0'; ++text) {
    if (HexValue(*text) < 0) return 0;
  }
  return 1;
}

int IsValidPrefix(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  const char* part = text;
  for (;;) {
    const size_t length = std::strcspn(part, ".");
    if (length < 1 || length > 8 || !InSet(part[0], kPrefixFirstSet)) return 0;
    for (size_t i = 1; i < length; ++i) {
      if (!InSet(part[i], kPrefixSet)) return 0;
    }
    if (part[length] == '\0') return 1;
    part += length + 1;
  }
}

uint32_t Hex2Int(const char* text) {
  constexpr uint32_t kInvalid = 0xFFFFFFFFu;
  if (text == nullptr || *text == '\0') return kInvalid;
  uint64_t value = 0;
  for (; *text != '\0'; ++text) {
    const int digit = HexValue(*text);
    if (digit < 0) return kInvalid;
    value = value * 16 + static_cast<uint64_t>(digit);
    // A value beyond 32 bits has no answer but the invalid one.
    if (value > 0xFFFFFFFFull) return kInvalid;
  }
  return static_cast<uint32_t>(value);
}

char* StrUpper(char* text) {
  return ConvertCase(text, [](int c) { return std::toupper(c); });
}

char* StrLower(char* text) {
  return ConvertCase(text, [](int c) { return std::tolower(c); });
}

void MemUpper(char* buffer, int count) {
  if (buffer == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (buffer[i] != '\0') buffer[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(buffer[i])));
  }
}

void MemLower(char* buffer, int count) {
  if (buffer == nullptr) return;
  for (int i = 0; i < count; ++i) {
    if (buffer[i] != '\0') buffer[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(buffer[i])));
  }
}

// ===========================================================================
// String lists
// ===========================================================================

slist AddString(const char* text, slist list) { return AddEntry(text, nullptr, list); }

slist AddStringInt(const char* text, int32_t value, slist list) { return AddEntry(text, &value, list); }

int32_t GetStringIntItem(const char* text) {
  if (text == nullptr) return 0;
  int32_t value;
  std::memcpy(&value, text + std::strlen(text) + 1, sizeof value);
  return value;
}

void SortStringList(slist list) {
  if (list == nullptr) return;
  for (bool exchanged = true; exchanged;) {
    exchanged = false;
    for (size_t i = 0; list[i] != nullptr && list[i + 1] != nullptr; ++i) {
      if (std::strcmp(list[i], list[i + 1]) > 0) {
        std::swap(list[i], list[i + 1]);
        exchanged = true;
      }
    }
  }
}

int IsStringInList(const char* text, slist list) {
  if (text == nullptr || list == nullptr) return -1;
  for (int i = 0; list[i] != nullptr; ++i) {
    if (std::strcmp(list[i], text) == 0) return i;
  }
  return -1;
}

slist DelString(const char* text, slist list) {
  const int found = IsStringInList(text, list);
  if (found < 0) return list;
  slist rebuilt = nullptr;
  for (int i = 0; list[i] != nullptr; ++i) {
    if (i == found) continue;
    slist next = AddString(list[i], rebuilt);
    if (next == nullptr) {
      // Keep the caller's list as it was.
      if (rebuilt != nullptr) PK_FREE(rebuilt);
      return list;
    }
    rebuilt = next;
  }
  PK_FREE(list);
  return rebuilt;
}

void* ExtendList(int type, int added, int count, void* oldArray, int* newCount, void** newArray) {
  size_t element;
  if (type == EXTEND_LIST_4_BYTES) {
    element = 4;
  } else if (type == EXTEND_LIST_8_BYTES) {
    element = 8;
  } else {
    OUT_DIAG("Received bad list type, %x.~", static_cast<unsigned>(type));
    return nullptr;
  }
  if (added < 0 || count < 0 || newCount == nullptr || newArray == nullptr ||
      static_cast<long long>(added) + count > INT_MAX / 8) {
    return nullptr;
  }
  const int total = count + added;
  const size_t size = static_cast<size_t>(std::max(total, 1)) * element;
  void* array = PK_ALLOC(size);
  if (array == nullptr) {
    outMsgf(MSG_DIAG_MEMALLOC, __FILE__, __LINE__, "newList", static_cast<int>(size));
    return nullptr;
  }
  std::memset(array, 0, size);
  if (oldArray != nullptr) {
    std::memcpy(array, oldArray, static_cast<size_t>(count) * element);
    PK_FREE(oldArray);
  }
  *newCount = total;
  *newArray = array;
  return array;
}

// ===========================================================================
// Integer-pair lists
// ===========================================================================

int32_t* AddIntPair(int32_t first, int32_t second, int32_t* list) {
  if (list == nullptr) {
    auto* block = reinterpret_cast<int32_t*>(AllocList(kPairListSize, "ilist"));
    if (block == nullptr) return nullptr;
    block[0] = kPairListSize;
    block[1] = kPairHeader + kPairBytes;
    block[2] = first;
    block[3] = second;
    return block;
  }
  if (!PairListIsSound(list)) return nullptr;

  int32_t pairs = (list[1] - kPairHeader) / kPairBytes;
  int32_t* at = list + 2;
  // The new pair goes after every pair that sorts before or equal to it.
  int32_t position = 0;
  while (position < pairs) {
    const int32_t f = at[2 * position];
    const int32_t s = at[2 * position + 1];
    if (f == first && s == second) return list;
    if (f > first || (f == first && s > second)) break;
    ++position;
  }
  if (list[1] == list[0]) {
    const int32_t size = list[0] + kPairListGrowth;
    auto* block = reinterpret_cast<int32_t*>(AllocList(static_cast<size_t>(size), "ilist"));
    if (block == nullptr) return nullptr;
    std::memcpy(block, list, static_cast<size_t>(list[1]));
    block[0] = size;
    PK_FREE(list);
    list = block;
    at = list + 2;
  }
  std::memmove(at + 2 * (position + 1), at + 2 * position, static_cast<size_t>(pairs - position) * kPairBytes);
  at[2 * position] = first;
  at[2 * position + 1] = second;
  list[1] += kPairBytes;
  return list;
}

int32_t* GetIntPair(int32_t* list, int32_t* first, int32_t* second, int32_t* cursor) {
  if (list == nullptr || !PairListIsSound(list)) return nullptr;
  int32_t* begin = list + kPairHeader / 4;
  int32_t* end = list + list[1] / 4;
  if (cursor == nullptr) cursor = begin;
  if (cursor < begin || cursor >= end || (cursor - begin) % 2 != 0) return nullptr;
  if (first != nullptr) *first = cursor[0];
  if (second != nullptr) *second = cursor[1];
  return cursor + 2;
}

// ===========================================================================
// Others
// ===========================================================================

int32_t RandInt(int32_t* seed) {
  if (seed == nullptr) return 0;
  // The product wraps as a signed 32-bit value; the remainder keeps its sign.
  const auto product = static_cast<int32_t>(static_cast<uint32_t>(*seed) * 16807u);
  *seed = product % 2147483647;
  return *seed;
}

void Sample(double value, Statistic* statistic) {
  if (statistic == nullptr) return;
  if (statistic->count <= 0) {
    statistic->count = 1;
    statistic->mean = statistic->minimum = statistic->maximum = value;
    statistic->variance = 0.0;
    return;
  }
  const int32_t n = statistic->count + 1;
  statistic->count = n;
  statistic->minimum = std::min(statistic->minimum, value);
  statistic->maximum = std::max(statistic->maximum, value);
  // Welford's update of the population variance.
  const double delta = value - statistic->mean;
  statistic->mean += delta / n;
  statistic->variance = (1.0 - 1.0 / n) * statistic->variance + delta * (value - statistic->mean) / n;
}

double I64toMB(HiLo64 bytes) {
  const uint64_t total = (static_cast<uint64_t>(bytes.hi) << 32) | bytes.lo;
  const uint64_t quotient = total / 1048576u;
  const uint64_t remainder = total % 1048576u;
  if (quotient >= 2147483648ull) return 0.0;
  return static_cast<double>(quotient) + static_cast<double>(remainder) / 1048576.0;
}

int prodGetInfo(char* out, int item) {
  if (item < 1 || item > PROD_INFO_ITEMS) {
    OUT_DIAG("Requested product information for item %d not available.~", item);
    return 1;
  }
  if (out == nullptr) return 1;
  if (!ReadProdInfo(item, out)) {
    std::snprintf(out, PROD_INFO_SIZE, "%s", kProductDefaults[item]);
  }
  return 0;
}
