// What the administration hands to the configuration sessions of enterprise
// configuration: the verbs that carry client option sets and administrators
// to a managed server. Each answers 0 when the verb was sent, else non-zero.
#pragma once

#include <cstdint>
#include "contract/sm_desc.h"

struct SessionDescriptor;
struct AdminDef;

int smSendClientOptSet(SessionDescriptor* session, const char* name, const char* description);
int smSendClientOption(SessionDescriptor* session, const char* set, const char* option, int32_t sequence,
                       const char* value, int16_t force);
int smSendAdminDef(SessionDescriptor* session, const AdminDef* definition);
int smSendAdminPolicyAuth(SessionDescriptor* session, const char* administrator, const char* domain);
int smSendAdminStorageAuth(SessionDescriptor* session, const char* administrator, const char* pool);
