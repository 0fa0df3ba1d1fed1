// String, token and list utilities shared by the whole program: the keyword
// abbreviation rule, tokenisers, character classes and case, string lists
// (`slist`) and integer-pair lists packed into single tracked blocks, random
// numbers, a running statistic and the product information items.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kernel/pk.h"

// A string list is the address of its block: an array of text pointers ended
// by a null pointer, the texts packed at the end of the block. Empty is null.
typedef char** slist;

// Running statistic filled by Sample: the population mean and variance of
// the samples so far. A count of 0 or below means no sample yet.
struct Statistic {
  int32_t count;
  double mean;
  double variance;
  double maximum;
  double minimum;
};

// State of StringToken. The caller points `next` at the text to split; the
// text is written into (each delimiter found becomes a zero).
struct StringTokenState {
  char* next;  // where the next token starts, or null at the end
};

// Elements of ExtendList.
enum ExtendListType { EXTEND_LIST_4_BYTES = 1, EXTEND_LIST_8_BYTES = 2 };

// Size of the caller's buffer for prodGetInfo: a longer item text is cut.
constexpr int PROD_INFO_SIZE = 2000;
// Product information items are numbered 1 to PROD_INFO_ITEMS.
constexpr int PROD_INFO_ITEMS = 13;
// Name of the product information file, under the server directory.
constexpr const char* PROD_INFO_FILE = "oemprod.txt";

// Abbreviation and comparison ----------------------------------------------

// 1 when `word` abbreviates `keyword`: not empty, not longer than the keyword,
// and its first max(length, minimum) characters equal the keyword's (exact
// bytes: callers upper-case the word). A word shorter than the minimum fails.
int Abbrev(const char* word, const char* keyword, int minimum);
// -1, 0 or 1 comparing with lower-case letters upper-cased, characters as
// signed bytes; the shorter text sorts first.
int StrCmpNoCase(const char* a, const char* b);
// -1, 0 or 1 comparing two counted texts bytewise; on an equal common part
// the shorter sorts first.
int CompareNstr(const char* a, int lengthA, const char* b, int lengthB);
// -1, 0 or 1 comparing `length` hexadecimal digits by value (any other
// character counts as 255).
int HexCmp(const char* a, const char* b, int length);

// Copies `text` (null copies as "") into `target` of `size` bytes, cut to
// size - 1 bytes and ended by a zero; nothing when `size` is 0.
void StrCopyCut(char* target, size_t size, const char* text);

// Tokens and list items. Each advances the caller's cursor. A blank is any
// white-space character of the locale. ---------------------------------------

// Copies the next blank-delimited token into `out` (empty at the end of the
// text) and leaves the cursor just after it. Returns `out`.
char* GetToken(char** cursor, char* out);
// The same, copying at most `maximum` characters (`out` holds maximum + 1);
// the cursor stays after the last character copied.
char* GetLToken(char** cursor, char* out, int maximum);
// The next token of `state->next` ended by any of `delimiters`, which is
// overwritten by a zero; null when the rest is empty. Two delimiters in a row
// give an empty token.
char* StringToken(StringTokenState* state, const char* delimiters);
// Copies the next comma-separated item, stripped of blanks, into `out` and
// consumes its comma; null at the end of the text.
char* GetListItem(char** cursor, char* out);
char* GetQuotedToken(char** cursor, char* out);     // as GetToken
char* GetQuotedListItem(char** cursor, char* out);  // as GetListItem
char* EnquoteString(char* out, const char* in);     // copies unchanged
char* DequoteString(char* out, const char* in);     // copies unchanged
// Copies `in` without leading and trailing blanks; `out` may be `in`.
char* StripWhiteSpace(char* out, const char* in);

// Character classes and case -------------------------------------------------

int IsNumericStr(const char* text);       // 1: not empty, decimal digits only
int IsAlphaNumericStr(const char* text);  // 1: not empty, A-Z 0-9 _ . - + & only
int IsHexStr(const char* text);           // 1: not empty, hexadecimal digits only
// 1 for a volume-name prefix: parts split at "." of 1 to 8 characters of
// A-Z 0-9 # @ $ -, each beginning with A-Z # @ $.
int IsValidPrefix(const char* text);
// The value of a hexadecimal text; 4294967295 for a null or empty text, one
// with any other character, or one whose value exceeds 32 bits.
uint32_t Hex2Int(const char* text);
// Case of a text in place, character by character as the locale splits it;
// multi-byte characters are left alone. Return `text`.
char* StrUpper(char* text);
char* StrLower(char* text);
// Case of every letter among `count` bytes (zeros are passed over).
void MemUpper(char* buffer, int count);
void MemLower(char* buffer, int count);

// String lists (tracked blocks named "slist", freed with PK_FREE). Every call
// that can grow a list returns the list to use from then on; null when memory
// ran out, the caller's list then still valid. --------------------------------------------

slist AddString(const char* text, slist list);
// The same, with a 32-bit value stored after the text's zero.
slist AddStringInt(const char* text, int32_t value, slist list);
// The value stored after an entry of a list built by AddStringInt.
int32_t GetStringIntItem(const char* text);
void SortStringList(slist list);  // ascending byte order; the texts stay put
// Index of the first entry equal to `text`; -1 when absent or on a null.
int IsStringInList(const char* text, slist list);
// The list without the first entry equal to `text` (null when none is left);
// the old block is freed when a new one is built. For lists of AddString.
slist DelString(const char* text, slist list);
// Replaces `oldArray` of `count` elements (ExtendListType) by a zeroed array
// of count + added elements holding the old ones, frees the old array and
// returns the new one (also in *newArray, its size in *newCount); null on a
// bad type or argument, or without memory (the old array then stays).
void* ExtendList(int type, int added, int count, void* oldArray, int* newCount, void** newArray);

// Integer-pair lists (tracked blocks named "ilist", freed with PK_FREE): pairs
// kept in ascending order of first, then second, without duplicates. ---------------------------

// Inserts a pair and returns the list to use from then on (the same list
// when the pair is present); null without memory or for a damaged list.
int32_t* AddIntPair(int32_t first, int32_t second, int32_t* list);
// The pair at `cursor` (the first pair for a null cursor) into *first and
// *second; returns the cursor of the next pair, or null when there is no
// pair at the cursor (the outputs then stay unchanged).
int32_t* GetIntPair(int32_t* list, int32_t* first, int32_t* second, int32_t* cursor);

// Others ---------------------------------------------------------------------

// Next value of the multiplicative generator (seed x 16807 mod 2^31 - 1);
// stored back in *seed. A seed of 0 stays 0.
int32_t RandInt(int32_t* seed);
// Adds a sample to a running statistic.
void Sample(double value, Statistic* statistic);
// A byte count in megabytes; 0.0 from 2^31 megabytes on.
double I64toMB(HiLo64 bytes);
// Product information item 1 to PROD_INFO_ITEMS into `out` (PROD_INFO_SIZE
// bytes), from the product information file or else the built-in default:
// 0; 1 for another item number.
int prodGetInfo(char* out, int item);
