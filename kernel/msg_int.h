// Message repository and message retrieval: the records and calls that the
// output service (kernel/output_stream.cpp, kernel/out_message.cpp) shares
// with the repository code (kernel/msg_repository.cpp) and the locale code
// (kernel/locale.cpp). The repository file layout is in kernel/README.md.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kernel/out.h"
#include "kernel/pk.h"

// ---------------------------------------------------------------------------
// Limits and fixed numbers
// ---------------------------------------------------------------------------

constexpr int MSG_MAX_TEXT = 2000;          // a message with its identifier
constexpr int MSG_INSERT_AREA = 1400;       // bytes of typed insert items
constexpr int MSG_ID_LENGTH = 9;            // "BQX1234I " in front of the text
constexpr int MSG_PLACEHOLDER_NUMBER = 19;  // number of the placeholder record
constexpr int MSG_MAX_INSERTS = 12;
constexpr int MSG_RECORD_EXTRA = 3411;      // a record is text length + this
constexpr uint32_t MSG_REPOSITORY_LEVEL = 0x04D14184u;
constexpr int MSG_DEFAULT_CACHE = 3000;
constexpr int MSG_LANGUAGE_NAME_MAX = 256;

// Message numbers the output service reads from every language.
constexpr int MSG_EVENT_SESSION = 14985;  // kvoEvent_Session
constexpr int MSG_EVENT_NODE = 14986;     // kvoEvent_Node
constexpr int MSG_EVENT_ORIGIN = 25144;   // HD_EVENT_ORIGIN

// Severity codes; the letters are "TRIWESLZK" (and D for 9 in a catalogue).
enum MsgSeverity {
  SEV_T = 0, SEV_R = 1, SEV_I = 2, SEV_W = 3, SEV_E = 4,
  SEV_S = 5, SEV_L = 6, SEV_Z = 7, SEV_K = 8, SEV_D = 9,
};
extern const char SevCode[];  // "TRIWESLZK"

// Typed insert items: 16-bit big-endian total length (with this 4-byte
// header), 16-bit big-endian type, then the data.
enum MsgInsertType {
  INSERT_CHAR = 1,      // 1 byte
  INSERT_UNSIGNED = 2,  // 2 bytes big-endian
  INSERT_INT = 3,       // 4 bytes big-endian
  INSERT_LONG = 4,      // recognised on receipt only
  INSERT_STRING = 5,    // the bytes, no terminator
  INSERT_DATE = 6,
  INSERT_TIME = 7,
};

// ---------------------------------------------------------------------------
// Records
// ---------------------------------------------------------------------------

// The result of a retrieval. Allocated with PK_ALLOC (text length +
// MSG_RECORD_EXTRA bytes, zeroed); the caller frees it with PK_FREE.
struct MessageRecord {
  int16_t severity;
  int16_t number;        // MSG_PLACEHOLDER_NUMBER for the placeholder
  int16_t insertLength;  // bytes used in insertArea
  uint16_t insertCount;  // number of insert items
  unsigned char insertArea[MSG_INSERT_AREA];
  unsigned char reserved[2];
  // The formatted message, identifier first, NUL-terminated. A raw record
  // (OutGetMsg with raw set) holds the stored text, which in the reordered
  // form has NULs inside; its length is in textLength.
  int32_t textLength;
  char text[MSG_MAX_TEXT + 1];
};

// One cached message of a language, most recently used first.
struct CachedMessage {
  CachedMessage* next;
  CachedMessage* prev;
  int16_t severity;
  uint16_t number;
  uint16_t length;  // stored-text length with the identifier and final NUL
  char* text;       // identifier, then the stored text
};

enum LanguageSourceKind { LANG_SOURCE_REPOSITORY = 0, LANG_SOURCE_CATALOGUE = 1 };

