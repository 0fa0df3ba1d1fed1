// Internals of the output service shared by kernel/output_stream.cpp (the
// service record, streams and their blocks, the console sink),
// kernel/out_message.cpp (messages, texts, diagnostics, events) and
// kernel/out_format.cpp (tables and line filling). The layouts and rules are
// in kernel/README.md ("Output service").
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "kernel/out.h"
#include "kernel/pk.h"

struct LanguageRecord;

// One block of a stream's queue. A writer appends at data[640 - free]; the
// reader takes from data[640 - free - bytesPending]. Freed when its last
// unread byte has been read.
struct DataBlock {
  DataBlock* next;
  int32_t bytesPending;
  int32_t free;
  unsigned char data[640];
};

// A byte queue of output records with one reader.
struct OutputStream {
  OutputStream* next;
  uint8_t catchOptions;
  int32_t cancelled;
  DataBlock* firstBlock;
  DataBlock* lastBlock;
  int32_t buffered;  // bytes queued and not yet read
  int32_t owner;     // receiver number served, 0 for none
  ConditionHandle spaceCondition;  // writers wait here
  ConditionHandle dataCondition;   // the reader waits here
  LanguageRecord* langP;
  int32_t attribute;  // 1: text is upper-cased when the default language asks
  int32_t waitingWriters;  // writers asleep on spaceCondition; a close waits for 0
  int32_t readerWaiting;   // 1 while the reader sleeps on dataCondition
};

// The output service's record (anchor slot 2). The loaded languages and the
// default language are out::LanguageList and out::DefLangP (kernel/msg_int.h),
// guarded by this record's mutex too.
struct OUTV {
  MutexHandle mutex;  // guards everything below, every stream and its blocks
  int32_t cacheCapacity;
  OutputStream* streams;  // newest first
  int32_t consoleRedirected;
  FILE* consoleFile;      // standard output unless redirected
  char redirectName[4096 + 1];
};

namespace out {

constexpr int BLOCK_DATA_SIZE = 640;
constexpr int CATCH_INVALID_BITS = 0x03;

// The service record, or null before outInit.
OUTV* Outv();

// True when `stream` is linked in the service's list (mutex held).
bool IsRegistered(OUTV* outv, OutputStream* stream);

// Queues one whole record to a stream (mutex held). The record is queued
// completely or not at all. Returns 0 when queued, 1 when dropped.
int QueueData(OutputStream* stream, const void* bytes, int length);
// Offers one record to every stream whose catch options and receiver admit
// it (mutex held). `receivers` is the message's 2-byte enabled set.
void BroadcastQueueData(int catchClass, const void* bytes, int length, int number,
                        const unsigned char* receivers);
// Takes the mutex, checks the stream and queues the record.
int QueueRecord(OutputStream* stream, const void* bytes, int length);

// Writes one console line through the console sink (mutex held). `more`
// says more text of the same message follows.
void PutOutBuf(const char* line, int more);
// Console lines of a message and of a free text, cut to the terminal width
// (mutex held).
void PutConsoleMsg(const char* text, int length);
void PutConsoleText(const char* text, int length);

// The console width used by the message and text writers: the terminal's,
// at least 50.
int ConsoleWidth();

// The language whose flags and newline character apply to the default
// output (the default language, or null before outInit).
LanguageRecord* DefaultLanguage();
// The newline character of a language's texts ("~" when none is known).
char NewlineChar(const LanguageRecord* language);

// Turns every "~" not preceded by a backslash into `newline`; "\~" stays.
void FilterNewline(char* text, char newline);

// Bounded formatting: at most `size` - 1 bytes, cut at a character boundary
// when the text is longer; returns the length written.
int BoundedVFormat(char* buffer, int size, const char* format, va_list args);

// Upper-cases the ASCII letters of `length` bytes in place.
void UpperCase(char* text, int length);

// Event block (record type 5) built from its parts; returns its length. An
// origin gives the eight names (server, node, owner, method, high and low
// address, schedule, domain) ahead of the inserts and the text; without one
// (this server's messages) the text comes first. The insert area is cut to
// the whole items that fit in a message's insert area.
struct EventParts {
  int number;
  int severity;
  int source;
  uint32_t session;
  int date[6];                    // year, month, day, hour, minute, second
  const EventDescriptor* origin;  // null for this server's messages
  int insertCount;
  const unsigned char* insertArea;
  int insertLength;
  const char* text;
  int textLength;
};
// `buffer` holds OUT_EVENT_BLOCK_MAX bytes.
constexpr int OUT_EVENT_BLOCK_MAX = OUT_EVENT_HEADER + 512 + 64 + 64 + 16 + 64 + 32 + 30 + 30 + 1400 + 2000;
int BuildEventBlock(const EventParts& parts, unsigned char* buffer);

// Event-logging queries the service asks (the vector of
// outSetReceiverVector). Tests give their own to exercise the receiver rules.
using ReceiverQueries = OutReceiverVector;
// Installs `queries` (null: empty slots, the answers before event logging
// starts).
void SetReceiverQueries(const ReceiverQueries* queries);
// The queries in force, every slot filled (an empty one with its answer).
ReceiverQueries Receivers();

// Tests: the next `count` block allocations succeed and the ones after fail
// (-1: no failures).
void SetBlockAllocFailAfter(int count);

// Frees every stream, the languages and the service record (process end and
// unit tests).
void OutTerm();

}  // namespace out
