// The rules of verb validation (verb/verb_validate.cpp) as data: the fixed
// part and the variable fields of every code that has body checks, and the
// codes that are known without body checks. Shared with the tests, which walk
// every row. See verb/README.md ("Verb validation").
#pragma once

#include <cstdint>

namespace sm {

// When a variable field is checked.
enum VerbFieldCondition : uint8_t {
  VERB_FIELD_ALWAYS = 0,
  VERB_FIELD_FLAG_BIT = 1,        // its bit (0 the least significant) is set in the row's flags word
  VERB_FIELD_SCHED_ADDRESS = 2,   // CSQryPending: the 4-byte word at byte 8 is 1
  VERB_FIELD_REMOTE_POOL = 3,     // RemoteOpInit: byte 14 is 1 and byte 15 is 1 or 2
};

// A field's maximum of 0 stands for the low-level-qualifier limit: 256 bytes,
// or 512 when the client announced capability 18.
constexpr uint16_t VERB_MAX_LL = 0;
constexpr uint32_t VERB_LL_LIMIT = 256;
constexpr uint32_t VERB_LL_LIMIT_CAP18 = 512;
constexpr int VERB_CAP_LONG_LL = 18;

constexpr int VERB_MAX_FIELDS = 13;

// One variable field: its name in message 443, the position of its
// offset/length pair, its maximum length and the condition of its check.
struct VerbFieldCheck {
  const char* name;  // null ends a row's list
  uint16_t position;
  uint16_t maximum;
  uint8_t condition;  // VerbFieldCondition
  uint8_t bit;        // for VERB_FIELD_FLAG_BIT
};

// The checks of one code. `fixedPart` (F) is where the data area begins, the
// base of every field offset; `flagsPosition` is the byte of the 16-bit
// flags word (0: none).
struct VerbRule {
  uint32_t code;
  uint16_t fixedPart;
  uint16_t flagsPosition;
  VerbFieldCheck fields[VERB_MAX_FIELDS];
};

// The rows, in ascending code order.
const VerbRule* VerbRules(int* count);
// The row of a code, or null.
const VerbRule* FindVerbRule(uint32_t code);
// The bytes a received verb of this row must hold before anything in it is
// read: its fixed part, and every pair and flags word the row reads (a few
// rows place a pair across the end of their fixed part).
uint32_t VerbRuleMinimumLength(const VerbRule& rule);
// The known codes without body checks (only the length limit applies), in
// ascending order.
const uint32_t* VerbCodesWithoutBodyChecks(int* count);
// 1 for every code that validation accepts as known: the rows, the codes
// without body checks, BackQryRespEnhanced1, FSDel, BackActiveQry and
// GroupHandler.
int IsKnownVerbCode(uint32_t code);

// The byte positions of the 16-bit low-level-qualifier lengths that the
// outbound check reads for a code (second 0 when there is one); 0 when the
// code has no outbound check.
int OutboundLengthPositions(uint32_t code, uint16_t* first, uint16_t* second);

}  // namespace sm
