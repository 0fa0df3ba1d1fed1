// Security tokens: a text and a date and time enciphered under a key derived
// from a secret and written as lower-case hexadecimal. The web
// administration carries an administrator's token in its addresses and the
// administrative sign-on accepts one in place of a password. The cipher is in
// kernel/des.cpp; the layout is in kernel/README.md.
#include <cstring>

#include "kernel/des.h"
#include "kernel/out.h"
#include "kernel/pk.h"

namespace {

// Hour, minute and second 0 are written as 99, so that no zero byte stands
// in the time fields of the clear text.
constexpr unsigned char kZeroTime = 99;
constexpr int kDateBytes = 7;  // year (2), month, day, hour, minute, second

void WipeSecret(char* secret) {
  if (secret != nullptr) pkWipe(secret, std::strlen(secret));
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The key of a secret: the secret written twice in a row, derived with
// desEncodeKey, opened as a schedule. The secret is zeroed either way.
int OpenSecretKey(char* secret, DesKeySchedule** schedule) {
  size_t length = std::strlen(secret);
  if (length > static_cast<size_t>(INT32_MAX / 2)) {
    WipeSecret(secret);
    return -1;
  }
  size_t doubled = 2 * length;
  auto* keyText = static_cast<char*>(PK_ALLOC(doubled == 0 ? 1 : doubled));
  if (keyText == nullptr) {
    WipeSecret(secret);
    return -1;
  }
  std::memcpy(keyText, secret, length);
  std::memcpy(keyText + length, secret, length);
  WipeSecret(secret);
  uint32_t key[2];
  int rc = desEncodeKey(keyText, static_cast<int>(doubled), key);
  pkWipe(keyText, doubled);
  PK_FREE(keyText);
  if (rc == 0) rc = desOpenKey(key[0], key[1], schedule);
  pkWipe(key, sizeof key);
  return rc == 0 ? 0 : -1;
}

int Encipher(char* secret, unsigned char* bytes, int length, int direction) {
  DesKeySchedule* schedule = nullptr;
  if (OpenSecretKey(secret, &schedule) != 0) return -1;
  unsigned char chain[DES_BLOCK_SIZE];
  desGetChainingValue(chain);
  int rc = desEncodeData(schedule, direction, chain, bytes, length);
  pkWipe(chain, sizeof chain);
  desCloseKey(schedule);
  return rc == 0 ? 0 : -1;
}

void ClearOutputs(char* textOut, PackedDate* dateOut) {
  if (textOut != nullptr) textOut[0] = '\0';
  if (dateOut != nullptr) *dateOut = DATE_NONE;
}

}  // namespace

int EncodeBuffer(char* text, char* secret, unsigned char* block, int length) {
  if (text == nullptr || secret == nullptr || block == nullptr || length < 0 ||
      length > SECURITY_TOKEN_MAX / 2) {
    WipeSecret(secret);
    if (text != nullptr) text[0] = '\0';
    return -2;
  }
  if (Encipher(secret, block, length, DES_ENCIPHER) != 0) {
    text[0] = '\0';
    return -1;
  }
  // From the end backwards, so that `text` may be the block's own buffer.
  static const char kDigits[] = "0123456789abcdef";
  text[2 * length] = '\0';
  for (int i = length - 1; i >= 0; --i) {
    unsigned char byte = block[i];
    text[2 * i] = kDigits[byte >> 4];
    text[2 * i + 1] = kDigits[byte & 0xF];
  }
  return 0;
}

int DecodeBuffer(char* token, char* secret) {
  if (token == nullptr || secret == nullptr) {
    WipeSecret(secret);
    return -2;
  }
  size_t characters = std::strlen(token);
  if (characters % 2 != 0 || characters > static_cast<size_t>(SECURITY_TOKEN_MAX)) {
    WipeSecret(secret);
    return -2;
  }
  for (size_t i = 0; i < characters; ++i) {
    if (HexValue(token[i]) < 0) {
      WipeSecret(secret);
      return -2;
    }
  }
  int length = static_cast<int>(characters / 2);
  auto* bytes = reinterpret_cast<unsigned char*>(token);
  for (int i = 0; i < length; ++i) {
    bytes[i] = static_cast<unsigned char>(HexValue(token[2 * i]) << 4 | HexValue(token[2 * i + 1]));
  }
  token[length] = '\0';
  if (Encipher(secret, bytes, length, DES_DECIPHER) != 0) return -1;
  return length;
}

int MakeSecurityToken(const char* text, PackedDate date, char* secret, char* tokenOut) {
  if (text == nullptr || secret == nullptr || tokenOut == nullptr) {
    WipeSecret(secret);
    if (tokenOut != nullptr) tokenOut[0] = '\0';
    return -2;
  }
  size_t textLength = std::strlen(text);
  if (textLength > static_cast<size_t>(SECURITY_TOKEN_TEXT_MAX)) {
    WipeSecret(secret);
    tokenOut[0] = '\0';
    return -2;
  }
  int length = static_cast<int>(textLength) + kDateBytes;
  unsigned char block[SECURITY_TOKEN_MAX / 2];
  std::memcpy(block, text, textLength);
  unsigned char* stamp = block + textLength;
  SetTwo(stamp, 1900u + date.year);
  stamp[2] = date.mon;
  stamp[3] = date.day;
  stamp[4] = date.hour == 0 ? kZeroTime : date.hour;
  stamp[5] = date.min == 0 ? kZeroTime : date.min;
  stamp[6] = date.sec == 0 ? kZeroTime : date.sec;
  int rc = EncodeBuffer(tokenOut, secret, block, length);
  pkWipe(block, sizeof block);
  return rc;
}

int OpenSecurityToken(char* token, const char* text, char* secret, char* textOut, PackedDate* dateOut) {
  ClearOutputs(textOut, dateOut);
  if (token == nullptr || text == nullptr || secret == nullptr || textOut == nullptr || dateOut == nullptr)
    return -1;
  size_t characters = std::strlen(token);
  size_t textLength = std::strlen(text);
  if (characters / 2 != textLength + kDateBytes) return 1;
  if (characters % 2 != 0) {
    OUT_DIAG("Invalid Password Length~");
    return 1;
  }
  if (DecodeBuffer(token, secret) < 0) return 1;
  const auto* bytes = reinterpret_cast<const unsigned char*>(token);
  if (std::memcmp(bytes, text, textLength) != 0) return 1;

  const unsigned char* stamp = bytes + textLength;
  auto timeField = [](unsigned char byte) { return byte == kZeroTime ? static_cast<unsigned char>(0) : byte; };
  unsigned year = GetTwo(stamp);
  PackedDate date;
  date.year = static_cast<uint8_t>(year - 1900);
  date.mon = stamp[2];
  date.day = stamp[3];
  date.hour = timeField(stamp[4]);
  date.min = timeField(stamp[5]);
  date.sec = timeField(stamp[6]);
  // A year that does not fit the date's year byte would wrap to another date.
  if (year < 1900 || year > 1900 + DATE_LATEST_YEAR) return 1;
  if (date.mon < 1 || date.mon > 12 || date.day < 1 || date.day > 31 || date.hour > 23 || date.min > 59 ||
      date.sec > 59)
    return 1;
  std::memcpy(textOut, text, textLength + 1);
  *dateOut = date;
  return 0;
}
