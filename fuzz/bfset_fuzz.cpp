// Fuzz target of the bytes a backup-set or stream reader takes from its
// volumes. The first input byte chooses: even, the backup-set sender reads
// the rest as a set (send mode 0 or 2 by its second bit) through its header
// check and verb loop into a sink that looks at every verb it is handed;
// odd, the input stream's header checks read the rest as the starts of two
// volumes of the stream use the byte names (the split at the second byte's
// share of the rest). A read or write past a buffer is a sanitizer report.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "bitfile/bf_objset_int.h"
#include "fuzz/fuzz_support.h"
#include "storage/ss_int.h"
#include "storage/ss_stream.h"

namespace {

struct Bytes {
  const uint8_t* data;
  size_t size;
  size_t at;
};

int ReadSet(void* context, unsigned char* buffer, int32_t length) {
  auto* b = static_cast<Bytes*>(context);
  if (length < 0 || static_cast<size_t>(length) > b->size - b->at) return BF_SD_NO_NAMED_VOL;
  std::memcpy(buffer, b->data + b->at, static_cast<size_t>(length));
  b->at += static_cast<size_t>(length);
  return 0;
}

int ReadVolume(void* context, void* buffer, int32_t length, int32_t* got) {
  auto* b = static_cast<Bytes*>(context);
  size_t n = b->size - b->at;
  if (length >= 0 && static_cast<size_t>(length) < n) n = static_cast<size_t>(length);
  std::memcpy(buffer, b->data + b->at, n);
  b->at += n;
  *got = static_cast<int32_t>(n);
  return 0;
}

// Touches every byte of the verb, so a length beyond the buffer shows.
int Sink(void* data, const unsigned char* verb, int32_t length) {
  auto* sum = static_cast<unsigned*>(data);
  for (int32_t i = 0; i < length; ++i) *sum += verb[i];
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) { return FuzzInitKernel() ? 0 : 1; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  if ((data[0] & 1) == 0) {
    Bytes in{data + 1, size - 1, 0};
    BfBackupSetParms c{};
    std::vector<unsigned char> io(BF_SET_IO_SIZE);
    unsigned sum = 0;
    c.requestName = "Send Object Set";
    c.ioBuffer = io.data();
    c.ioSize = BF_SET_IO_SIZE;
    c.sendMode = (data[0] & 2) != 0 ? BF_SEND_HEADERS : BF_SEND_ALL;
    c.sink = Sink;
    c.sinkData = &sum;
    c.reader = ReadSet;
    c.readerData = &in;
    if (bf::ReadSetHeader(&c) == 0) bf::SendVerbs(&c);
    if (c.headerCopy != nullptr) PK_FREE(c.headerCopy);
    return 0;
  }
  ss::SdHeaderState state{};
  state.use = (data[0] >> 1) % SS_SD_USES;
  state.seqCheck = (data[0] >> 4) & 1;
  const size_t rest = size - 2;
  const size_t split = rest * data[1] / 256;
  Bytes first{data + 2, split, 0};
  Bytes second{data + 2 + split, rest - split, 0};
  int always = 0;
  if (ss::CheckSdVolumeHeader(&state, "FUZZ1", ReadVolume, &first, &always) == 0) ++state.volsProcessed;
  ss::CheckSdVolumeHeader(&state, "FUZZ2", ReadVolume, &second, &always);
  ss::FreeSdHeaderState(&state);
  return 0;
}
