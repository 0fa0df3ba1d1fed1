// Internal declarations shared by the event enablement files
// (event_state.cpp, event_rules.cpp).
#pragma once

#include "contract/el.h"

namespace el {

// The process's record (anchor slot 24), or null.
EVENTLOGV* State();
// Bit n of a vector: byte n / 8 under 0x80 >> (n % 8).
bool HasBit(const unsigned char* vector, int n);
void SetBit(unsigned char* vector, int n);
// The fill byte of a receiver slot's vectors.
unsigned char ReceiverDefault(int receiver);
// The number of an upper-case simple event name of the family, or -1.
int FindSimpleEvent(const char* name, bool isClient);

struct AgentRow {
  const char* name;
  const char* prefix;
  int low, high, offset;
};
constexpr int kAgentRows = 5;
extern const AgentRow kAgentTable[kAgentRows];
extern const char* const kClassTable[EL_CLASSES];

}  // namespace el
