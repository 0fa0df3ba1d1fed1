// out: the output service. Output streams of 640-byte blocks, numbered
// messages from the message repository, texts, reports, diagnostics and
// events, and the console sink.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

struct OutputStream;    // a queue of output records; defined in kernel/out_int.h
struct EventDescriptor;

// Catch options of a stream.
enum OutCatchOption {
  OUT_CATCH_EVENT = 0x10,
  OUT_CATCH_MOUNT = 0x20,
  OUT_CATCH_NUMBERED_ONLY = 0x40,
  OUT_CATCH_DEFAULT = 0x80,
  OUT_NO_LIMIT_Q = 0x08,
  OUT_RE_LIMIT_Q = 0x04,
};

// Output record types.
enum OutRecordType {
  OUT_REC_TEXT = 1,
  OUT_REC_TABLE = 2,
  OUT_REC_MESSAGE = 3,
  OUT_REC_PROMPT = 4,
  OUT_REC_EVENT = 5,
  OUT_REC_WIDTH = 6,
  OUT_REC_END = 255,
};

int outInit(const char* languageName, int cacheCapacity);
int outSetDefaultLanguage(const char* languageName, int dateFormat, int timeFormat, int numberFormat);
const char* outGetLanguage(OutputStream* stream);
int outOpenStream(const char* languageName, int catchOptions, OutputStream** stream, void* owner);
int outSetStreamAttr(OutputStream* stream, int options);
int outUpdateStreamAttr(OutputStream* stream, int attribute);
int outCancelStream(OutputStream* stream);
int outStreamIsCancelled(OutputStream* stream);
void outCloseStream(OutputStream* stream);
void outPrintQueues();
int outWrite(OutputStream* stream, const char* text, int length);
int outData(OutputStream* stream, const void* bytes, int length);
int outFlush(OutputStream* stream, int code, int returnCode);
int outGetNext(OutputStream* stream, void* buffer, int length);
void outChangeStdOut(void* file, const char* name);

void outMsgf(int number, ...);
void outMountMsgf(int number, ...);
void outTextf(OutputStream* stream, int number, ...);
void outPromptf(OutputStream* stream, int number, ...);
void outRptf(OutputStream* stream, int number, ...);
void outTextMsgf(OutputStream* stream, int number, ...);
void outPrintf(OutputStream* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
void outDiagf(const char* file, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));
void outError(const char* format, ...) __attribute__((format(printf, 1, 2)));
void outTee(const char* format, ...) __attribute__((format(printf, 1, 2)));
int outFmtMsgf(char* buffer, int number, ...);

// ---------------------------------------------------------------------------
// Message repository, locale, languages and code conversion (declared by the
// developers of the repository and locale code).
// ---------------------------------------------------------------------------

// Diagnostic with this program's source position.
#define OUT_DIAG(...) outDiagf(__FILE__, __LINE__, __VA_ARGS__)
