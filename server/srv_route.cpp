// Commands routed to other servers and server groups: the name space that
// servers and groups share, the resolution of a target list into servers
// (groups expanded breadth first, each once), one routing thread per server
// and the summary of their results. See server/README.md, "Server groups,
// routing and registration".
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "contract/adm.h"
#include "identity/ident.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/strutil.h"
#include "kernel/tm.h"
#include "kernel/tr.h"
#include "server/srvroute.h"
#include "server/srvroute_int.h"
#include "contract/sm_outbound.h"
#include "table/tb.h"

namespace {

constexpr const char* kConnect = "Server.Connect";
constexpr int kConnectColumns = 28;
constexpr size_t kListMax = 4096;
constexpr int kNameMax = SG_NAME_MAX;

std::string Text(const ColumnVector& c) {
  if (c.type != TB_COL_STRING || c.pointer == nullptr) return "";
  return std::string(static_cast<const char*>(c.pointer), c.value);
}

// Fetches the row of `name` from `table`: 1 found, 0 not, -1 after message.
int HasRow(tmTxnDesc* t, const char* table, const char* name, int columns) {
  TableHandle* h = nullptr;
  int rc = sgOpenTable(t, table, 0, &h);
  if (rc != TB_OK) return -1;
  if (h == nullptr) return 0;
  std::vector<ColumnVector> row(static_cast<size_t>(columns));
  row[0] = tbBytesColumn(name, std::strlen(name));
  char buffer[TB_ROW_BUFFER_SIZE];
  rc = tbFetch(h, row.data(), buffer, sizeof buffer);
  if (rc == TB_OK) return 1;
  if (rc == TB_NOT_FOUND) return 0;
  outMsgf(106, __FILE__, __LINE__, rc, table);
  return -1;
}

}  // namespace

int sgOpenTable(tmTxnDesc* t, const char* table, int create, TableHandle** handle) {
  *handle = nullptr;
  int rc = tbOpen(t, table, handle);
  if (rc == 11 && std::strcmp(table, SG_MEMBER_TABLE) == 0) {
    // A database formatted before the member table existed.
    *handle = nullptr;
    if (!create) return TB_OK;
    rc = tbCreate(t, table, SG_MEMBER_COLUMNS, 2, 0);
    if (rc == TB_OK || rc == TB_EXISTS) rc = tbOpen(t, table, handle);
  }
  if (rc != TB_OK) {
    *handle = nullptr;
    outMsgf(101, __FILE__, __LINE__, rc, table);
  }
  return rc;
}

int IsNameInUseIn(tmTxnDesc* transaction, const char* name, int* inUse, int* isGroup, int* isMember) {
  *inUse = 0;
  if (isGroup != nullptr) *isGroup = 0;
  if (isMember != nullptr) *isMember = 0;
  tmTxnDesc* t = transaction;
  if (t == nullptr && tmBegin(&t) != 0) {
    outMsgf(108, __FILE__, __LINE__, 3, kConnect);
    return 14;
  }
  auto done = [&](int code) {
    if (transaction == nullptr) tmAbort(t);
    return code;
  };
  int server = HasRow(t, kConnect, name, kConnectColumns);
  if (server < 0) return done(14);
  if (server > 0) {
    *inUse = 1;
  } else {
    int group = HasRow(t, SG_GROUP_TABLE, name, SG_GROUP_COLUMNS);
    if (group < 0) return done(14);
    if (group > 0) {
      *inUse = 1;
      if (isGroup != nullptr) *isGroup = 1;
    }
  }
  if (isMember != nullptr) {
    TableHandle* h = nullptr;
    if (sgOpenTable(t, SG_MEMBER_TABLE, 0, &h) != TB_OK) return done(14);
    if (h != nullptr) {
      int rc = tbSearchBounds(h, nullptr, 0, 0, nullptr, 0, 0);
      if (rc != TB_OK) {
        outMsgf(105, __FILE__, __LINE__, SG_MEMBER_TABLE);
        return done(14);
      }
      ColumnVector row[SG_MEMBER_COLUMNS] = {};
      char buffer[TB_ROW_BUFFER_SIZE];
      while ((rc = tbFetchNext(h, row, buffer, sizeof buffer)) == TB_OK) {
        if (Text(row[SG_M_MEMBER]) == name) {
          *isMember = 1;
          break;
        }
      }
    }
  }
  return done(0);
}

int IsNameInUse(const char* name, int* inUse, int* isGroup, int* isMember) {
  return IsNameInUseIn(nullptr, name, inUse, isGroup, isMember);
}

int admIsNameInUse(const char* name, int* inUse, int* isGroup, int* isMember) {
  return IsNameInUse(name, inUse, isGroup, isMember);
}

