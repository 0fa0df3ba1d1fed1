// String, token and list utilities shared by the whole program: the keyword
// abbreviation rule, tokenisers, character classes and case, string lists
// (`slist`) and integer-pair lists packed into single tracked blocks, random
// numbers, a running statistic and the product information items.
#pragma once

#include <cstdint>

#include "kernel/pk.h"

// A string list is the address of its block: an array of text pointers ended
// by a null pointer, the texts packed at the end of the block. Empty is null.
typedef char** slist;

// Running statistic filled by Sample.
struct Statistic {
  uint32_t count;
  double mean;
  double variance;
  double maximum;
  double minimum;
};

// State of StringToken.
struct StringTokenState {
  char* next;  // where the next token starts, or null at the end
};

int Abbrev(const char* word, const char* keyword, int minimum);
int StrCmpNoCase(const char* a, const char* b);
int CompareNstr(const char* a, int lengthA, const char* b, int lengthB);
int HexCmp(const char* a, const char* b, int length);

char* GetToken(char** cursor, char* out);
char* GetLToken(char** cursor, char* out, int maximum);
char* StringToken(StringTokenState* state, const char* delimiters);
char* GetListItem(char** cursor, char* out);
char* GetQuotedToken(char** cursor, char* out);
char* GetQuotedListItem(char** cursor, char* out);
char* EnquoteString(char* out, const char* in);
char* DequoteString(char* out, const char* in);
char* StripWhiteSpace(char* out, const char* in);

int IsNumericStr(const char* text);
int IsAlphaNumericStr(const char* text);
int IsHexStr(const char* text);
int IsValidPrefix(const char* text);
uint32_t Hex2Int(const char* text);
char* StrUpper(char* text);
char* StrLower(char* text);
void MemUpper(char* buffer, int count);
void MemLower(char* buffer, int count);

slist AddString(const char* text, slist list);
slist AddStringInt(const char* text, int32_t value, slist list);
int32_t GetStringIntItem(const char* text);
void SortStringList(slist list);
int IsStringInList(const char* text, slist list);
slist DelString(const char* text, slist list);
void* ExtendList(int type, int added, int count, void* oldArray, int* newCount, void** newArray);

int32_t* AddIntPair(int32_t first, int32_t second, int32_t* list);
int32_t* GetIntPair(int32_t* list, int32_t* first, int32_t* second, int32_t* cursor);

int32_t RandInt(int32_t* seed);
void Sample(double value, Statistic* statistic);
double I64toMB(HiLo64 bytes);
int prodGetInfo(char* out, int item);
