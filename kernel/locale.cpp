// Locale, languages and code conversion: the process locale and what it
// decides (formats, line attributes, language names, code pages), iconv,
// UTF-8 and hexadecimal conversion, the ASCII/EBCDIC tables, the date, time
// and number formatters, files opened relative to the server directory, the
// console writers, hex dumps, the start-up banner and SHOW LANGUAGES.
// Declarations in kernel/ps.h and kernel/out.h; see kernel/README.md.
#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel/msg_int.h"
#include "kernel/opt.h"
#include "kernel/out.h"
#include "kernel/out_int.h"
#include "kernel/pk.h"
#include "kernel/ps.h"
#include "kernel/strutil.h"
#include "kernel/tr.h"

// Keeps the process-wide locale state and turns text, dates, times, numbers and raw bytes into the
// form the server shows or stores. psInitLocale sets the flag; while it is off, psConvertStr
// copies text unchanged and the formatters use the format codes of the stream's language. Those
// codes sit in language records guarded by the output service's mutex. outPrintf takes that mutex
// too, so reports collect their data under it and print after releasing it. File names without a
// leading "." or "/" are placed under the server directory, with one fixed name excepted.
int PS_LOCALE_ENABLED = 0;
int PS_UNICODE_SUPPORTED = 0;

// Marks UTF-8 text at its end, not at its start: psConvertStr appends it and psHasUnicodeTag looks
// for it there. It is not NUL-terminated, so it is compared and copied by length.
const unsigned char UnicodeTag[UNICODE_TAG_LENGTH] = {0x01, 0xFF, 0xFE, 0x11, 0xFF, 0xFF, 0xFF, 0xFE};

const char* const psSupportedLocales[] = {"it_IT", "es_ES", "zh_TW", "zh_TW.euctw", "zh_CN", "zh_CN.gb18030",
                                          "ko_KR", "ja_JP", "en_US", "de_DE", "fr_FR", "pt_BR"};
// Derived from the table, so a name can be added above without touching a count.
const int psSupportedLocaleCount = static_cast<int>(sizeof(psSupportedLocales) / sizeof(psSupportedLocales[0]));

// BuildDate parses this as a three-letter English month, a day and a year, and BuildTime parses
// the next constant as hour, minute and second. Another layout makes them return 0.
const char KVOGENDT[] = "Jan 27 2004";
const char KVOGENTM[] = "14:01:40";
// Index into the type names in PrintBanners, where 1 is "Patch". A value outside 0 to 4 is shown
// as "UNKNOWN".
int bannerType = 1;
// Each text may have at most 60 characters: the banner pads to 60 but does not cut, so a longer
// one would push the right border out.
const char* const descriptions[] = {
    "Storage agent moving client data over the SAN.",
    "Clients store and fetch data on shared tape and FILE media.",
    "Catalogue operations travel to the database server as verbs.",
    "Drives and volumes are obtained from the library manager.",
    "Volume labels and frames match those the server writes.",
    "Sessions over TCP/IP with DES challenge sign-on.",
    "Administrative commands from the console and remote clients.",
    "Numbered messages from the message repository.",
    "Trace classes with file output and wrap.",
    "Transactions and locks through the database server.",
    "Background processes and the resource waiter.",
    "Accounting records for ended client sessions.",
    "Events to the console, the activity log and receivers.",
    "Idle dismount of mounted volumes.",
    "Operator mount requests and library polling.",
    "Time adjustment with the database server.",
};
// Must match the number of texts above, since PrintBanners uses it as its loop bound.
const int descCount = 16;

namespace {

// The server role's own lines of the banner: what this program does in that
// role (the storage agent's are `descriptions`).
const char* const kServerRoleDescriptions[] = {
    "Database server of storage agents and of its own clients.",
    "Catalogue of nodes, policy, storage pools and volumes.",
    "Database and recovery log on volumes of its own.",
    "Disk, FILE and tape pools, migration and reclamation.",
    "Library manager of the drives and volumes agents share.",
    "Database backup and restore, dump and load.",
    "Export and import of nodes, policy and data.",
    "Sessions over TCP/IP with DES challenge sign-on.",
    "Administrative commands from the console and remote clients.",
    "Web administration pages over HTTP.",
    "Schedules, scripts, events and the activity log.",
    "Numbered messages from the message repository.",
};

constexpr int kTraceUnicode = 131;  // trace class UNICODE
constexpr int kTraceNls = 392;      // trace class NLS

// A substring test, because the name can carry a code set or, when categories differ, list several
// locales. So "ja_JP" also matches "ja_JP.UTF-8".
bool LocaleNameContains(const char* needle) {
  const char* name = std::setlocale(LC_ALL, nullptr);
  return name != nullptr && std::strstr(name, needle) != nullptr;
}

// The language whose formats apply to a stream: its own, else the default.
LanguageRecord* StreamLanguage(OutputStream* stream) {
  // The stream must be found among the registered ones before its langP is read; otherwise the
  // default language serves, which may itself be null.
  OUTV* outv = out::Outv();
  if (stream != nullptr && outv != nullptr && out::IsRegistered(outv, stream) && stream->langP != nullptr)
    return stream->langP;
  return out::DefLangP;
}

// The three format codes of a stream's language, read under the output
// service's mutex when the service exists.
void LanguageCodes(OutputStream* stream, int* date, int* time, int* number) {
  // The three codes are read under one hold of the mutex, so they belong to the same language.
  // Without a language all are 0, which gives empty dates and times and the default separators.
  OUTV* outv = out::Outv();
  if (outv != nullptr) pkAcquireMutex(&outv->mutex);
  LanguageRecord* lang = StreamLanguage(stream);
  *date = lang != nullptr ? lang->dateFormat : 0;
  *time = lang != nullptr ? lang->timeFormat : 0;
  *number = lang != nullptr ? lang->numberFormat : 0;
  if (outv != nullptr) pkReleaseMutex(&outv->mutex);
}

// The locale's separators win when it has both. Otherwise the language's number code picks a pair:
// code 5 writes 1.234,56 and code 3 writes 1 234,56. A code outside 1 to 6 falls back to entry 0,
// a comma and a full stop.
void NumberSeparators(OutputStream* stream, char* thousands, char* decimal) {
  if (PS_LOCALE_ENABLED && psGetLocaleAttributes(decimal, thousands) == 0) return;
  int d = 0, t = 0, n = 0;
  LanguageCodes(stream, &d, &t, &n);
  static const char kThousands[] = {',', ',', ',', ' ', ' ', '.', '\''};
  static const char kDecimal[] = {'.', '.', ',', ',', '.', ',', ','};
  if (n < 1 || n > 6) n = 0;
  *thousands = kThousands[n];
  *decimal = kDecimal[n];
}

// Writes `value` right-aligned into buffer[0..width), the last `decimals`
// digits after the decimal point. Returns the first non-blank character.
char* FormatDigits(char* buffer, uint64_t value, int width, int decimals, char thousands, char decimal) {
  // Digits are written from the right end to the left. With value 1234567, width 12 and 2 decimals
  // the result is 12,345.67 after three blanks, and the return value is buffer + 3. The buffer
  // needs width + 1 bytes.
  buffer[width] = '\0';
  int pos = width - 1;
  auto put = [&](char c) {
    // The test keeps characters beyond the width from landing in front of the buffer.
    if (pos >= 0) buffer[pos--] = c;
  };
  if (value == 0 && decimals <= 0) {
    put('0');
  } else {
    // Always puts out the full number of decimals, even after value has run down to 0. So 5 with 2
    // decimals gives 05 here, and the branch below adds the point and a leading 0, making 0.05.
    for (int k = 0; k < decimals; ++k) {
      put(static_cast<char>('0' + value % 10));
      value /= 10;
    }
    if (decimals > 0) {
      put(decimal);
      if (value == 0) put('0');
    }
    int group = 0;
    while (value > 0) {
      // The separator is written when a fourth digit is about to follow, so 123 gets none and 1234
      // gets one.
      if (group == 3) {
        put(thousands);
        group = 0;
      }
      put(static_cast<char>('0' + value % 10));
      value /= 10;
      ++group;
    }
  }
  for (int k = pos; k >= 0; --k) buffer[k] = ' ';
  return buffer + pos + 1;
}

// Marks a field too narrow for its number. A width of 0 or less gives an empty string, which still
// needs one byte.
char* FillPlus(char* buffer, int width) {
  int n = width > 0 ? width : 0;
  std::memset(buffer, '+', static_cast<size_t>(n));
  buffer[n] = '\0';
  return buffer;
}

// A character that is no hex digit gives 70 and no error. Callers fold it into the byte and mask
// to 8 bits, so "zz" becomes 70 * 16 + 70 = 1190, stored as 0xA6.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 70;
}