namespace {

// ---------------------------------------------------------------------------
// Results
// ---------------------------------------------------------------------------

int FindOrAddResult(OutputStream* stream, admSrvCmdResult** head, const char* name, int* found,
                    admSrvCmdResult** entry, int add) {
  *found = 0;
  *entry = nullptr;
  admSrvCmdResult** at = head;
  for (; *at != nullptr; at = &(*at)->next) {
    if (std::strcmp((*at)->name, name) == 0) {
      *found = 1;
      *entry = *at;
      return 0;
    }
  }
  if (!add) return 0;
  auto* e = new (std::nothrow) admSrvCmdResult{};
  if (e == nullptr) {
    outTextf(stream, 132, __FILE__, __LINE__, "admSrvCmdResult", static_cast<int>(sizeof(admSrvCmdResult)));
    return 14;
  }
  std::snprintf(e->name, sizeof e->name, "%s", name);
  *at = e;
  *entry = e;
  return 0;
}

int FreeResult(admSrvCmdResult** head) {
  while (*head != nullptr) {
    admSrvCmdResult* next = (*head)->next;
    delete *head;
    *head = next;
  }
  return 0;
}

// Appends the items of `text` (a comma-separated list, blanks dropped) to
// `list`: false when the list would pass its room.
bool AppendItems(std::string* list, const std::string& text) {
  std::string add;
  for (char c : text)
    if (c != ' ' && c != '\t') add.push_back(c);
  if (add.empty()) return true;
  size_t need = add.size() + (list->empty() ? 0 : 1);
  if (list->size() + need > kListMax) return false;
  if (!list->empty()) list->push_back(',');
  *list += add;
  return true;
}

// The next item of a comma-separated list from `*at` on: false at its end.
bool NextItem(const std::string& list, size_t* at, std::string* item) {
  while (*at < list.size()) {
    size_t end = list.find(',', *at);
    if (end == std::string::npos) end = list.size();
    *item = list.substr(*at, end - *at);
    *at = end + 1;
    if (!item->empty()) return true;
  }
  return false;
}

}  // namespace

// Resolves the target list into the servers it names, in resolution order,
// each once; the result list holds one entry per server. 0, or the failure
// (14) after its message.
int ResolveSrvList(OutputStream* stream, const char* targets, std::vector<std::string>* servers,
                   admSrvCmdResult** results) {
  std::string first;
  {
    std::string upTo = targets;
    size_t colon = upTo.find(':');
    if (colon != std::string::npos) upTo.resize(colon);
    if (!AppendItems(&first, upTo)) {
      OUT_DIAG("Routed command error: the target list exceeds %d characters.~", static_cast<int>(kListMax));
      outTextf(stream, 1703);
      return 14;
    }
  }
  tmTxnDesc* t = nullptr;
  if (tmBegin(&t) != 0) {
    outMsgf(108, __FILE__, __LINE__, 3, kConnect);
    return 14;
  }
  std::string second;
  admSrvCmdResult* expanded = nullptr;
  admSrvCmdResult* local = nullptr;
  int rc = 0;
  size_t at1 = 0, at2 = 0;
  std::string item;
  for (;;) {
    if (!NextItem(first, &at1, &item) && !NextItem(second, &at2, &item)) break;
    if (item.size() > static_cast<size_t>(kNameMax)) {
      outTextf(stream, 1702, item.c_str());
      continue;
    }
    for (char& c : item) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    int inUse = 0, isGroup = 0;
    if (IsNameInUseIn(t, item.c_str(), &inUse, &isGroup, nullptr) != 0) {
      outTextf(stream, 1703);
      rc = 14;
      break;
    }
    if (!inUse) {
      outTextf(stream, 1702, item.c_str());
      continue;
    }
    int found = 0;
    admSrvCmdResult* entry = nullptr;
    if (isGroup) {
      if ((rc = FindOrAddResult(stream, &expanded, item.c_str(), &found, &entry, 0)) != 0) break;
      if (found) continue;
      if ((rc = FindOrAddResult(stream, &expanded, item.c_str(), &found, &entry, 1)) != 0) break;
      TableHandle* h = nullptr;
      if (sgOpenTable(t, SG_MEMBER_TABLE, 0, &h) != TB_OK) {
        rc = 14;
        break;
      }
      if (h == nullptr) continue;
      ColumnVector key[SG_MEMBER_COLUMNS] = {};
      key[SG_M_GROUP] = tbBytesColumn(item.data(), item.size());
      int brc = tbSearchBounds(h, key, 1, 0, key, 1, 0);
      if (brc != TB_OK) {
        outMsgf(105, __FILE__, __LINE__, SG_MEMBER_TABLE);
        rc = 14;
        break;
      }
      ColumnVector row[SG_MEMBER_COLUMNS] = {};
      char buffer[TB_ROW_BUFFER_SIZE];
      bool overrun = false;
      while (tbFetchNext(h, row, buffer, sizeof buffer) == TB_OK) {
        if (!AppendItems(&second, Text(row[SG_M_MEMBER]))) {
          overrun = true;
          break;
        }
      }
      if (overrun) {
        OUT_DIAG("Routed command error: the members of group %s exceed the %d characters of the member list.~",
                 item.c_str(), static_cast<int>(kListMax));
        outTextf(stream, 1703);
        rc = 14;
        break;
      }
      continue;
    }
    if ((rc = FindOrAddResult(stream, &local, item.c_str(), &found, &entry, 0)) != 0) break;
    if (found) continue;
    if ((rc = FindOrAddResult(stream, &local, item.c_str(), &found, &entry, 1)) != 0) break;
    servers->push_back(item);
  }
  tmAbort(t);
  FreeResult(&expanded);
  if (rc != 0) {
    FreeResult(&local);
    servers->clear();
    return rc;
  }
  if (results != nullptr)
    *results = local;
  else
    FreeResult(&local);
  return 0;
}

