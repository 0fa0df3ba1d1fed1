// Fuzz target of the 661X library type's readers of the library manager's
// replies: each input is laid over a reply block (1116 bytes, zero-filled
// when shorter). The category-inventory chunk reader, the completion
// reader, the sense data of every function code's block, the device and
// volume data fields and the sense text read it as the library type does.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "library/flag_int.h"

using namespace mm::flag;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = FuzzInitKernel();
  if (!ready) return 0;
  uint8_t block[FLAG_QUERY_SIZE] = {};
  std::memcpy(block, data, size < sizeof block ? size : sizeof block);
  for (int marked = 0; marked <= 1; ++marked) {
    FlagInvList list{};
    bool end = false;
    (void)ReadCatInvChunk("FUZZLIB", block, marked, &list, &end);
    (void)GetBig32(block, op::INV_NEXT_SEQUENCE);
    DestroyInvList(&list);
  }
  bool inProgress = false;
  (void)CompletionOutcome(block, &inProgress);
  const uint32_t functions[] = {FLAG_OP_QUERY,      FLAG_OP_MOUNT,      FLAG_OP_DEMOUNT,
                                FLAG_OP_SET_DEVCAT, FLAG_OP_SET_VOLCAT, FLAG_OP_COMPLETION};
  for (uint32_t f : functions) {
    uint8_t sense[op::SENSE_MAX];
    int32_t cc = 0;
    const int n = ReplySense(f, block, sense, &cc);
    char text[3 * op::SENSE_MAX + 1];
    BuildSenseString(sense, n, text, sizeof text);
    char shortText[12];
    BuildSenseString(sense, n, shortText, sizeof shortText);
  }
  char volume[7];
  GetVolume(block, op::DEV_VOLUME, 6, volume);
  (void)GetBig16(block, op::DEV_CATEGORY);
  (void)GetBig16(block, op::VOL_CATEGORY);
  (void)GetBig16(block, op::LIB_STATE);
  (void)TranslateDevType(block[op::VOL_ATTRIBUTE]);
  return 0;
}