// Fills the target with "..." (an error of psConvertStr).
int Dots(char* target, int* lengthOut, int rc) {
  // Writes 4 bytes with the terminator; psConvertStr has refused targets of 3 bytes or fewer
  // before it comes here.
  std::memcpy(target, "...", 4);
  if (lengthOut != nullptr) *lengthOut = 3;
  return rc;
}

// The mode must match one of the listed spellings exactly. An unlisted one such as "rt" gives -1
// and leaves *flags unset.
int ModeFlags(const char* mode, int* flags) {
  struct Row {
    const char* modes[3];
    int flags;
  };
  static const Row kRows[] = {
      {{"r", "rb", nullptr}, O_RDONLY},
      {{"w", "wb", nullptr}, O_WRONLY | O_CREAT | O_TRUNC},
      {{"a", "ab", nullptr}, O_WRONLY | O_CREAT},
      {{"r+", "r+b", "rb+"}, O_RDWR},
      {{"w+", "w+b", "wb+"}, O_RDWR | O_CREAT | O_TRUNC},
      {{"a+", "a+b", "ab+"}, O_RDWR | O_CREAT},
  };
  if (mode == nullptr) return -1;
  for (const Row& row : kRows)
    for (const char* m : row.modes)
      if (m != nullptr && std::strcmp(m, mode) == 0) {
        *flags = row.flags;
        return 0;
      }
  return -1;
}


}  // namespace

// ===========================================================================
// Locale
// ===========================================================================

int psInitLocale(int category, const char* localeName) {
  if (category < 0 || category > 6) {
    std::printf("Invalid locale category %d specified for locale %s.\n", category,
                localeName != nullptr ? localeName : "");
    return 1;
  }
  // A name the system does not have leaves both the locale and the flag as they were.
  if (localeName == nullptr || std::setlocale(category, localeName) == nullptr) return 1;
  // One category set successfully is enough to turn on the locale paths everywhere, whichever
  // category it was.
  PS_LOCALE_ENABLED = 1;
  PS_UNICODE_SUPPORTED = 0;
  TRACE(kTraceUnicode, "psIsLocaleEnabled set to %d\n", PS_LOCALE_ENABLED);
  return 0;
}

int psIsLocaleEnabled() { return PS_LOCALE_ENABLED; }

// Looks at the last bytes only. Text shorter than the tag is untagged, and this length test is
// also what keeps the comparison from starting before the text.
bool psHasUnicodeTag(const char* text, int length) {
  return text != nullptr && length >= UNICODE_TAG_LENGTH &&
         std::memcmp(text + length - UNICODE_TAG_LENGTH, UnicodeTag, UNICODE_TAG_LENGTH) == 0;
}

int psGetLocaleAttributes(char* decimalPoint, char* thousandsSeparator) {
  if (!PS_LOCALE_ENABLED) return PS_NO_LOCALE;
  const struct lconv* lc = std::localeconv();
  // Both separators must exist. The "C" locale has no thousands separator, so it fails here and
  // NumberSeparators goes on to the language's number code.
  if (lc == nullptr || lc->decimal_point == nullptr || lc->thousands_sep == nullptr ||
      lc->decimal_point[0] == '\0' || lc->thousands_sep[0] == '\0')
    return PS_FAILED;
  if (decimalPoint != nullptr) *decimalPoint = lc->decimal_point[0];
  if (thousandsSeparator != nullptr) *thousandsSeparator = lc->thousands_sep[0];
  return PS_OK;
}

void psGetLineAttrs(PsLineAttrs* attrs) {
  if (attrs == nullptr) return;
  // These defaults hold without a locale and for names in neither list below, such as en_US.
  attrs->hyphen = '-';
  attrs->wordWrap = 1;
  attrs->noHyphen = 0;
  if (!PS_LOCALE_ENABLED) return;
  for (const char* name : {"it_IT", "es_ES", "fr_FR", "de_DE", "pt_BR"})
    if (LocaleNameContains(name)) attrs->hyphen = ' ';
  // For these languages both hyphen and word wrap are turned off; the list above changes the
  // hyphen alone. "zh_TW" and "zh_CN" also cover their variants, as the match is by substring.
  for (const char* name : {"zh_TW", "zh_TW.euctw", "zh_CN", "ko_KR", "ja_JP"})
    if (LocaleNameContains(name)) {
      attrs->hyphen = ' ';
      attrs->wordWrap = 0;
    }
}

void psGetLangName(char* nameOut, const char* request) {
  if (nameOut == nullptr) return;
  // The default is in place before anything can fail, so each return leaves a valid name. The
  // buffer must hold the longest name in the table, "zh_CN.gb18030", which takes 14 bytes with its
  // terminator.
  std::strcpy(nameOut, "en_US");
  if (request == nullptr) {
    TRACE(kTraceNls, "No language to match with. Returning the default %s\n", nameOut);
    return;
  }
  auto* options = static_cast<ServerOptions*>(pkGetAnchor(ANCHOR_SERVER_OPTIONS));
  const char* language = options != nullptr ? optGetLanguage(options) : nullptr;
  // The name comes from the server's language option and is taken over only on an exact match with
  // the table. The text of request plays no part beyond not being null.
  if (language != nullptr)
    for (int k = 0; k < psSupportedLocaleCount; ++k)
      if (std::strcmp(language, psSupportedLocales[k]) == 0) std::strcpy(nameOut, psSupportedLocales[k]);
  TRACE(kTraceNls, "psGetLangName: Language returned is %s\n", nameOut);
}

