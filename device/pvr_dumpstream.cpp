// The buffered file streams of the database dump, unload and load: a
// sequential file written and read in whole 32,768-byte pieces, the last
// padded with zero bytes. Also the Fibre Channel discovery entry points,
// which this platform does not offer. See device/README.md ("Dump streams").
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "device/pvr.h"
#include "device/pvr_stream.h"
#include "kernel/out.h"
#include "kernel/ps.h"

namespace {

// Copies data between callers and a file through one I/O buffer per stream, so requests of any
// length become whole-buffer transfers. OpenStream allocates the descriptor and buffers, and both
// close functions free them. The cursor marks the next byte in the buffer, while count means free
// room on output but unread bytes on input. A stream must therefore be used in the direction it
// was opened. Output reaches the file when a full buffer must make way for more data, or at the
// close, which has to be called to keep the last piece.
constexpr size_t kMostNameLength = 255;

// Accepts a partly built stream, because the descriptor is zeroed before its buffers are
// allocated. It does not close the file, so callers must do that first.
void FreeStream(PsDescriptor* s) {
  if (s == nullptr) return;
  if (s->ioBuffer != nullptr) PK_FREE(s->ioBuffer);
  if (s->recordBuffer != nullptr) PK_FREE(s->recordBuffer);
  if (s->transferBuffer != nullptr) PK_FREE(s->transferBuffer);
  PK_FREE(s);
}

// The flag is set on failure but not cleared on success, so one flag can cover several allocations
// in a row.
void* Zeroed(size_t size, const char* what, bool* failed) {
  void* p = PK_ALLOC(size);
  if (p == nullptr) {
    outMsgf(132, __FILE__, __LINE__, what, static_cast<int>(size));
    *failed = true;
    return nullptr;
  }
  std::memset(p, 0, size);
  return p;
}

int OpenStream(const char* fileName, bool output, PsDescriptor** out) {
  if (out == nullptr) return PS_STREAM_NO_MEMORY;
  *out = nullptr;
  if (fileName != nullptr && std::strlen(fileName) > kMostNameLength) {
    outMsgf(8550, "(name over 255 characters)");
    return PS_STREAM_OPEN_FAILED;
  }
  bool failed = false;
  auto* s = static_cast<PsDescriptor*>(Zeroed(sizeof(PsDescriptor), "PS descriptor", &failed));
  if (s == nullptr) return PS_STREAM_NO_MEMORY;
  s->ioBuffer = static_cast<unsigned char*>(Zeroed(PS_STREAM_BUFFER_SIZE, "IO buffer", &failed));
  if (!failed) s->recordBuffer = static_cast<unsigned char*>(Zeroed(PS_STREAM_RECORD_SIZE, "Record buffer", &failed));
  if (!failed)
    s->transferBuffer = static_cast<unsigned char*>(Zeroed(PS_STREAM_BUFFER_SIZE, "Transfer buffer", &failed));
  if (failed) {
    FreeStream(s);
    return PS_STREAM_NO_MEMORY;
  }
  s->cursor = s->ioBuffer;
  s->bufferSize = PS_STREAM_BUFFER_SIZE;
  s->recordBufferSize = PS_STREAM_RECORD_SIZE;
  // An output buffer starts with all its room free; an input buffer starts with nothing to read,
  // which makes the first read fill it.
  s->count = output ? PS_STREAM_BUFFER_SIZE : 0;
  // Without a name the stream still opens, but with no file, and a later transfer of one or more
  // bytes gives PS_STREAM_NOT_OPEN.
  if (fileName != nullptr && fileName[0] != '\0') {
    if (output) {
      // A dump file is the server's own: created for its owner only, and a
      // symbolic link in the final place is never followed.
      int fd = open(fileName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      s->file = fd >= 0 ? fdopen(fd, "wb") : nullptr;
      // When fdopen fails it has not taken over the descriptor, so it must be closed here.
      if (s->file == nullptr && fd >= 0) close(fd);
    } else {
      s->file = pkFopen(fileName, "rb");
    }
    if (s->file == nullptr) {
      outMsgf(8550, fileName);
      std::perror("Reason");
      FreeStream(s);
      return PS_STREAM_OPEN_FAILED;
    }
  }
  *out = s;
  return 0;
}

// Writes the whole I/O buffer: 0, or -4 (the stream is left as it was).
int WriteBuffer(PsDescriptor* s) {
  size_t written = std::fwrite(s->ioBuffer, 1, PS_STREAM_BUFFER_SIZE, s->file);
  if (written < static_cast<size_t>(PS_STREAM_BUFFER_SIZE)) {
    outMsgf(8551, static_cast<int>(written));
    std::perror("Reason");
    return PS_STREAM_WRITE_FAILED;
  }
  s->cursor = s->ioBuffer;
  // Clearing the buffer is what makes the padding zero; otherwise a short last piece would carry
  // bytes of the piece before it.
  std::memset(s->ioBuffer, 0, PS_STREAM_BUFFER_SIZE);
  s->count = PS_STREAM_BUFFER_SIZE;
  return 0;
}

}  // namespace

int psOpenOutputStream(const char*, const char* fileName, int, PsDescriptor** stream) {
  return OpenStream(fileName, true, stream);
}

int psOpenInputStream(const char*, const char* fileName, PsDescriptor** stream) {
  return OpenStream(fileName, false, stream);
}

int psWriteOutputData(PsDescriptor* s, const void* data, int length) {
  if (s == nullptr || length < 0 || (data == nullptr && length > 0)) return PS_STREAM_WRITE_FAILED;
  const auto* from = static_cast<const unsigned char*>(data);
  int left = length;
  while (left > 0) {
    if (s->file == nullptr) {
      OUT_DIAG("Error: Stream not open for writing.");
      return PS_STREAM_NOT_OPEN;
    }
    // A full buffer waits until more data come. For 40,000 bytes, 32,768 fill the buffer, it is
    // written, and the other 7,232 stay in memory.
    if (s->count == 0) {
      int rc = WriteBuffer(s);
      if (rc != 0) return rc;
    }
    int n = left < s->count ? left : s->count;
    std::memcpy(s->cursor, from, static_cast<size_t>(n));
    s->cursor += n;
    s->count -= n;
    from += n;
    left -= n;
  }
  return 0;
}

int psCloseOutputStream(PsDescriptor* s) {
  if (s == nullptr) return 0;
  int rc = 0;
  if (s->file != nullptr) {
    // Writes the buffer if it holds any data, full or not, so an unused stream adds no piece. In
    // the example of 40,000 bytes this makes the file 65,536 bytes long.
    if (s->count < PS_STREAM_BUFFER_SIZE) rc = WriteBuffer(s);
    // What the close must make durable: the stream's buffer, the system's
    // cache and the close itself; any failure of them is the write's.
    bool flushed = std::fflush(s->file) == 0 && fsync(fileno(s->file)) == 0;
    bool closed = pkFclose(s->file) == 0;
    s->file = nullptr;
    // If the buffer's write failed it has already been reported, and its code is kept.
    if (rc == 0 && !(flushed && closed)) {
      outMsgf(8551, 0);
      std::perror("Reason");
      rc = PS_STREAM_WRITE_FAILED;
    }
  }
  FreeStream(s);
  return rc;
}

int psReadInputData(PsDescriptor* s, void* buffer, int length) {
  int got = 0;
  int rc = psReadInputDataCount(s, buffer, length, &got);
  // Here the end of the file is an error, even if some bytes were copied first; callers that
  // expect the end use psReadInputDataCount.
  if (rc == PS_STREAM_END) {
    outMsgf(8552, 0);
    return PS_STREAM_READ_FAILED;
  }
  return rc;
}

int psReadInputDataCount(PsDescriptor* s, void* buffer, int length, int* count) {
  *count = 0;
  if (s == nullptr || length < 0 || (buffer == nullptr && length > 0)) return PS_STREAM_READ_FAILED;
  auto* to = static_cast<unsigned char*>(buffer);
  int left = length;
  while (left > 0) {
    if (s->file == nullptr) {
      OUT_DIAG("Error: Stream not open for reading.");
      return PS_STREAM_NOT_OPEN;
    }
    if (s->count == 0) {
      std::memset(s->ioBuffer, 0, PS_STREAM_BUFFER_SIZE);
      size_t got = std::fread(s->ioBuffer, 1, PS_STREAM_BUFFER_SIZE, s->file);
      if (got == 0) {
        // At the end *count keeps the bytes already copied by this call. Padding counts as data,
        // so callers must know where their own data stop.
        if (std::feof(s->file) != 0 && std::ferror(s->file) == 0) return PS_STREAM_END;
        outMsgf(8552, 0);
        return PS_STREAM_READ_FAILED;
      }
      // A short read is accepted, and the end is reported only once a later read returns nothing.
      s->count = static_cast<int32_t>(got);
      s->cursor = s->ioBuffer;
    }
    int n = left < s->count ? left : s->count;
    std::memcpy(to, s->cursor, static_cast<size_t>(n));
    s->cursor += n;
    s->count -= n;
    to += n;
    left -= n;
    *count += n;
  }
  return 0;
}

int psCloseInputStream(PsDescriptor* s) {
  if (s == nullptr) return 0;
  if (s->file != nullptr) pkFclose(s->file);
  s->file = nullptr;
  FreeStream(s);
  return 0;
}
