// des: the DES block cipher in cipher-block chaining, the derivation of DES
// keys from texts, random keys, and the security tokens built on them. The
// cipher is in kernel/des.cpp, the tokens in kernel/security_token.cpp; the
// CRC-32 of verbs and frames is in kernel/crc.h. See kernel/README.md ("DES,
// CRC-32 and security tokens") for the chaining rule and the token layout.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/date.h"

// ---------------------------------------------------------------------------
// Key schedules and the cipher
// ---------------------------------------------------------------------------

// The expanded form of one 8-byte key (480 bytes): the 56 key bits left
// after the parity bits are dropped, as two rows of 28 one-bit words, then
// the 16 round subkeys in encryption order as 32 words (two 24-bit halves per
// round), then the same 32 words in decryption order.
struct DesKeySchedule {
  uint32_t keyBits[2][28];
  uint32_t encrypt[32];
  uint32_t decrypt[32];
};

constexpr int DES_BLOCK_SIZE = 8;
constexpr int DES_ENCIPHER = 0;
constexpr int DES_DECIPHER = 1;

// An 8-byte key travels as two 32-bit words taken from the key's memory: key
// bytes 1 to 4 are the bytes of the first word in memory order, bytes 5 to 8
// those of the second. The lowest bit of each key byte (parity) is ignored.
// desKeyWords and desKeyBytes convert between the two forms.
void desKeyWords(const unsigned char* keyBytes, uint32_t* keyWord1, uint32_t* keyWord2);
void desKeyBytes(uint32_t keyWord1, uint32_t keyWord2, unsigned char* keyBytes);

// Builds the schedule of a key in tracked memory: 0, or -1 when it cannot be
// allocated (or scheduleOut is null).
int desOpenKey(uint32_t keyWord1, uint32_t keyWord2, DesKeySchedule** scheduleOut);
// The same for a key given as its 8 bytes (the words taken from them are
// wiped).
int desOpenKeyBytes(const unsigned char* keyBytes, DesKeySchedule** scheduleOut);
// Rebuilds an existing schedule for another key.
void desReopenKey(DesKeySchedule* schedule, uint32_t keyWord1, uint32_t keyWord2);
// Clears and frees a schedule; null does nothing.
void desCloseKey(DesKeySchedule* schedule);

// Enciphers (DES_ENCIPHER) or deciphers (DES_DECIPHER) `length` bytes in
// place in cipher-block chaining from the 8-byte `chainingValue`, which is
// never written back. A last block of r < 8 bytes is XORed with the first r
// bytes of the encipherment of the last whole ciphertext block (of the
// chaining value when there is none), so the length does not change. 0, or
// -1 for a null argument, a negative length or an unknown direction.
int desEncodeData(const DesKeySchedule* schedule, int direction, const unsigned char* chainingValue,
                  unsigned char* buffer, int length);

// Derives an 8-byte key (two words, memory order) from `length` bytes of
// `text`: the text, zero-padded to whole 8-byte blocks (at least one), is
// enciphered under the fixed key and the fixed chaining value of the protocol
// settings; the last ciphertext block is the key. 0, or -1 when memory is
// short or an argument is bad.
int desEncodeKey(const char* text, int length, uint32_t* keyOut);

// A fresh random 8-byte key (two words, memory order) from the operating
// system's random source: 0, or -1 when the source fails.
int desRandomKey(uint32_t* keyOut);
// `length` bytes from the operating system's random source: 0, or -1.
int desRandomBytes(void* out, size_t length);

// ---------------------------------------------------------------------------
// Protocol settings
// ---------------------------------------------------------------------------

// The two values that every peer of the verb protocol must share: the fixed
// key of desEncodeKey and the fixed chaining value (one printable byte
// repeated eight times) that key derivation, sign-on challenges, verb
// encryption and stored passwords use. They are secrets of the protocol:
// never logged, traced or shown. The defaults are written in kernel/README.md
// so that another peer can be configured to match.
struct DesProtocolSettings {
  unsigned char fixedKey[DES_BLOCK_SIZE];
  unsigned char chain[DES_BLOCK_SIZE];
};

// The settings in force (a copy).
void desGetProtocolSettings(DesProtocolSettings* out);
// Replaces the settings (set at start-up, before sessions run): 0, or -1 for
// a null argument or a chaining value that is not one printable byte
// repeated eight times (the settings then stay as they were).
int desSetProtocolSettings(const DesProtocolSettings* settings);
// Back to the built-in defaults.
void desResetProtocolSettings();
// The fixed chaining value in force, 8 bytes into `out`.
void desGetChainingValue(unsigned char* out);

// ---------------------------------------------------------------------------
// Security tokens
// ---------------------------------------------------------------------------

// A token is the text, the year (16 bits, big-endian), month, day, hour,
// minute and second (0 written as 99) enciphered under a key derived from a
// secret and written as lower-case hexadecimal, 2 x (L + 7) characters for a
// text of L bytes. It must fit in SECURITY_TOKEN_MAX characters.
constexpr int SECURITY_TOKEN_MAX = 999;
constexpr int SECURITY_TOKEN_TEXT_MAX = SECURITY_TOKEN_MAX / 2 - 7;  // 492

// Makes the token of `text` and `date` under `secret` into `tokenOut` (room
// for 2 x (strlen(text) + 7) + 1 bytes). The secret's bytes are overwritten
// with zeros, whether the token could be made or not. 0; -1 when the key
// cannot be made; -2 for a null argument or a text longer than
// SECURITY_TOKEN_TEXT_MAX (tokenOut is then empty).
int MakeSecurityToken(const char* text, PackedDate date, char* secret, char* tokenOut);
// Opens a token made from `text` under `secret`: 0 with `textOut` holding the
// text and *dateOut the date; 1 when the token does not open, with `textOut`
// empty and *dateOut all zero; -1 for a null argument. The token buffer is
// deciphered in place and the secret zeroed once the key is derived. An odd
// token length gives the diagnostic "Invalid Password Length~".
int OpenSecurityToken(char* token, const char* text, char* secret, char* textOut, PackedDate* dateOut);
// The enciphering step of MakeSecurityToken: enciphers `length` bytes of
// `block` in place under the key derived from `secret` (then zeroed) and
// writes them as lower-case hexadecimal into `text` (2 x length + 1 bytes).
// 0, -1 when the key cannot be made, -2 for a bad argument.
int EncodeBuffer(char* text, char* secret, unsigned char* block, int length);
// The deciphering step of OpenSecurityToken: turns the hexadecimal `token`
// into bytes in place and deciphers them under the key derived from `secret`
// (then zeroed). The count of bytes, or -1 when the key cannot be made, -2
// for a bad argument, an odd length or a character that is no hexadecimal
// digit (the secret is zeroed in every case).
int DecodeBuffer(char* token, char* secret);