int psGetLangCP(const char* localeName) {
  if (!PS_LOCALE_ENABLED) return 0;
  std::string name;
  if (localeName != nullptr) {
    const char* current = std::setlocale(LC_ALL, nullptr);
    // Copied into a string because the text setlocale returns may be overwritten by the next
    // setlocale call.
    std::string saved = current != nullptr ? current : "C";
    const char* full = std::setlocale(LC_ALL, localeName);
    name = full != nullptr ? full : "";
    // setlocale acts on the whole process, so the earlier locale is put back before the name is
    // examined. An unknown localeName leaves name empty and ends in 0.
    std::setlocale(LC_ALL, saved.c_str());
  } else {
    const char* current = std::setlocale(LC_ALL, nullptr);
    name = current != nullptr ? current : "";
  }
  for (const char* n : {"it_IT", "es_ES", "fr_FR", "de_DE", "en_US", "pt_BR"})
    if (name.find(n) != std::string::npos) return 13;
  // Tested before plain "zh_TW", which is a part of this name and would match first.
  if (name.find("zh_TW.euctw") != std::string::npos) return 12;
  if (name.find("zh_TW") != std::string::npos) return 7;
  if (name.find("zh_CN") != std::string::npos) return 9;
  if (name.find("ko_KR") != std::string::npos) return 11;
  if (name.find("ja_JP") != std::string::npos) return 2;
  return 0;
}

// ===========================================================================
// Code conversion
// ===========================================================================

void* psOpenIconv(const char* toCode, const char* fromCode) {
  // iconv_open reports failure with -1, but here failure is null, so callers and the two functions
  // below need to test for null only.
  if (!PS_LOCALE_ENABLED) return nullptr;
  if (toCode == nullptr) {
    TRACE(kTraceUnicode, "toCode == NULL, psOpenIconv() Failed.\n");
    return nullptr;
  }
  if (fromCode == nullptr) {
    TRACE(kTraceUnicode, "fromCode == NULL, psOpenIconv() Failed.\n");
    return nullptr;
  }
  iconv_t cd = iconv_open(toCode, fromCode);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    TRACE(kTraceUnicode, "errno (%d) opening ICONV conversion from %s to %s.\n", errno, fromCode, toCode);
    return nullptr;
  }
  return cd;
}

int psIconv(void* handle, char** in, size_t* inLength, char** out, size_t* outLength) {
  if (!PS_LOCALE_ENABLED) return PS_NO_LOCALE;
  if (handle == nullptr || in == nullptr || inLength == nullptr || out == nullptr || outLength == nullptr)
    return PS_BAD_ARGS;
  // iconv returns -1 also when the output is full or the input ends inside a character. By then it
  // has moved the pointers and lengths past what it converted, so they tell how far it got.
  if (iconv(static_cast<iconv_t>(handle), in, inLength, out, outLength) == static_cast<size_t>(-1)) {
    TRACE(kTraceUnicode, "iconv failed, errno=%d (%s).\n", errno, std::strerror(errno));
    return PS_BAD_ARGS;
  }
  return PS_OK;
}

int psCloseIconv(void* handle) {
  if (!PS_LOCALE_ENABLED) return PS_NO_LOCALE;
  if (handle == nullptr) return PS_BAD_ARGS;
  if (iconv_close(static_cast<iconv_t>(handle)) != 0) {
    TRACE(kTraceUnicode, "iconv_close failed, errno=%d (%s)\n", errno, std::strerror(errno));
    return PS_BAD_ARGS;
  }
  return PS_OK;
}

// Two lower-case digits per byte and a terminator, so target needs 2 * length + 1 bytes. The bytes
// 0A FF become "0aff" with a length of 4.
void ConvertToHex(const unsigned char* bytes, int length, char* target, int* lengthOut) {
  static const char kDigits[] = "0123456789abcdef";
  int n = 0;
  for (int k = 0; k < length; ++k) {
    target[n++] = kDigits[bytes[k] >> 4];
    target[n++] = kDigits[bytes[k] & 0x0F];
  }
  target[n] = '\0';
  if (lengthOut != nullptr) *lengthOut = n;
}

int ConvertFromHex(const char* hexText, unsigned char* target, int* lengthOut) {
  int length = hexText != nullptr ? static_cast<int>(std::strlen(hexText)) : 0;
  // Empty text or an odd number of digits is not decoded: "abc" comes back as the same three
  // characters, terminated, with length 3. The return value does not tell this from a decoded
  // result.
  if (length == 0 || length % 2 != 0) {
    if (length > 0) std::memcpy(target, hexText, static_cast<size_t>(length));
    target[length] = '\0';
    if (lengthOut != nullptr) *lengthOut = length;
    return length;
  }
  int n = 0;
  // "0aff" gives the two bytes 0A FF. Unlike the branch above, nothing is written after them, so
  // callers must go by the length.
  for (int k = 0; k + 1 < length; k += 2)
    target[n++] = static_cast<unsigned char>((HexValue(hexText[k]) * 16 + HexValue(hexText[k + 1])) & 0xFF);
  if (lengthOut != nullptr) *lengthOut = n;
  return n;
}

