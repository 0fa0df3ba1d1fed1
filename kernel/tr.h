// tr: the trace facility. A trace call names its source file and line and is
// guarded by a test of its class byte in the live trace vector.
#pragma once

#include <cstddef>

struct OutputStream;

// The live trace vector: one byte per trace class, non-zero when enabled.
extern unsigned char* Trace;

// Trace class codes used across components (the full tables live with the
// trace facility).
enum TraceClassCode {
  TR_SHMEM = 328,
};

int TrInitMem();
int TrInitThrd();
int TrBegin(OutputStream* stream, const char* fileName, int maxSizeMb, int formatMode);
int TrEnd(OutputStream* stream);
int TrFlush(OutputStream* stream);
int TrIsActive();
void TrPrintf(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
unsigned char* TrGetTracePtr();

#define TR_ENABLED(code) (Trace != nullptr && Trace[(code)] != 0)
// TRACE(code, format, ...): one trace line when the class is enabled.
#define TRACE(code, ...) \
  do { if (TR_ENABLED(code)) TrPrintf(__FILE__, __LINE__, __VA_ARGS__); } while (0)
