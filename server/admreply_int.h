// Folder-internal: the answers that the administrative commands of server/
// (server groups, server definitions, profiles and subscriptions) give alike
// for the system authority and for a failed change of a managed object.
// Defined in server/admreply.cpp.
#pragma once

#include <cstddef>
#include <string>

struct admCmdDesc;
struct tmTxnDesc;

namespace admreply {

// Message `number` with the command's name and the inserts given.
void Tell(admCmdDesc* c, int number);
void Tell(admCmdDesc* c, int number, const char* a);
void Tell(admCmdDesc* c, int number, const char* a, const char* b);
// A copy of the text (null: empty) in upper case, one locale character at
// a time.
std::string Upper(const char* text);

// RC_OK when the administrator has system authority; else message 2035
// (no authority) or 2032 and the command's code.
int AuthSystem(admCmdDesc* c);
// A failure of ccChangeObject (16 is the caller's) as the command's code:
// 5 log full, 6 database full, 7 no lock, else 2032.
int ChangeObjectFailed(admCmdDesc* c, int rc);
// Tells the profiles that the object `name` of `kind` changes (`action` as
// ccChangeObject takes it; *inProfile, when given, whether a profile names
// it): RC_OK; RC_INUSE after message `busy` for an object that a
// configuration manager manages; else as ChangeObjectFailed.
int ClaimObject(admCmdDesc* c, tmTxnDesc* t, const std::string& name, int kind, int action, int busy,
                int* inProfile = nullptr);
// As ChangeObjectFailed, with 1 answered as out of memory.
int CommonFailure(admCmdDesc* c, int rc);
// RC_OK on a configuration manager; else message 3000 and RC_INVALIDUSE.
int NeedConfigMgr(admCmdDesc* c);
// RC_OK when at least `least` and at most `most` tokens stand before the
// keywords; else message 2022 (too few) or 2023 naming the first one too
// many, and RC_SYNTAX.
int Counts(admCmdDesc* c, int least, int most);
// As Counts for a count of the caller's choosing (`count` of the tokens).
int Bounds(admCmdDesc* c, int count, int least, int most);
// The name pattern of a query of names of at most `longest` bytes: token 2
// (default "*"), made upper case by `upper` and encoded for matching.
// RC_SYNTAX after 2023 for a fourth token or 1657 for a pattern too long.
int NamePattern(admCmdDesc* c, size_t longest, std::string (*upper)(const char*), std::string* pattern);

}  // namespace admreply