// The cases are tried in order: plain copy, to hex, from hex, then iconv. After the first check a
// failure leaves "..." in the target with length 3, so the caller has something to show; a target
// of 3 bytes or fewer is refused untouched.
int psConvertStr(const char* source, int length, int sourceKind, char* target, int targetSize, int* lengthOut,
                 int targetKind) {
  if (target == nullptr || targetSize <= 3) {
    TRACE(kTraceUnicode, "Target buffer too small %d.\n", targetSize);
    return PS_TOO_SMALL;
  }
  if (source == nullptr || length < 0) {
    TRACE(kTraceUnicode, "Returning original string on invalid args.\n");
    return Dots(target, lengthOut, PS_BAD_ARGS);
  }
  bool tagged = psHasUnicodeTag(source, length);
  // UTF-8 that lacks the tag is taken as not needing conversion. Without a locale each kind is
  // copied as it stands, hex requests included, and a tag stays on the text.
  if ((sourceKind == PS_CP_UTF8 && !tagged) || !PS_LOCALE_ENABLED ||
      (sourceKind == PS_CP_HEX && targetKind == PS_CP_HEX)) {
    TRACE(kTraceUnicode,
          "Setting output buffer to input buffer (scrCP %d, tgtCP %d, inBuf==Unicode = %s, locale enabled %s).\n",
          sourceKind, targetKind, tagged ? "TRUE" : "FALSE", PS_LOCALE_ENABLED ? "TRUE" : "FALSE");
    // The 1 is for the terminator: 10 characters need a target of 11.
    if (length + 1 > targetSize) {
      TRACE(kTraceUnicode, "Insufficient target buffer size src %d target %d.\n", length, targetSize);
      return Dots(target, lengthOut, PS_NOT_CONVERTIBLE);
    }
    std::memcpy(target, source, static_cast<size_t>(length));
    target[length] = '\0';
    if (lengthOut != nullptr) *lengthOut = length;
    return PS_OK;
  }
  // From here on a UTF-8 source is known to carry the tag, which must not be converted as if it
  // were text.
  int textLength = (sourceKind == PS_CP_UTF8) ? length - UNICODE_TAG_LENGTH : length;
  if (targetKind == PS_CP_HEX) {
    if (2 * textLength + 1 > targetSize) {
      TRACE(kTraceUnicode, "Failure on convert to hex - no room for target (tgtBufSize %d, tgtBufStrLen %d).\n",
            targetSize, 2 * textLength);
      return Dots(target, lengthOut, PS_TOO_SMALL);
    }
    ConvertToHex(reinterpret_cast<const unsigned char*>(source), textLength, target, lengthOut);
    return PS_OK;
  }
  if (sourceKind == PS_CP_HEX) {
    // Half the digits, a terminator and, for UTF-8, the tag. Ten digits to local text need 5 + 1 =
    // 6 bytes.
    int needed = length / 2 + 1 + (targetKind == PS_CP_UTF8 ? UNICODE_TAG_LENGTH : 0);
    if (needed > targetSize) {
      TRACE(kTraceUnicode, "Failure on convert from hex - no room for target (tgtBufSize %d, tgtBufStrLen %d).\n",
            targetSize, length / 2);
      return Dots(target, lengthOut, PS_TOO_SMALL);
    }
    if (length % 2 != 0) {
      TRACE(kTraceUnicode, "Failure on convert from hex - uneven hex  string (tgtBufSize %d, tgtBufStrLen %d).\n",
            targetSize, length);
      return Dots(target, lengthOut, PS_NOT_CONVERTIBLE);
    }
    int n = 0;
    for (int k = 0; k + 1 < length; k += 2)
      target[n++] = static_cast<char>((HexValue(source[k]) * 16 + HexValue(source[k + 1])) & 0xFF);
    // The decoded bytes are not checked to be UTF-8; the tag is added on the strength of
    // targetKind.
    if (targetKind == PS_CP_UTF8) {
      std::memcpy(target + n, UnicodeTag, UNICODE_TAG_LENGTH);
      n += UNICODE_TAG_LENGTH;
    }
    target[n] = '\0';
    if (lengthOut != nullptr) *lengthOut = n;
    return PS_OK;
  }
  // iconv between the locale's code set and UTF-8.
  const char* codeset = nl_langinfo(CODESET);
  // A kind that is neither UTF-8 nor local leaves a null name here and is refused below.
  const char* from = sourceKind == PS_CP_UTF8 ? "UTF-8" : sourceKind == PS_CP_LOCAL ? codeset : nullptr;
  const char* to = targetKind == PS_CP_UTF8 ? "UTF-8" : targetKind == PS_CP_LOCAL ? codeset : nullptr;
  if (from == nullptr || to == nullptr) {
    TRACE(kTraceUnicode, "Failure opening string conversion - source %s and target %s.\n",
          from != nullptr ? from : "UNKNOWN", to != nullptr ? to : "UNKNOWN");
    return Dots(target, lengthOut, PS_RESOURCE);
  }
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    TRACE(kTraceUnicode, "Failure opening string conversion - source %s and target %s.\n", from, to);
    return Dots(target, lengthOut, PS_RESOURCE);
  }
  std::string in(source, static_cast<size_t>(textLength));
  char* inPtr = in.data();
  size_t inLeft = in.size();
  // Room for the converted text and its terminator within the target.
  std::string out(static_cast<size_t>(targetSize), '\0');
  char* outPtr = out.data();
  // One byte is held back for the terminator. Converting into a separate string keeps
  // half-converted text out of the target when a later step fails.
  size_t outLeft = out.size() - 1;
  size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
  // Saved at once, because iconv_close may change errno.
  int savedErrno = errno;
  iconv_close(cd);
  // A full output buffer is let through here, to be reported as too small by the test on inLeft.
  // Bad or incomplete characters end here.
  if (rc == static_cast<size_t>(-1) && savedErrno != E2BIG) {
    TRACE(kTraceUnicode, "Failure %d converting string from source %s to target %s.\n", savedErrno, from, to);
    return Dots(target, lengthOut, PS_CONVERSION);
  }
  if (inLeft > 0) {
    // The result does not fit in the target: refused, never fatal.
    TRACE(kTraceUnicode, "Failure on convert - %d remaining in inBuf.\n", static_cast<int>(inLeft));
    return Dots(target, lengthOut, PS_TOO_SMALL);
  }
  int n = static_cast<int>(outPtr - out.data());
  if (targetKind == PS_CP_UTF8) {
    // iconv was allowed to fill all but one byte, so room for the tag has to be checked
    // separately.
    if (n + UNICODE_TAG_LENGTH + 1 > targetSize) {
      TRACE(kTraceUnicode, "Failure on convert - no room for unicode tag (tgtBufSize %d, tgtBufStrLen %d).\n",
            targetSize, n);
      return Dots(target, lengthOut, PS_TOO_SMALL);
    }
    std::memcpy(out.data() + n, UnicodeTag, UNICODE_TAG_LENGTH);
    n += UNICODE_TAG_LENGTH;
  }
  std::memcpy(target, out.data(), static_cast<size_t>(n));
  target[n] = '\0';
  if (lengthOut != nullptr) *lengthOut = n;
  return PS_OK;
}

int outUTF8toLocal(const char* text, int length, char* target, int targetSize, int* lengthOut) {
  // Shows text whatever happens. Tagged text is converted; if that fails, the "..." in the target
  // is overwritten with the raw text minus its tag, and the error is still returned. Untagged text
  // is copied with PS_OK.
  if (target == nullptr || targetSize <= 0) return PS_BAD_ARGS;
  int rc = PS_OK;
  if (text != nullptr && psHasUnicodeTag(text, length)) {
    rc = psConvertStr(text, length, PS_CP_UTF8, target, targetSize, lengthOut, PS_CP_LOCAL);
    if (rc == PS_OK) {
      // Without a locale the text came back unconverted: drop its tag.
      int n = lengthOut != nullptr ? *lengthOut : static_cast<int>(std::strlen(target));
      if (psHasUnicodeTag(target, n)) {
        n -= UNICODE_TAG_LENGTH;
        target[n] = '\0';
        if (lengthOut != nullptr) *lengthOut = n;
      }
      return rc;
    }
    length -= UNICODE_TAG_LENGTH;  // shown without its tag
  }
  int n = text != nullptr ? length : 0;
  if (n < 0) n = 0;
  // Longer text is cut to fit rather than refused: with a target of 10 bytes, 9 are kept. The cut
  // goes by bytes, not by characters, and does not change the return code.
  if (n > targetSize - 1) n = targetSize - 1;
  if (n > 0) std::memcpy(target, text, static_cast<size_t>(n));
  target[n] = '\0';
  if (lengthOut != nullptr) *lengthOut = n;
  return rc;
}

