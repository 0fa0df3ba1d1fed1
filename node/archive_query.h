// The archive queries that the backup-set handlers share with the queries
// of node/queries.cpp. Only node/ files include it.
#pragma once

#include <cstdint>

#include "inventory/im_arqry.h"
#include "kernel/pk.h"
#include "node/node_int.h"

namespace node {

// An archive query record of tracked memory, freed with its holder (null
// when memory is short).
struct HeldArchiveQuery {
  ArchiveQuery* q = static_cast<ArchiveQuery*>(PK_ALLOC(sizeof(ArchiveQuery)));
  HeldArchiveQuery() = default;
  HeldArchiveQuery(const HeldArchiveQuery&) = delete;
  HeldArchiveQuery& operator=(const HeldArchiveQuery&) = delete;
  ~HeldArchiveQuery() {
    if (q != nullptr) PK_FREE(q);
  }
};

// Takes the four dates of an archive query (inserted from and to, expiring
// from and to: network dates 7 bytes apart from `dates`) and opens it with
// the loop's access cache: 0; 1 after message 530 for a date that is none;
// 18 after message 529 when it does not open.
int OpenArchiveQueryBetween(NodeLoop* loop, ArchiveQuery* q, const unsigned char* dates);
// Closes an opened archive query and gives the handler's result: the
// failure, else 0 when a row was sent and 2 when none was.
int EndArchiveQuery(NodeLoop* loop, ArchiveQuery* q, int result, int sent);

// What a search of a node's backup sets selects; a text of length 0 is
// absent (the session's node, any owner, any description).
struct BackupSetSearch {
  const char* node = nullptr;
  int32_t nodeLength = 0;
  const char* owner = nullptr;
  int32_t ownerLength = 0;
  const char* hl = nullptr;
  int32_t hlLength = 0;
  const char* ll = nullptr;
  int32_t llLength = 0;
  const char* descr = nullptr;
  int32_t descrLength = 0;
  uint8_t objType = 0;  // the inventory's object type
  PackedDate insLower{}, insUpper{}, expLower{}, expUpper{};
};

// Sets the archive query up for the search and opens it: 0, or the
// handler's result (39 no such node, 1 after message 530, 18 after 529).
int OpenBackupSetQuery(NodeLoop* loop, ArchiveQuery* q, const BackupSetSearch& search);

}  // namespace node
