// The tables and handlers of the dispatch floor (dispatch/README.md), handed
// to the components at start-up: the command table, SHOW and the server
// role's own rows for the command processor, the SQL catalogue for the
// components that declare tables in it, and the session-type handlers for
// the session start. The components call these names; the start-up
// (startup/component_links.cpp) fills the record with dispatch/'s functions
// when the program is loaded, so that no component calls into dispatch/.
// An empty slot answers as a dispatch floor that is not there.
#pragma once

#include "kernel/op_vector.h"
#include "kernel/sqltab.h"

struct AdmCommandRow;
struct admCmdDesc;
struct SessionDescriptor;
struct SignOnExtInfo;
struct SqlDatabase;

struct AdmDispatchTables {
  // The command table, `commandRows` rows of it.
  const AdmCommandRow* commandTable;
  uintptr_t commandRows;
  int (*AdmShow)(admCmdDesc* command);
  const AdmCommandRow* (*admServerRoleRow)(admCmdDesc* command);
  int (*admResolveServerRoleCommand)(const char* verb, const char* object, char* name);
  SqlDatabase* (*admSQLGetDbPointer)();
  void (*AdmSQLCatalogueTime)(GcDate* date, GcTime* time);
  void (*smDispatchSession)(SessionDescriptor* session, SignOnExtInfo* ext);
};

namespace adm {
// The record in force: constant-initialised, so that the load-time fill
// finds it ready.
inline constinit pk::OpVector<AdmDispatchTables> gDispatchTables;
}  // namespace adm

// Installs a copy of `tables` (null empties every slot) and returns the
// record in force before.
inline AdmDispatchTables admSetDispatchTables(const AdmDispatchTables* tables) {
  return adm::gDispatchTables.Set(tables);
}
inline AdmDispatchTables admGetDispatchTables() { return adm::gDispatchTables.Get(); }

// The command table and its count of rows; no rows while none was handed, so
// that every command is unknown.
inline const AdmCommandRow* admCommandTable(int* rows) {
  const AdmDispatchTables tables = admGetDispatchTables();
  *rows = tables.commandTable != nullptr ? static_cast<int>(tables.commandRows) : 0;
  return tables.commandTable;
}

// SHOW, which names every component's displays: the command processor hands
// it every SHOW command. Without the dispatch floor: message 2037,
// RC_NOTAVAILABLE (AdmNotAvailable, command/command_rows.cpp).
int AdmNotAvailable(admCmdDesc* command);
inline int AdmShow(admCmdDesc* command) {
  const auto show = admGetDispatchTables().AdmShow;
  return show != nullptr ? show(command) : AdmNotAvailable(command);
}

// The server role's own row for the command's verb and object (libraries,
// drives and paths), with the command's name and schedulable flag set, or
// null (also without the dispatch floor).
inline const AdmCommandRow* admServerRoleRow(admCmdDesc* command) {
  const auto row = admGetDispatchTables().admServerRoleRow;
  return row != nullptr ? row(command) : nullptr;
}

// The full name ("DEFINE LIBRARY") of the server role's row that the verb and
// the object abbreviate: 0, or -1 when none does (or without the dispatch
// floor).
inline int admResolveServerRoleCommand(const char* verb, const char* object, char* name) {
  const auto resolve = admGetDispatchTables().admResolveServerRoleCommand;
  return resolve != nullptr ? resolve(verb, object, name) : -1;
}

// The SQL catalogue, or null before AdmInitSQL (always in the storage agent,
// and without the dispatch floor).
inline SqlDatabase* admSQLGetDbPointer() {
  const auto catalogue = admGetDispatchTables().admSQLGetDbPointer;
  return catalogue != nullptr ? catalogue() : nullptr;
}

// The catalogue's creation date and time (the server's install date), for
// the tables other components declare in it; 2000-01-01 00:00:00 when the
// install date is not known (or without the dispatch floor).
inline void AdmSQLCatalogueTime(GcDate* date, GcTime* time) {
  const auto when = admGetDispatchTables().AdmSQLCatalogueTime;
  if (when != nullptr) {
    when(date, time);
  } else {
    *date = GcDate{2000, 1, 1};
    *time = GcTime{0, 0, 0, 0};
  }
}

// Runs the handler of the session's type (`ext` is passed to those that take
// it); types below 2 or above 18 have none and nothing is done, nor for any
// type without the dispatch floor.
inline void smDispatchSession(SessionDescriptor* session, SignOnExtInfo* ext) {
  const auto dispatch = admGetDispatchTables().smDispatchSession;
  if (dispatch != nullptr) dispatch(session, ext);
}