// ASCII to EBCDIC and back; each table is the inverse permutation of the other.
const unsigned char AsciiToEbcdic[256] = {
    0x00, 0x01, 0x02, 0x03, 0x37, 0x2D, 0x2E, 0x2F, 0x16, 0x05, 0x25, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0x3C, 0x3D, 0x32, 0x26, 0x18, 0x19, 0x3F, 0x27, 0x22, 0x1D, 0x35, 0x1F,
    0x40, 0x5A, 0x7F, 0x7B, 0x5B, 0x6C, 0x50, 0x7D, 0x4D, 0x5D, 0x5C, 0x4E, 0x6B, 0x60, 0x4B, 0x61,
    0xF0, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0x7A, 0x5E, 0x4C, 0x7E, 0x6E, 0x6F,
    0x7C, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6,
    0xD7, 0xD8, 0xD9, 0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xAD, 0xE0, 0xBD, 0x5F, 0x6D,
    0x79, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x91, 0x92, 0x93, 0x94, 0x95, 0x96,
    0x97, 0x98, 0x99, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xC0, 0x4F, 0xD0, 0xA1, 0x07,
    0x43, 0x20, 0x21, 0x1C, 0x23, 0xEB, 0x24, 0x9B, 0x71, 0x28, 0x38, 0x49, 0x90, 0xBA, 0xEC, 0xDF,
    0x45, 0x29, 0x2A, 0x9D, 0x72, 0x2B, 0x8A, 0x9A, 0x67, 0x56, 0x64, 0x4A, 0x53, 0x68, 0x59, 0x46,
    0xEA, 0xDA, 0x2C, 0xDE, 0x8B, 0x55, 0x41, 0xFE, 0x58, 0x51, 0x52, 0x48, 0x69, 0xDB, 0x8E, 0x8D,
    0x73, 0x74, 0x75, 0xFA, 0x15, 0xB0, 0xB1, 0xB3, 0xB4, 0xB5, 0x6A, 0xB7, 0xB8, 0xB9, 0xCC, 0xBC,
    0xAB, 0x3E, 0x3B, 0x0A, 0xBF, 0x8F, 0x3A, 0x14, 0xA0, 0x17, 0xCB, 0xCA, 0x1A, 0x1B, 0x9C, 0x04,
    0x34, 0xEF, 0x1E, 0x06, 0x08, 0x09, 0x77, 0x70, 0xBE, 0xBB, 0xAC, 0x54, 0x63, 0x65, 0x66, 0x62,
    0x30, 0x42, 0x47, 0x57, 0xEE, 0x33, 0xB6, 0xE1, 0xCD, 0xED, 0x36, 0x44, 0xCE, 0xCF, 0x31, 0xAA,
    0xFC, 0x9E, 0xAE, 0x8C, 0xDD, 0xDC, 0x39, 0xFB, 0x80, 0xAF, 0xFD, 0x78, 0x76, 0xB2, 0x9F, 0xFF,
};

const unsigned char EbcdicToAscii[256] = {
    0x00, 0x01, 0x02, 0x03, 0xCF, 0x09, 0xD3, 0x7F, 0xD4, 0xD5, 0xC3, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F,
    0x10, 0x11, 0x12, 0x13, 0xC7, 0xB4, 0x08, 0xC9, 0x18, 0x19, 0xCC, 0xCD, 0x83, 0x1D, 0xD2, 0x1F,
    0x81, 0x82, 0x1C, 0x84, 0x86, 0x0A, 0x17, 0x1B, 0x89, 0x91, 0x92, 0x95, 0xA2, 0x05, 0x06, 0x07,
    0xE0, 0xEE, 0x16, 0xE5, 0xD0, 0x1E, 0xEA, 0x04, 0x8A, 0xF6, 0xC6, 0xC2, 0x14, 0x15, 0xC1, 0x1A,
    0x20, 0xA6, 0xE1, 0x80, 0xEB, 0x90, 0x9F, 0xE2, 0xAB, 0x8B, 0x9B, 0x2E, 0x3C, 0x28, 0x2B, 0x7C,
    0x26, 0xA9, 0xAA, 0x9C, 0xDB, 0xA5, 0x99, 0xE3, 0xA8, 0x9E, 0x21, 0x24, 0x2A, 0x29, 0x3B, 0x5E,
    0x2D, 0x2F, 0xDF, 0xDC, 0x9A, 0xDD, 0xDE, 0x98, 0x9D, 0xAC, 0xBA, 0x2C, 0x25, 0x5F, 0x3E, 0x3F,
    0xD7, 0x88, 0x94, 0xB0, 0xB1, 0xB2, 0xFC, 0xD6, 0xFB, 0x60, 0x3A, 0x23, 0x40, 0x27, 0x3D, 0x22,
    0xF8, 0x61, 0x62, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x96, 0xA4, 0xF3, 0xAF, 0xAE, 0xC5,
    0x8C, 0x6A, 0x6B, 0x6C, 0x6D, 0x6E, 0x6F, 0x70, 0x71, 0x72, 0x97, 0x87, 0xCE, 0x93, 0xF1, 0xFE,
    0xC8, 0x7E, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0xEF, 0xC0, 0xDA, 0x5B, 0xF2, 0xF9,
    0xB5, 0xB6, 0xFD, 0xB7, 0xB8, 0xB9, 0xE6, 0xBB, 0xBC, 0xBD, 0x8D, 0xD9, 0xBF, 0x5D, 0xD8, 0xC4,
    0x7B, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0xCB, 0xCA, 0xBE, 0xE8, 0xEC, 0xED,
    0x7D, 0x4A, 0x4B, 0x4C, 0x4D, 0x4E, 0x4F, 0x50, 0x51, 0x52, 0xA1, 0xAD, 0xF5, 0xF4, 0xA3, 0x8F,
    0x5C, 0xE7, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0xA0, 0x85, 0x8E, 0xE9, 0xE4, 0xD1,
    0x30, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0xB3, 0xF7, 0xF0, 0xFA, 0xA7, 0xFF,
};

// Works in place, one byte for one, so the length stays the same and a zero byte does not end the
// conversion. A null buffer is ignored.
void ConvertToAscii(unsigned char* buffer, int length) {
  for (int k = 0; buffer != nullptr && k < length; ++k) buffer[k] = EbcdicToAscii[buffer[k]];
}

void ConvertToEbcdic(unsigned char* buffer, int length) {
  for (int k = 0; buffer != nullptr && k < length; ++k) buffer[k] = AsciiToEbcdic[buffer[k]];
}

// ===========================================================================
// Formatting
// ===========================================================================

namespace {

// The locale's text of `t` under `format` in `buffer` (32 bytes): its
// length, or 31 blanks when the text does not fit.
int LocaleText(char* buffer, const char* format, struct tm* t) {
  // With -1 mktime works out daylight saving itself. It also fills in the weekday and the day of
  // the year, which a locale's format may use and the callers do not set.
  t->tm_isdst = -1;
  std::mktime(t);
  size_t n = std::strftime(buffer, 32, format, t);
  // strftime gives 0 when the text and its terminator exceed 32 bytes and leaves the buffer
  // undefined, hence the blanks.
  if (n == 0) {
    std::memset(buffer, ' ', 31);
    buffer[31] = '\0';
    return 31;
  }
  return static_cast<int>(n);
}

}  // namespace

