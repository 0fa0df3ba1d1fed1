// af: the sequential bitfile store. Bitfiles, clusters and segments on
// sequential volumes, with their audits. Each part keeps its declarations in
// a section of its own.
#pragma once

// ===========================================================================
// Catalogue tables
// ===========================================================================

#include "database/db.h"

// The tables of the sequential bitfile store with their column counts, for the
// database's column registry: the number of tables (9), with the list in
// *list.
int afGetColumnCounts(const DbTableCols** list);

// Whether the volume holds a segment of a bitfile with an id from `lowId` to
// `highId` (*found 1, else 0): 0, or a failure reading the tables.
int AfVolCheckObjRange(int32_t volId, uint64_t lowId, uint64_t highId, int* found);

// The background work of the sequential store that the server role starts
// (bitfile/af_reclaim.cpp, bitfile/af_migrate.cpp): the reclamation agent
// and the migration of sequential pools with its restart scan, each once per
// run (later calls do nothing): 0 or 84.
int AfStartReclamation();
int AfStartMigration();