namespace {

struct CmdRteThrdDesc {
  char server[SM_SERV_NAME_SIZE];
  admSrvCmdDesc* block;
};

// Under the block's mutex: stores a server's result and lowers the count.
void Finish(admSrvCmdDesc* b, const char* server, int result) {
  pkAcquireMutex(&b->mutex);
  int found = 0;
  admSrvCmdResult* entry = nullptr;
  if (FindOrAddResult(b->outputStream, &b->results, server, &found, &entry, 0) != 0 || !found)
    OUT_DIAG("Routed command error: failure adding result %d for server %s.~", result, server);
  else
    entry->rc = result;
  if (b->threadCount > 0) --b->threadCount;
  pkSignalCondition(&b->condition);
  pkReleaseMutex(&b->mutex);
}

int ServIssueCmdThread(void* argument) {
  auto* td = static_cast<CmdRteThrdDesc*>(argument);
  admSrvCmdDesc* b = td->block;
  char password[ADM_PASSWORD_SIZE + 1] = {};
  int length = 0, expired = 0;
  PackedDate lastAccess{};
  char notice[ADM_NOTICE_SIZE + 1] = {};
  int result = admOpenAdmin(b->administrator.c_str(), password, &length, &expired, &lastAccess, notice);
  if (result == ADM_ADMIN_OPENED) {
    pkAcquireMutex(&b->mutex);
    SmServSess* session = nullptr;
    int rc = smServOpenOutbound(&session, td->server, b->administrator.c_str(), password, SM_OPEN_ADMIN,
                                b->outputStream, b->language.c_str(), nullptr, nullptr);
    pkWipe(password, sizeof password);
    if (rc == 0 && session != nullptr && b->carriesPassword && session->keyValid == 0) {
      // A password travels only enciphered: without a session key the
      // command is not sent.
      TRACE(TR_SESSION, "Routed command to %s not sent: the session has no session key.\n", td->server);
      outTextf(b->outputStream, 1687, static_cast<int>(b->masked.size()), b->masked.c_str(), td->server);
      outTextf(b->outputStream, 1690, static_cast<int>(b->masked.size()), b->masked.c_str(), td->server);
      outTextf(b->outputStream, 1689, static_cast<int>(b->masked.size()), b->masked.c_str(), td->server);
      pkReleaseMutex(&b->mutex);
      smServClose(session);
      result = RC_ERROR;
    } else if (rc == 0 && session != nullptr) {
      pkReleaseMutex(&b->mutex);
      result = smServIssueCmd(session, b);
      smServClose(session);
    } else {
      pkReleaseMutex(&b->mutex);
      result = RC_ERROR;
    }
    admCloseAdmin(b->administrator.c_str());
  }
  pkWipe(password, sizeof password);
  char server[SM_SERV_NAME_SIZE];
  std::snprintf(server, sizeof server, "%s", td->server);
  delete td;
  Finish(b, server, result);
  return 0;
}

// The result lines and the summary: the highest return code.
int DoSrvCmdSummary(admSrvCmdDesc* b) {
  if (b == nullptr) return RC_NOTFOUND;
  int len = static_cast<int>(b->masked.size());
  const char* m = b->masked.c_str();
  if (b->results == nullptr) {
    outTextf(b->outputStream, 1698, len, m);
    return RC_OK;
  }
  int servers = 0, ok = 0, warnings = 0, errors = 0, highest = 0;
  for (admSrvCmdResult* r = b->results; r != nullptr; r = r->next) {
    ++servers;
    if (r->rc == 0) {
      ++ok;
      outTextf(b->outputStream, 1694, r->name, len, m);
    } else if (r->rc == RC_NOTFOUND) {
      ++warnings;
      outTextf(b->outputStream, 1695, r->name, len, m);
    } else {
      ++errors;
      outTextf(b->outputStream, 1696, r->name, len, m);
    }
    if (r->rc > highest) highest = r->rc;
  }
  outTextf(b->outputStream, 1697, len, m, servers, ok, warnings, errors);
  return highest;
}

int CleanUpSrvCmd(admSrvCmdDesc* b) {
  if (b == nullptr) return 0;
  FreeResult(&b->results);
  pkReleaseMutex(&b->mutex);
  pkDestroyMutex(&b->mutex);
  pkDestroyCondition(&b->condition);
  for (std::string& v : b->values) pkWipe(v.data(), v.size());
  for (std::string& v : b->tokens) pkWipe(v.data(), v.size());
  pkWipe(b->commandText.data(), b->commandText.size());
  delete b;
  return 0;
}

}  // namespace

