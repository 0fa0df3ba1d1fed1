// Internals of the trace facility shared by kernel/trace.cpp and its tests:
// the trace control record (anchor slot 1), the template entries of format
// mode, the focus lists, and the test hooks. See kernel/README.md ("Trace
// facility") for the locking and the file writers.
#pragma once

#include <cstdint>
#include <cstdio>

#include "kernel/pk.h"
#include "kernel/tr.h"

constexpr int TR_LINE_BUFFER_SIZE = 5120;  // a trace line, a template record, a converted format
constexpr int TR_TEMPLATE_BUCKETS = 2111;
constexpr int TR_STAGING_SIZE = 5;
constexpr int TR_NAME_MAX = 64;            // a class name given to ENABLE or DISABLE, a focus name
constexpr int TR_PRINTSTR_BUFFER = 1000;   // text of one piece of TrPrintStr

// One (source file, line) whose template record has been written.
struct TemplateEntry {
  TemplateEntry* next;
  char* fileName;  // tracked copy
  int32_t line;
};

struct TraceFocusList {
  TraceFocusList* next;
  int32_t threadNumber;  // the thread that added it
  char name[TR_NAME_MAX];
};

// Heads of the three focus lists, each in ascending byte order of the names.
struct TraceThreadInfo {
  TraceFocusList* nodeNames;
  TraceFocusList* sessionIds;
  TraceFocusList* processNames;
};

struct TraceControl {
  int32_t active;           // a trace is running
  int32_t toFile;           // the running trace writes to a file
  int32_t threadsReady;     // set by TrInitThrd
  int32_t firstFileError;   // a write to the first file failed
  int32_t secondFileError;  // the same for the second file
  char* fileName;           // tracked copy of the trace file's name
  FILE* firstFile;          // plain mode: the trace file; format mode: the template file
  FILE* secondFile;         // format mode: the trace file
  unsigned char liveVector[TR_VECTOR_SIZE];
  unsigned char enabledVector[TR_VECTOR_SIZE];
  MutexHandle mutex;
  ConditionHandle condition;   // waiters for the trace lock
  int32_t traceLockBusy;
  uint32_t firstStagingCount;
  uint32_t secondStagingCount;
  uint32_t firstStagingRoom;   // TR_STAGING_SIZE when empty
  uint32_t secondStagingRoom;
  uint32_t maxSize;            // megabytes, 0 for no limit
  HiLo64 bytesWritten;         // since the start or the last wrap
  HiLo64 wrapLimit;            // maxSize x 1048576
  int32_t focusKind;
  unsigned char firstStaging[TR_STAGING_SIZE];
  unsigned char secondStaging[TR_STAGING_SIZE];
  TemplateEntry** templateTable;  // format mode: TR_TEMPLATE_BUCKETS heads
  TraceThreadInfo* focusLists;    // null until the first TrFocus
  int32_t formatMode;
  char* lineBuffer;        // "dataBuf"
  char* templateBuffer;    // "mydataBuf"
  char* convertedFormat;   // "myfmtStr"
  // This build's own fields.
  int32_t recorded;        // a BEGIN before TrInitThrd recorded a file trace
  int32_t recordedFormatMode;  // its format mode
  int32_t lockOwner;       // system thread id holding the trace lock, 0 when free
};

namespace tr {

// The control record, or null before TrInitMem (or when it failed).
TraceControl* Control();

// The converted format of format mode: every conversion and the text right
// after it up to a separator, each group between square brackets, ending in
// a newline. Returns the length written (at most size - 1).
int ConvertFormat(const char* format, char* out, int size);

// Tests: stop any trace and release what it holds, clear both vectors, the
// focus lists and the recording, and set the threads-ready flag.
void ResetForTest(bool threadsReady);
// Tests: frees the control record, so that TrInitMem sets the facility up
// anew (`Trace` is null until then).
void TermForTest();
// Tests: where the lines of a trace to standard output and the focus prints
// go (null: standard output).
void SetConsoleForTest(FILE* file);
// Tests: the next `count` allocations of the facility succeed and the ones
// after fail (-1: no failures).
void SetAllocFailAfterForTest(int count);

}  // namespace tr