// One loaded language, linked in the language list newest first.
struct LanguageRecord {
  LanguageRecord* next;  // the language loaded before this one (fallback)
  int sourceKind;        // LanguageSourceKind
  int cacheCapacity;
  int cachedCount;
  CachedMessage* cacheFirst;  // most recently used
  CachedMessage* cacheLast;   // least recently used
  XLatch latch;               // guards the cache and the source
  char name[MSG_LANGUAGE_NAME_MAX + 1];  // upper case
  char fileName[4096 + 1];               // "kvo<name>.txt" or the catalogue path
  char openPath[4096 + 1];               // the path the repository was found at
  void* catalogue;                       // open catalogue handle (kind 1)
  int32_t lowMsg;
  int32_t highMsg;
  int dateFormat;    // 1..5
  int timeFormat;    // 1..4
  int numberFormat;  // 1..6
  int upperCase;     // 1: output for this language is upper-cased
  char newlineChar;  // of the language's texts
  // Texts of messages 14985, 14986 and 25144, each cut at the newline.
  char eventSessionText[MSG_MAX_TEXT + 1];
  char eventNodeText[MSG_MAX_TEXT + 1];
  char eventOriginText[MSG_MAX_TEXT + 1];
};


// ---------------------------------------------------------------------------
// The language list and retrieval
// ---------------------------------------------------------------------------

namespace out {

// The loaded languages, newest first, and the default language. The output
// service keeps its language list and its default language (`defLangP`) in
// these two variables; the formatters and SHOW LANGUAGES read them.
extern LanguageRecord* LanguageList;
extern LanguageRecord* DefLangP;

// Called by outInit before its first AddLanguage: the mutex under which every
// language latch is taken (the output service's mutex, which callers of
// OutGetMsg hold) and the cache capacity of each language. Before this call
// (unit tests, early start-up) the repository uses a mutex of its own, taken
// inside each call, and a capacity of MSG_DEFAULT_CACHE.
void MsgInit(MutexHandle* serviceMutex, int cacheCapacity);

// Loads a language. mode 2: platform catalogue, then repository file;
// 1: catalogue only (-1 when it cannot be opened); 0: repository file only.
// Returns 0, 1 without memory, 2 when no source opens, the three event texts
// cannot be obtained, or the name is not a language this program loads (only
// AMENG and the supported locale names: a name never becomes part of a path
// otherwise). Links the new language first in LanguageList.
int AddLanguage(const char* name, int mode);
// The first language whose upper-case name contains `name` (upper-cased).
LanguageRecord* FindLanguage(const char* name);
// The AMENG repository language, or null.
LanguageRecord* BaseLanguage();
// The language for a stream opened on behalf of a remote party: a loaded
// language whose name equals `name` (case-insensitive), else the LANGUAGE
// option's language when loaded, else AMENG, else the default language. It
// never loads a language, so a remote party adds nothing to the process.
LanguageRecord* SessionLanguage(const char* name);
// True when `name` is one the program may load (AMENG or a supported locale).
bool IsLoadableLanguageName(const char* name);

// Retrieves message `number` in `language` (falling back along the list).
// `args` may be null (no inserts: the text is copied unchanged). Sets
// *nullFlag to 1 when the placeholder is returned. With `raw` the stored text
// is copied without substitution (for OutOrderEventInsert). Returns null only
// when memory is exhausted. Called with the output service's mutex held.
MessageRecord* OutGetMsg(int number, LanguageRecord* language, va_list* args, int* nullFlag, int raw);

// Builds a message from a raw stored text (`stored`, `storedLength` bytes, as
// in a raw MessageRecord) and received typed insert items (`items`,
// `itemsLength` bytes, `insertCount` items). Returns null on a fault. The
// caller adds the received insert area and count to the record.
MessageRecord* OutOrderEventInsert(const char* stored, int storedLength, int number, int severity,
                                   int insertCount, const unsigned char* items, int itemsLength);

// Tests: the rows (sorted by number) whose insert kinds the stored texts are
// checked against instead of the program's table; null restores it.
void MsgUseKindsTable(const MsgInfo* table, int count);

// Frees the cache entries and the record of every language and empties the
// list (process end, and between unit tests).
void MsgTerm();

}  // namespace out