int outFmtDate(OutputStream* stream, char* buffer, int year, int month, int day) {
  if (buffer == nullptr) return 0;
  if (PS_LOCALE_ENABLED) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    // Noon keeps an hour's shift by mktime from moving the result to a neighbouring day.
    t.tm_hour = 12;
    return LocaleText(buffer, "%x", &t);
  }
  int d = 0, t = 0, n = 0;
  LanguageCodes(stream, &d, &t, &n);
  // 27 January 2004 is 01/27/2004 under code 1 and 2004-01-27 under code 3. An unknown code gives
  // an empty string and length 0.
  switch (d) {
    case 1: return std::snprintf(buffer, 32, "%.2d/%.2d/%.4d", month, day, year);
    case 2: return std::snprintf(buffer, 32, "%.2d-%.2d-%.4d", day, month, year);
    case 3: return std::snprintf(buffer, 32, "%.4d-%.2d-%.2d", year, month, day);
    case 4: return std::snprintf(buffer, 32, "%.2d.%.2d.%.4d", day, month, year);
    case 5: return std::snprintf(buffer, 32, "%.4d.%.2d.%.2d", year, month, day);
    default: buffer[0] = '\0'; return 0;
  }
}

int outFmtTime(OutputStream* stream, char* buffer, int hour, int minute, int second) {
  if (buffer == nullptr) return 0;
  if (PS_LOCALE_ENABLED) {
    struct tm t = {};
    // A fixed date, 1 January 2000, since mktime needs a whole date and only the time is printed.
    t.tm_year = 100;
    t.tm_mon = 0;
    t.tm_mday = 1;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return LocaleText(buffer, "%X", &t);
  }
  int d = 0, t = 0, n = 0;
  LanguageCodes(stream, &d, &t, &n);
  switch (t) {
    case 1: return std::snprintf(buffer, 32, "%.2d:%.2d:%.2d", hour, minute, second);
    case 2: return std::snprintf(buffer, 32, "%.2d,%.2d,%.2d", hour, minute, second);
    case 3: return std::snprintf(buffer, 32, "%.2d.%.2d.%.2d", hour, minute, second);
    case 4: {
      // Twelve-hour clock: hour 0 is shown as 12 with A, hour 12 as 12 with P, and hour 13 as 01
      // with P.
      int h = hour % 12 == 0 ? 12 : hour % 12;
      return std::snprintf(buffer, 32, "%.2d:%.2d:%.2d%c", h, minute, second, hour < 12 ? 'A' : 'P');
    }
    default: buffer[0] = '\0'; return 0;
  }
}

char* outFmtNumber(OutputStream* stream, char* buffer, uint32_t value, int width, int decimals) {
  if (buffer == nullptr) return nullptr;
  // The decimals and the point must fit, so 2 decimals need a width of at least 3. A narrower
  // field is filled with plus signs.
  if (width <= 0 || width - 1 < decimals) return FillPlus(buffer, width);
  char thousands = ',', decimal = '.';
  NumberSeparators(stream, &thousands, &decimal);
  return FormatDigits(buffer, value, width, decimals, thousands, decimal);
}

char* outFmtI64(OutputStream* stream, char* buffer, uint32_t low, uint32_t high, int width, int decimals) {
  if (buffer == nullptr) return nullptr;
  // With decimals there must also be room for the digit before the point: 2 decimals need 4
  // columns, as in 0.05.
  if (width <= 0 || (decimals > 0 && width < decimals + 2)) return FillPlus(buffer, width);
  char thousands = ',', decimal = '.';
  NumberSeparators(stream, &thousands, &decimal);
  // The low word comes first in the parameter list.
  uint64_t value = (static_cast<uint64_t>(high) << 32) | low;
  return FormatDigits(buffer, value, width, decimals, thousands, decimal);
}

namespace {
// The member pointer lets one function serve all three codes. The default language alone changes,
// so a registered stream with a language of its own keeps its formats. The code is not checked
// here; the formatters deal with unknown ones.
void SetDefaultCode(int LanguageRecord::*field, int code) {
  OUTV* outv = out::Outv();
  if (outv != nullptr) pkAcquireMutex(&outv->mutex);
  if (out::DefLangP != nullptr) out::DefLangP->*field = code;
  if (outv != nullptr) pkReleaseMutex(&outv->mutex);
}
}  // namespace

void outSetDateFmt(int code) { SetDefaultCode(&LanguageRecord::dateFormat, code); }
void outSetTimeFmt(int code) { SetDefaultCode(&LanguageRecord::timeFormat, code); }
void outSetNumFmt(int code) { SetDefaultCode(&LanguageRecord::numberFormat, code); }

int Num2Int(const char* text, int* value) {
  if (text == nullptr || text[0] == '\0') return 1;
  // Digits only, so a sign, a blank or a decimal point makes the text invalid. *value is written
  // on success alone.
  for (const char* p = text; *p != '\0'; ++p)
    if (*p < '0' || *p > '9') return 1;
  // Read as a double, which holds each int exactly and takes a very long run of digits without
  // integer overflow. So 2147483647 is accepted and 2147483648 refused.
  double d = std::strtod(text, nullptr);
  if (d > 2147483647.0) return 1;
  int v = static_cast<int>(d);
  if (static_cast<double>(v) != d) return 1;
  if (value != nullptr) *value = v;
  return 0;
}

// Changes the letters a to z in place whatever the locale, so other bytes, accented letters among
// them, stay as they are. Null comes back as null.
char* strUpper(char* text) {
  for (char* p = text; p != nullptr && *p != '\0'; ++p)
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  return text;
}

// ===========================================================================
// Files
// ===========================================================================

char* pkGetDirVar(char* buffer) {
  // The directory is appended to what the buffer already holds, so the caller must pass a
  // terminated string, normally an empty one. With the variable unset the buffer stays as it was.
  if (buffer == nullptr) return buffer;
  const char* dir = std::getenv("ZOZUZAR_DIR");
  // A directory name longer than a path may be is not used: callers' buffers
  // hold a path of at most 4096 characters.
  if (dir == nullptr || dir[0] == '\0' || std::strlen(dir) > 4096) return buffer;
  std::strcat(buffer, dir);
  size_t n = std::strlen(buffer);
  // File names are appended directly, so "/srv/data" must become "/srv/data/".
  if (n > 0 && buffer[n - 1] != '/') std::strcat(buffer, "/");
  return buffer;
}

namespace {

FILE* SysFopen(const char* path, const char* mode, int* result) {
  int flags = 0;
  // Set before the checks, so that a bad path or mode also reports a failed open; psFdopenRegular
  // receives the same pointer.
  if (result != nullptr) *result = PS_FILE_OPEN_FAILED;
  if (path == nullptr || ModeFlags(mode, &flags) != 0) {
    errno = EINVAL;
    return nullptr;
  }
  return psFdopenRegular(path, flags, mode, result);
}

}  // namespace

FILE* psSysFopen(const char* path, const char* mode) { return SysFopen(path, mode, nullptr); }

FILE* psSysFopen64(const char* path, const char* mode) { return psSysFopen(path, mode); }

