// What the administration hands to the configuration sessions of enterprise
// configuration: the verbs that carry client option sets and administrators
// to a managed server. Each answers 0 when the verb was sent, else non-zero.
#pragma once

#include <cstdint>

struct SessionDescriptor;

int smSendClientOptSet(SessionDescriptor* session, const char* name, const char* description);
int smSendClientOption(SessionDescriptor* session, const char* set, const char* option, int32_t sequence,
                       const char* value, int16_t force);
