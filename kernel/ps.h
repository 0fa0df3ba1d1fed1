// ps: the platform side of the output service. The process locale and what it
// decides (formats, line attributes, language names, code pages), code
// conversion (iconv, UTF-8, hexadecimal, ASCII/EBCDIC), files opened relative
// to the server directory, and the lowest level of console writing.
// Implemented in kernel/locale.cpp; see kernel/README.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <sys/types.h>

// 1 after a locale has been set successfully, else 0.
extern int PS_LOCALE_ENABLED;
// Whether the server offers Unicode to clients; nothing in this build sets it.
extern int PS_UNICODE_SUPPORTED;

// The 8 bytes after a text that say the text is UTF-8.
constexpr int UNICODE_TAG_LENGTH = 8;
extern const unsigned char UnicodeTag[UNICODE_TAG_LENGTH];
// True when `text` (`length` bytes) ends with the Unicode tag.
bool psHasUnicodeTag(const char* text, int length);

// Code-page kinds of psConvertStr.
enum PsCodePage { PS_CP_LOCAL = 0, PS_CP_UTF8 = 1, PS_CP_HEX = 2 };

// Return codes of the routines here.
enum PsResult {
  PS_OK = 0,
  PS_FAILED = 1,
  PS_BAD_ARGS = 4,
  PS_NO_LOCALE = 5,
  PS_TOO_SMALL = 7,
  PS_RESOURCE = 8,
  PS_CONVERSION = 9,
  PS_NOT_CONVERTIBLE = 10,
};

// The locale names the program knows (language names and line attributes).
extern const char* const psSupportedLocales[];
extern const int psSupportedLocaleCount;

// Locale.
int psInitLocale(int category, const char* localeName);
int psIsLocaleEnabled();
int psGetLocaleAttributes(char* decimalPoint, char* thousandsSeparator);
struct PsLineAttrs {
  char hyphen;    // "-" by default
  int wordWrap;   // 1 by default
  int noHyphen;   // 0 by default
};
void psGetLineAttrs(PsLineAttrs* attrs);
void psGetLangName(char* nameOut, const char* request);
int psGetLangCP(const char* localeName);

// Code conversion.
void* psOpenIconv(const char* toCode, const char* fromCode);  // null on failure
int psIconv(void* handle, char** in, size_t* inLength, char** out, size_t* outLength);
int psCloseIconv(void* handle);
// Converts `length` bytes of `source` (kind `sourceKind`) into `target` of
// `targetSize` bytes (kind `targetKind`). 0 or a PsResult; on every error but
// a target of 3 bytes or less the target holds "..." and *lengthOut is 3.
int psConvertStr(const char* source, int length, int sourceKind, char* target, int targetSize,
                 int* lengthOut, int targetKind);
void ConvertToHex(const unsigned char* bytes, int length, char* target, int* lengthOut);
int ConvertFromHex(const char* hexText, unsigned char* target, int* lengthOut);

// ASCII/EBCDIC tables, each the inverse permutation of the other, and
// in-place translation.
extern const unsigned char AsciiToEbcdic[256];
extern const unsigned char EbcdicToAscii[256];
void ConvertToAscii(unsigned char* buffer, int length);
void ConvertToEbcdic(unsigned char* buffer, int length);

// Files: pkFopen takes a relative name from the directory named by
// ZOZUZAR_DIR; pkGetDirVar appends that directory with a final "/" to
// `buffer` (nothing when unset or empty).
FILE* pkFopen(const char* name, const char* mode);
int pkFclose(FILE* file);
char* pkGetDirVar(char* buffer);
FILE* psSysFopen(const char* path, const char* mode);
int psSysFclose(FILE* file);
FILE* psSysFopen64(const char* path, const char* mode);