// A null file gives EOF, so the result of a failed open can be passed on.
int psSysFclose(FILE* file) { return file != nullptr ? std::fclose(file) : EOF; }

FILE* pkFopenRegular(const char* name, const char* mode, int* result) {
  if (result != nullptr) *result = PS_FILE_OPEN_FAILED;
  if (name == nullptr || mode == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  // This one name is opened as given, without the server directory, and its flags come from single
  // letters of the mode instead of the ModeFlags table. When written, it uses O_SYNC, so a write
  // waits until the data has reached the device.
  if (std::strcmp(name, "zozuzar.dsk") == 0) {
    int flags;
    if (std::strchr(mode, 'r') != nullptr) flags = O_RDONLY;
    else flags = O_RDWR | O_CREAT | O_SYNC | (std::strchr(mode, 'a') ? O_APPEND : 0) |
                 (std::strchr(mode, 'w') ? O_TRUNC : 0);
    return psFdopenRegular(name, flags, mode, result);
  }
  // A name starting with "." or "/" is used as it stands. Others go under the server directory, or
  // stay relative to the current one when that is not set.
  if (name[0] == '.' || name[0] == '/') return SysFopen(name, mode, result);
  char path[8192] = "";
  pkGetDirVar(path);
  // The sum must stay below the buffer size to leave a byte for the terminator. *result still
  // holds the failure set at the top.
  if (std::strlen(path) + std::strlen(name) >= sizeof(path)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  std::strcat(path, name);
  return SysFopen(path, mode, result);
}

FILE* pkFopen(const char* name, const char* mode) { return pkFopenRegular(name, mode, nullptr); }

int pkFclose(FILE* file) { return psSysFclose(file); }

// ===========================================================================
// Console writing
// ===========================================================================

int psPuts(const char* text, FILE* file, int, int, int timeStamp) {
  // Output that is not allowed returns 0, the same as a successful write, so callers do not treat
  // it as an error.
  if (!PsConsoleOutputAllowed() || text == nullptr) return 0;
  FILE* f = file != nullptr ? file : stdout;
  if (timeStamp) {
    char stamp[64] = "";
    pkFmtMsecTime(stamp);
    // Stamp and text are joined first and go out in a single fputs, so another thread's output
    // cannot come between them.
    std::string line;
    try {
      // All the room is reserved here, inside the try, so the appends below do not allocate. If it
      // fails, a fixed message that needs no memory replaces the text.
      line.reserve(std::strlen(stamp) + 1 + std::strlen(text));
    } catch (...) {
      return std::fputs("BQX9999D Unable to allocate memory to output a console message!", f) < 0 ? EOF : 0;
    }
    line.append(stamp).append(" ").append(text);
    return std::fputs(line.c_str(), f) < 0 ? EOF : 0;
  }
  return std::fputs(text, f) < 0 ? EOF : 0;
}

int psPutc(int character, FILE* file) {
  // Returns 0 when output is not allowed; otherwise the result is that of fputc, the character
  // written or EOF.
  if (!PsConsoleOutputAllowed()) return 0;
  return std::fputc(character, file != nullptr ? file : stdout);
}

// ===========================================================================
// Dumps
// ===========================================================================

namespace {
// A byte as a dump shows it: printable characters as they are, every other
// byte as a full stop. "~" is the line break of the texts, so it is shown as
// a full stop too and a dump keeps one line per 16 bytes.
char Shown(unsigned char c) { return (c >= 0x20 && c < 0x7F && c != '~') ? static_cast<char>(c) : '.'; }
}  // namespace

// One line per 16 bytes: offset, hex in four groups of four bytes, then the characters in quotes.
// With 18 bytes the second line starts at offset 000010 and holds two bytes.
void DumpStr(OutputStream* stream, const unsigned char* bytes, int length) {
  if (bytes == nullptr) return;
  for (int offset = 0; offset < length; offset += 16) {
    std::string line;
    char buf[32];
    std::snprintf(buf, sizeof(buf), "+0x%6.6X:  ", offset);
    line += buf;
    for (int k = 0; k < 16; ++k) {
      if (offset + k < length) {
        std::snprintf(buf, sizeof(buf), "%2.2X", bytes[offset + k]);
        line += buf;
      } else {
        // Blanks stand in for missing bytes, so the quoted text of a short last line starts in the
        // same column as the others.
        line += "  ";
      }
      // A gap follows bytes 4, 8 and 12, but not the last, where the wider gap before the quote
      // comes.
      if (k % 4 == 3 && k < 15) line += ' ';
    }
    line += "   \"";
    for (int k = 0; k < 16 && offset + k < length; ++k) line += Shown(bytes[offset + k]);
    line += "\"";
    outPrintf(stream, "%s~", line.c_str());
  }
}

void DumpStrWithOrigin(OutputStream* stream, const unsigned char* bytes, int length) {
  DumpStr(stream, bytes, length);
}

// The form picks the notation: 0 shows EBCDIC bytes as text, 1 and 4 show the bytes as they are, 2
// is unbroken hex and 3 is grouped hex. Another form prints an empty string. All goes out in one
// call, with no line break added at the end.
void PrintStr(OutputStream* stream, const unsigned char* bytes, int length, int form) {
  if (bytes == nullptr) return;
  std::string out;
  char buf[8];
  for (int k = 0; k < length; ++k) {
    unsigned char c = bytes[k];
    switch (form) {
      case 0: {
        out += Shown(EbcdicToAscii[c]);
        break;
      }
      case 1: case 4:
        out += Shown(c);
        break;
      case 2:
        std::snprintf(buf, sizeof(buf), "%.2X", c);
        out += buf;
        break;
      case 3:
        std::snprintf(buf, sizeof(buf), "%.2X", c);
        out += buf;
        // A blank follows every fourth byte and a line break replaces it after every 32nd, so 6
        // bytes print as 01020304 0506.
        if (k % 4 == 3) out += ((k + 1) % 32 == 0) ? "~" : " ";
        break;
      default:
        break;
    }
  }
  outPrintf(stream, "%s", out.c_str());
}

void PrintStats(OutputStream* stream, const Statistic* statistic) {
  // A null record and one without samples are treated alike, so no means or limits are printed
  // without data behind them.
  if (statistic == nullptr || statistic->count == 0) {
    outPrintf(stream, "  *** no sampled data ***");
    return;
  }
  outPrintf(stream, "  Mean=%3.2f, StdDev=%3.2f, Min=%3.2f, Max=%3.2f, Samples=%d", statistic->mean,
            std::sqrt(statistic->variance), statistic->minimum, statistic->maximum,
            static_cast<int>(statistic->count));
}

// ===========================================================================
// Banners and SHOW output
// ===========================================================================

int BuildDate() {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char month[4] = "";
  int day = 0, year = 0;
  if (std::sscanf(KVOGENDT, "%3s %d %d", month, &day, &year) != 3) return 0;
  int m = 0;
  while (m < 12 && std::strcmp(kMonths[m], month) != 0) ++m;
  // A month not in the table gives 0, like a date that cannot be parsed.
  if (m == 12) return 0;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The extra day counts only once February has passed: 1 March 2004 is day 1 + 31 + 29 = 61.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int yday = day;
  for (int k = 0; k < m; ++k) yday += kDays[k] + (k == 1 && leap ? 1 : 0);
  // The last digit of the year followed by the day of the year. "Jan 27 2004" gives 4 * 1000 + 27
  // = 4027, which the banner prints as 04027.
  return 1000 * (year % 10) + yday;
}

int BuildTime() {
  int h = 0, mi = 0, s = 0;
  if (std::sscanf(KVOGENTM, "%d:%d:%d", &h, &mi, &s) != 3) return 0;
  // "14:01:40" gives 1401; the seconds are parsed but left out.
  return 100 * h + mi;
}

void PrintBanners(OutputStream* stream) {
  // Nothing is printed for type 0 when there is no driver number.
  if (KVODRIVER <= 0 && bannerType == 0) return;
  static const char* kTypes[] = {"Pre-release", "Patch", "Beta test", "E-fix", "Limited availability"};
  const char* type = (bannerType >= 0 && bannerType <= 4) ? kTypes[bannerType] : "UNKNOWN";
  outPrintf(stream, "****************************************************************~");
  outPrintf(stream, "* %s %d.%d.%d.%d VEK Server (Driver %.4d, Build %.5d.%.4d) *~", type, KVOVERS, KVOREL,
            KVOLEV, KVOSUBLEV, KVODRIVER, BuildDate(), BuildTime());
  if (bannerType == 0 || bannerType == 2)
    outPrintf(stream, "* NOT FOR COMMERCIAL OR PRODUCTION USE                         *~");
  // The description lines appear only for a sublevel above 0 or for type 0. The role decides which
  // table is used, and each table brings its own count.
  if (KVOSUBLEV > 0 || bannerType == 0) {
    const bool server = pkIsServerRole() != 0;
    const char* const* lines = server ? kServerRoleDescriptions : descriptions;
    const int count = server ? static_cast<int>(sizeof kServerRoleDescriptions / sizeof kServerRoleDescriptions[0])
                             : descCount;
    for (int k = 0; k < count; ++k) outPrintf(stream, "* %-60s *~", lines[k]);
  }
  outPrintf(stream, "****************************************************************~");
}

void outShowLanguages(OutputStream* stream) {
  OUTV* outv = out::Outv();
  outPrintf(stream, "---- languages ----~");
  outPrintf(stream, "  Default Language:~");
  // The texts are built under the mutex and written after it is released,
  // since outPrintf takes the same mutex.
  struct Row {
    char name[MSG_LANGUAGE_NAME_MAX + 1];
    char file[4097];
    int kind, low, high, capacity, cached;
  };
  auto copy = [](const LanguageRecord* l, Row* r) {
    std::snprintf(r->name, sizeof(r->name), "%s", l->name);
    std::snprintf(r->file, sizeof(r->file), "%s", l->fileName);
    r->kind = l->sourceKind;
    r->low = l->lowMsg;
    r->high = l->highMsg;
    r->capacity = l->cacheCapacity;
    r->cached = l->cachedCount;
  };
  std::string rows;
  Row def = {};
  bool haveDefault = false;
  int count = 0;
  Row* list = nullptr;
  if (outv != nullptr) pkAcquireMutex(&outv->mutex);
  if (out::DefLangP != nullptr) {
    copy(out::DefLangP, &def);
    haveDefault = true;
  }
  // Counting and copying happen under the same hold of the mutex, so the list cannot grow between
  // the two and overrun the array.
  for (LanguageRecord* l = out::LanguageList; l != nullptr; l = l->next) ++count;
  // The nothrow form matters because an exception here would leave the mutex locked. If memory is
  // short the list is left out, and the default language is still shown.
  list = count > 0 ? new (std::nothrow) Row[count] : nullptr;
  int k = 0;
  for (LanguageRecord* l = out::LanguageList; l != nullptr && list != nullptr; l = l->next) copy(l, &list[k++]);
  if (outv != nullptr) pkReleaseMutex(&outv->mutex);
  auto show = [&](const Row& r) {
    outPrintf(stream, "    Language %s using %s of type %d (%s),~", r.name, r.file, r.kind,
              r.kind == LANG_SOURCE_REPOSITORY ? "Standard" : "Platform Specific");
    outPrintf(stream, "    Min Msg # %d, Max Msg # %d, Max Cached %d, Num Cached %d.~~", r.low, r.high, r.capacity,
              r.cached);
  };
  // The default is printed from its own copy, and appears again below if it is also in the list.
  if (haveDefault) show(def);
  for (int i = 0; i < k; ++i) {
    outPrintf(stream, "Language %d:~", i + 1);
    show(list[i]);
  }
  delete[] list;
}

void outShowMessages(int number, const char* fileName) {
  FILE* file = nullptr;
  if (fileName != nullptr) {
    file = pkFopen(fileName, "w+");
    // A file that cannot be opened does not end the command: file stays null, and the loop below
    // then writes to the console.
    if (file == nullptr) OUT_DIAG("Error initializing file %s - output directed to console.~", fileName);
  }
  LanguageRecord* lang = out::DefLangP;
  // A default language that comes from a catalogue is replaced by the base language, whose
  // messages are listed instead.
  if (lang != nullptr && lang->sourceKind == LANG_SOURCE_CATALOGUE) {
    lang = out::BaseLanguage();
    if (lang == nullptr) {
      std::printf("Error determining languages to process.\n");
      if (file != nullptr) pkFclose(file);
      return;
    }
  }
  if (lang == nullptr) {
    if (file != nullptr) pkFclose(file);
    return;
  }
  // A negative number means all messages from 0 to 9999; otherwise both ends of the range are the
  // one number asked for.
  int first = number >= 0 ? number : 0;
  int last = number >= 0 ? number : 9999;
  OUTV* outv = out::Outv();
  for (int n = first; n <= last; ++n) {
    int nullFlag = 0;
    // Taken for each lookup and released before printing, because outPrintf needs the same mutex.
    // It also lets other threads get at the output service during a long listing.
    if (outv != nullptr) pkAcquireMutex(&outv->mutex);
    MessageRecord* rec = out::OutGetMsg(n, lang, nullptr, &nullFlag, 1);
    if (outv != nullptr) pkReleaseMutex(&outv->mutex);
    // Numbers without a message are skipped silently, which is the normal case when the whole
    // range is run through.
    if (rec == nullptr) continue;
    if (!nullFlag) {
      if (file != nullptr) {
        std::fprintf(file, "Message %d from language %s and file %s\n", n, lang->name, lang->fileName);
        std::fwrite(rec->text, 1, static_cast<size_t>(rec->textLength), file);
        std::fputc('\n', file);
      } else {
        outPrintf(nullptr, "Message %d from language %s and file %s.~", n, lang->name, lang->fileName);
        outPrintf(nullptr, "%s~", rec->text);
      }
    }
    // The record belongs to this loop once OutGetMsg has returned it, so it is freed even when
    // nullFlag kept it from being printed.
    PK_FREE(rec);
  }
  if (file != nullptr) pkFclose(file);
}
