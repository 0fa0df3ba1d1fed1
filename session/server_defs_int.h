// Internals shared by the server list (session/server_defs.cpp) and the
// catalogue rows of server definitions (session/server_catalog.cpp).
#pragma once

#include <string>

#include "contract/sm_srvdef.h"

namespace srvdef {

// The definition of `name` in the list, or null.
admServerAttributes* FindServer(const char* name);
// Gives the definition the next id and links it in at the head unless a
// definition of the same name is there already: true when linked (else the
// caller keeps and frees it).
bool LinkServerIfAbsent(admServerAttributes* server);
// The stored form (marker 0x18 and the enciphered bytes) of `length` bytes
// that are enciphered already, as lower-case hexadecimal.
std::string HexOfStored(const unsigned char* enciphered, int length);
// Enciphers (`direction` 0) or deciphers (1) a password with the key number
// of `name`: 0, or -1.
int CipherForName(const char* name, const unsigned char* in, int length, int direction, unsigned char* out);
// Upper-case letters, digits, "_", ".", "-" and "+"; not empty.
bool IsPasswordText(const char* text);
// In the server role, once the rows were read at start-up: a definition
// that is not listed, or that a command changed since it was last read,
// is read from its catalogue rows into the list (added, replaced, or left
// without addresses when its rows are gone). 0, or 5 or 14 after a message
// (the list is left as it was).
int FreshenFromRows(const char* serverName);
// Serialises changes of the passwords and keys of listed definitions.
void LockList();
void UnlockList();

}  // namespace srvdef