int AdmResolveGroupCmd(const char* targets, admCmdDesc* c, int checkOnly) {
  OutputStream* stream = c->outputStream;
  std::vector<std::string> servers;
  admSrvCmdResult* results = nullptr;
  if (ResolveSrvList(stream, targets, &servers, &results) != 0) return RC_ERROR;
  if (servers.empty()) {
    FreeResult(&results);
    outTextf(stream, 1700, targets);
    return RC_NOTFOUND;
  }
  if (checkOnly) {
    FreeResult(&results);
    return RC_OK;
  }
  auto* b = new (std::nothrow) admSrvCmdDesc;
  if (b == nullptr) {
    FreeResult(&results);
    outTextf(stream, 132, __FILE__, __LINE__, "admSrvCmdDesc", static_cast<int>(sizeof(admSrvCmdDesc)));
    return RC_NOMEMORY;
  }
  pkCreateMutex(&b->mutex);
  pkCreateCondition(&b->condition);
  pkAcquireMutex(&b->mutex);
  b->administrator = c->adminName;
  b->language = c->language;
  b->outputStream = stream;
  b->commandText.assign(c->commandText != nullptr ? c->commandText : "",
                        c->commandLength > 0 ? static_cast<size_t>(c->commandLength) : 0);
  b->results = results;
  b->commandName = c->commandName;
  b->tokenCount = c->tokenCount;
  b->positionalCount = c->positionalCount;
  b->firstKeyword = c->firstKeyword;
  for (int i = 0; i < c->tokenCount && i < ADM_MAX_TOKENS; ++i) {
    if (c->tokens[i] != nullptr) b->tokens[i] = c->tokens[i];
    if (c->values[i] != nullptr) {
      b->values[i] = c->values[i];
      b->hasValue[i] = true;
    }
  }
  b->masked = srv::MaskedCommand(c, &b->carriesPassword);
  b->threadCount = static_cast<int32_t>(servers.size());

  outTextf(stream, 1699, targets, static_cast<int>(servers.size()), static_cast<int>(b->masked.size()),
           b->masked.c_str());
  for (const std::string& server : servers) {
    auto* td = new (std::nothrow) CmdRteThrdDesc{};
    int failed = 0;
    if (td == nullptr) {
      outTextf(stream, 132, __FILE__, __LINE__, "CmdRteThrdDesc", static_cast<int>(sizeof(CmdRteThrdDesc)));
      failed = 1;
    } else {
      std::snprintf(td->server, sizeof td->server, "%s", server.c_str());
      td->block = b;
      int number = -1;
      if (pkBeginNamedThread(ServIssueCmdThread, td, nullptr, &number, "ServIssueCmdThread") != 0) {
        outTextf(stream, 1693, static_cast<int>(b->masked.size()), b->masked.c_str(), server.c_str());
        delete td;
        failed = 1;
      } else {
        pkDetachThread(number);
      }
    }
    if (failed) {
      // A server whose thread never ran counts as an error.
      int found = 0;
      admSrvCmdResult* entry = nullptr;
      if (FindOrAddResult(stream, &b->results, server.c_str(), &found, &entry, 0) == 0 && found)
        entry->rc = RC_ERROR;
      --b->threadCount;
    }
  }
  while (b->threadCount > 0) pkWaitCondition(&b->condition, &b->mutex);
  PK_ASSERT(b->threadCount >= 0, "SRVCMD001");
  int rc = DoSrvCmdSummary(b);
  CleanUpSrvCmd(b);
  return rc;
}