// Files the program opens by a name it was given or found are outside input
// (kernel/regular_file.cpp). psOpenRegular opens `path` with open(2) `flags`
// only when it is a regular file: a directory, device, FIFO or socket is
// refused (PS_FILE_NOT_REGULAR) without waiting in the open; where the flags
// write or create, a final symbolic link is not followed (PS_FILE_LINK).
// PS_FILE_OPEN_FAILED leaves the reason in errno. The descriptor is
// close-on-exec and blocking. psFdopenRegular does the same and wraps the
// descriptor in a stream of `mode`. psReadRegularFile reads a whole regular
// file of at most `maxBytes` bytes (PS_FILE_TOO_LARGE past it).
// psFileResultText gives a reason text for a result and errno, for messages.
// psSysFopen and pkFopen open through psOpenRegular.
constexpr int PS_FILE_OK = 0;
constexpr int PS_FILE_OPEN_FAILED = 1;
constexpr int PS_FILE_NOT_REGULAR = 2;
constexpr int PS_FILE_LINK = 3;
constexpr int PS_FILE_TOO_LARGE = 4;
constexpr int PS_FILE_READ_FAILED = 5;
int psOpenRegular(const char* path, int flags, mode_t mode, int* fd);
FILE* psFdopenRegular(const char* path, int flags, const char* mode, int* result);
int psReadRegularFile(const char* path, size_t maxBytes, std::string* content);
const char* psFileResultText(int result, int error);
// pkFopen with the result of the open (PS_FILE_*).
FILE* pkFopenRegular(const char* name, const char* mode, int* result);

// Console writing: nothing while console output is not allowed; with
// `timeStamp` the text is preceded by the time with milliseconds. A null file
// is standard output.
int psPuts(const char* text, FILE* file, int unused1, int unused2, int timeStamp);
int psPutc(int character, FILE* file);

// Build identity shown in the banner.
constexpr int KVOVERS = 5;
constexpr int KVOREL = 1;
constexpr int KVOLEV = 8;
constexpr int KVOSUBLEV = 3;
constexpr int KVODRIVER = 0;
extern const char KVOGENDT[];  // "Jan 27 2004"
extern const char KVOGENTM[];  // "14:01:40"
extern int bannerType;
extern const char* const descriptions[];
extern const int descCount;

// ===========================================================================
// Catalogue tables of the platform
// ===========================================================================

struct DbTableCols;  // the database's column-count registry (database/db.h)

// The platform keeps no catalogue tables: 0, with no list (*list null).
int psGetColumnCounts(const DbTableCols** list);

// ===========================================================================
// Accounting records
// ===========================================================================

#include "kernel/pk.h"

// Appends one record of an ended client session to "kvoaccnt.log": names,
// the authentication and normal-end flags, the object counts and byte counts
// of each kind of data, the bytes of the session, the duration and the three
// wait times (milliseconds), the session type. The caller holds the
// accounting mutex (acctMutex of the session manager).
void psAccount(const char* nodeName, const char* ownerName, const char* platform, int32_t authenticated,
               const char* commMethod, int32_t normalEnd, int32_t archiveInsCount, HiLo64 archiveInsBytes,
               int32_t archiveRetrCount, HiLo64 archiveRetrBytes, int32_t backupInsCount, HiLo64 backupInsBytes,
               int32_t backupRestCount, HiLo64 backupRestBytes, HiLo64 totalBytes, int32_t durationMs,
               int32_t idleWaitMs, int32_t commWaitMs, int32_t mediaWaitMs, uint8_t sessType,
               int32_t hsmInsCount, HiLo64 hsmInsBytes, int32_t hsmRecallCount, HiLo64 hsmRecallBytes);

// ---------------------------------------------------------------------------
// The platform security exit (kernel/platform_security.cpp)
// ---------------------------------------------------------------------------

// Lets the platform decide a request itself; request 6 is a sign-on
// authentication of `id` (client kind `kind`) with its password: 0 accepts,
// -1 leaves the decision to the server's own exchange, any other value
// refuses. This platform has no exit and always answers -1.
int psSecurity(int request, const char* id, int kind, const char* password, int length, void* reserved1,
               void* reserved2);
