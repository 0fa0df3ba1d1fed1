// Stand-ins for the output service and the trace facility until they are
// built: messages and diagnostics go to standard error as plain lines, and no
// trace class is ever enabled.
#include <cstdarg>
#include <cstdio>

#include "kernel/notbuilt.h"
#include "kernel/out.h"
#include "kernel/tr.h"

unsigned char* Trace = nullptr;

ZOZ_NOT_BUILT void outMsgf(int number, ...) { std::fprintf(stderr, "BQX%04d\n", number); }
ZOZ_NOT_BUILT void outTextf(OutputStream*, int number, ...) { std::fprintf(stderr, "BQX%04d\n", number); }
ZOZ_NOT_BUILT void outRptf(OutputStream*, int number, ...) { std::fprintf(stderr, "BQX%04d\n", number); }
ZOZ_NOT_BUILT void outPrintf(OutputStream*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stdout, format, ap);
  va_end(ap);
}
ZOZ_NOT_BUILT void outDiagf(const char* file, int line, const char* format, ...) {
  std::fprintf(stderr, "BQX9999D %s(%d): ", file, line);
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}
ZOZ_NOT_BUILT void outError(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
}
ZOZ_NOT_BUILT void TrPrintf(const char*, int, const char*, ...) {}
ZOZ_NOT_BUILT int TrInitMem() { return 0; }
ZOZ_NOT_BUILT int TrInitThrd() { return 0; }
ZOZ_NOT_BUILT unsigned char* TrGetTracePtr() { return Trace; }

ZOZ_NOT_BUILT int outInit(const char*, int) { return 0; }
