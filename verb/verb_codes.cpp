// Verb codes and their names: the table of named verbs, the name lookup that
// traces, diagnostics and the session displays use, the direction names of
// a session's last verb and the self-describing insert verbs. The codes are
// listed once, in contract/verb.h; see verb/README.md.
#include <array>

#include "verb/vb.h"

const SmVerbName smVerbNames[SM_NAMED_VERB_COUNT] = {
#define SM_VERB_NAME_ROW(identifier, code, name) {code, name},
    SM_NAMED_VERBS(SM_VERB_NAME_ROW)
#undef SM_VERB_NAME_ROW
};

namespace {

constexpr const char* kUnknown = "(Unknown)";

// Extended codes are multiples of 0x100 below 0x40000: index code >> 8.
constexpr uint32_t kExtendedSlots = 0x40000 >> 8;

struct NameIndex {
  std::array<const char*, SM_VERB_SHORT_CODE_MAX + 1> shortNames{};
  std::array<const char*, kExtendedSlots> extendedNames{};
  bool duplicate = false;  // two rows with one code
};

constexpr NameIndex BuildIndex() {
  NameIndex index;
#define SM_VERB_INDEX_ROW(identifier, code, name)         \
  {                                                       \
    const char*& slot = (code) <= SM_VERB_SHORT_CODE_MAX  \
                            ? index.shortNames[(code)]    \
                            : index.extendedNames[(code) >> 8]; \
    if (slot != nullptr) index.duplicate = true;          \
    slot = name;                                          \
  }
  SM_NAMED_VERBS(SM_VERB_INDEX_ROW)
#undef SM_VERB_INDEX_ROW
  return index;
}

// Every extended code lies in the extended code space.
constexpr bool CodesInSpace() {
  bool good = true;
#define SM_VERB_SPACE_ROW(identifier, code, name)                                              \
  good = good && (code) != 0 && (code) != SM_VERB_EXTENDED_MARK &&                              \
         ((code) <= SM_VERB_SHORT_CODE_MAX || (((code) & 0xFF) == 0 && ((code) >> 8) < kExtendedSlots));
  SM_NAMED_VERBS(SM_VERB_SPACE_ROW)
#undef SM_VERB_SPACE_ROW
  return good;
}
static_assert(CodesInSpace(), "a named verb code lies outside the verb code space");

constexpr int CountNamed() {
  int count = 0;
#define SM_VERB_COUNT_ROW(identifier, code, name) ++count;
  SM_NAMED_VERBS(SM_VERB_COUNT_ROW)
#undef SM_VERB_COUNT_ROW
  return count;
}
static_assert(CountNamed() == SM_NAMED_VERB_COUNT, "the named verb table and its count differ");

constexpr NameIndex kIndex = BuildIndex();
static_assert(!kIndex.duplicate, "two named verbs share a code");

}  // namespace

const char* SmVerbType(uint32_t code) {
  const char* name = nullptr;
  if (code <= SM_VERB_SHORT_CODE_MAX) {
    name = kIndex.shortNames[code];
  } else if ((code & 0xFF) == 0 && (code >> 8) < kExtendedSlots) {
    name = kIndex.extendedNames[code >> 8];
  }
  return name != nullptr ? name : kUnknown;
}

const char* SmVerbState(int direction) { return direction == SM_VERB_RECEIVED ? "Recv" : "Sent"; }

int smIsSelfDescribingVerb(int code) {
  switch (code) {
    case VERB_BackInsNorm:
    case VERB_ArchInsNorm:
    case VERB_MigrInsNorm:
    case VERB_BackInsNormEnhanced:
      return 1;
    default:
      return 0;
  }
}
