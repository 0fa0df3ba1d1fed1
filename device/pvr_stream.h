// Buffered file streams of the database dump, unload and load
// (device/pvr_dumpstream.cpp).
#pragma once

#include <cstdint>
#include <cstdio>

constexpr int PS_STREAM_BUFFER_SIZE = 32768;
constexpr int PS_STREAM_RECORD_SIZE = 4096;
// A stream: the file is a sequence of whole 32,768-byte pieces, the last
// one padded with zero bytes.
struct PsDescriptor {
  FILE* file;
  unsigned char* ioBuffer;
  unsigned char* cursor;
  unsigned char* recordBuffer;
  int32_t bufferSize;
  int32_t count;             // writing: bytes free in ioBuffer; reading: bytes not yet taken
  int32_t recordBufferSize;
  unsigned char* transferBuffer;
};
// Results: 0; -2 the file cannot be opened (or its name is over 255
// characters); -3 no more data or a read failure; -4 a write failure; -5
// no memory; -6 the stream has no file.
constexpr int PS_STREAM_OPEN_FAILED = -2;
constexpr int PS_STREAM_READ_FAILED = -3;
constexpr int PS_STREAM_WRITE_FAILED = -4;
constexpr int PS_STREAM_NO_MEMORY = -5;
constexpr int PS_STREAM_NOT_OPEN = -6;
int psOpenOutputStream(const char* deviceName, const char* fileName, int unused, PsDescriptor** stream);
int psWriteOutputData(PsDescriptor* stream, const void* data, int length);
// Writes the pending piece, flushes, syncs and closes the file, frees the
// stream: 0, or -4 when any of them failed.
int psCloseOutputStream(PsDescriptor* stream);
int psOpenInputStream(const char* deviceName, const char* fileName, PsDescriptor** stream);
int psReadInputData(PsDescriptor* stream, void* buffer, int length);
// As psReadInputData, with the bytes delivered in *count: 0 when all came,
// PS_STREAM_END when the file ended first (its bytes in *count, no
// message), -3 on a read failure.
constexpr int PS_STREAM_END = -7;
int psReadInputDataCount(PsDescriptor* stream, void* buffer, int length, int* count);
int psCloseInputStream(PsDescriptor* stream);
