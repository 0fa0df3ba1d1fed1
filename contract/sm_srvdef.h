// sm_srvdef: the definitions of other servers and the open-server list, with
// the server validation key (session/server_defs.cpp and its neighbours).
#pragma once

#include <cstdint>
#include <cstdio>

// ===========================================================================
// Server definitions and the server list
// ===========================================================================

// The SETSTORAGESERVER mode: `text` (`length` characters) holds the keyword
// words of the command line. Appends the definition of the database server to
// the device configuration files and its name to the option file; 0, or 1
// after its messages.
int admSetStorageServer(const char* text, int length);

// (session/server_defs.cpp; see session/README.md, "Server definitions")
constexpr int ADM_SRV_NAME_SIZE = 64 + 1;
constexpr int ADM_SRV_HLA_SIZE = 64 + 1;
constexpr int ADM_SRV_LLA_SIZE = 32 + 1;
constexpr int ADM_SRV_PASSWORD_SIZE = 64 + 1;
constexpr int ADM_SRV_FIRST_ID = 5;

// One definition of another server. The node password and the validation
// key are kept apart: storing a key never loses the node password.
struct admServerAttributes {
  int32_t kind;                          // 3
  int32_t commMethod;                    // 1 TCP/IP
  int32_t hasServerPassword;             // cleared when a validation key is stored
  int32_t delGracePeriod;                // days, 5 when not given
  char hlAddress[ADM_SRV_HLA_SIZE];
  char llAddress[ADM_SRV_LLA_SIZE];
  char nodeName[ADM_SRV_NAME_SIZE];      // empty when not given
  char password[ADM_SRV_PASSWORD_SIZE];  // node password (this server signing on as a node)
  int32_t passwordLength;
  char validationKey[ADM_SRV_PASSWORD_SIZE];
  int32_t keyLength;                     // 0 until a key is stored
  char serverName[ADM_SRV_NAME_SIZE];
  char serverPassword[ADM_SRV_PASSWORD_SIZE];
  int32_t serverPasswordLength;
  char connectAsName[ADM_SRV_NAME_SIZE]; // filled in the copy of admOpenServer: this server's name
  int32_t crcMode;                       // 0 in the copy of admOpenServer
  int32_t id;
  admServerAttributes* next;
};

struct admCmdDesc;
struct tmTxnDesc;

// A DEFINE SERVER line of the device configuration file (`command` holds the
// line; `context` must not be null): adds the definition at the head of the
// list. *rc and the result: 0, 3 bad line, 5 no memory, 14.
int admProcessServer(admCmdDesc* command, void* values, void* context, int* rc);
// A library manager not yet listed: adds its definition from the database
// server's rows; 0 also when it is listed already, 26, 5, 14.
int admAddToServerList(const char* serverName);
// Copies the definition of `serverName` (with this server's name as the
// connect-as name) and its node password: 0, or 26 when it is not listed or
// lacks an address. Any out pointer may be null; `password` holds
// ADM_SRV_PASSWORD_SIZE bytes.
int admOpenServer(const char* serverName, int32_t* id, char* password, int32_t* passwordLength,
                  admServerAttributes* copy);
// Whether a server of that name is defined in the catalogue (its
// Server.Connect row), listed or not, addressed or not: 0 yes, 26 no, 14 on
// a table failure (after its message). For the code that runs where the
// list is not loaded, such as the stand-alone audit.
int admServerDefined(tmTxnDesc* transaction, const char* serverName);
// Replaces the addresses of the listed definition of `serverName` (a null
// or empty address is left as it is), so that the next session opened to
// that server uses them: 0, or 26 when it is not listed.
int admSetListedServerAddress(const char* serverName, const char* hlAddress, const char* llAddress);
// Releases a reference of the open-server list (admOpenServer takes none).
void admCloseServer(const char* serverName);
// 26 without the administration record, else *id 0 (this server) and 0.
int admGetServerId(int32_t* id);
// The URL stored for a server: 0, 26 no row, 10 lock refused, 14.
int admGetURLForServer(const char* serverName, char* url, int urlSize);
// The definition's server password (empty and 0 when not listed); 0.
int admGetServerPW(const char* serverName, char* password, int32_t* length);
// The stored validation key (`key` ADM_SRV_PASSWORD_SIZE bytes): 0, 14 when
// the server is not listed.
int admGetServerKey(const char* serverName, char* key, int32_t* length);
// Kinds 1 and 2 store the validation key (14 when not listed); any other kind
// 0 without effect.
int admUpdateServerKey(tmTxnDesc* transaction, const char* serverName, const char* key, int32_t length,
                       int kind);
// In the server role, once the device configuration file is read: the
// definitions of the catalogue ("Server.Connect" and "Server.Connect.Info")
// replace the listed definitions of the same name and are added to the
// list, and the listed definitions without rows are stored as rows. 0
// elsewhere; 5, 14 or 20 after a message (the list stays usable).
int admSyncServerRows();
// In the server role: the definition of `serverName` changed in the
// catalogue (or may change in a transaction still open), so the next
// session to or from that server reads it from the rows first. Nothing
// elsewhere.
void admServerDefinitionChanged(const char* serverName);
// In the server role, with a transaction: stores the validation key in the
// definition's information row (0 also when it has none); 14 after a
// message. 0 without effect elsewhere.
int admStoreServerKey(tmTxnDesc* transaction, const char* serverName, const char* key, int32_t length);
// 1 for a text of the names and passwords that SETSTORAGESERVER takes:
// upper-case letters, digits, "_", ".", "-" and "+", not empty; else 0.
int admIsServerNameText(const char* text);
// The key number of stored passwords derived from `name`; 0.
int AdmServerGetEncryptionKey(const char* name, uint32_t* keyNumber);
// This server's validation key (`key` at least 15 bytes, ended by a zero); 0.
int admGenerateServerKey(const char* serverName, char* key, int32_t* length);
// Stores a new password of a defined server (`nodeFlag` 1 the node
// password): 0, 1 no row, 7 invalid, 10/11/12/14.
int admSetSrvPw(tmTxnDesc* transaction, const char* serverName, const char* password, int32_t length,
                int nodeFlag);
// Writes the server lines of the device configuration file (in the server
// role the catalogue's, then the listed definitions without a row), then
// this server's SET SERVERNAME, SERVERPASSWORD (always enciphered),
// SERVERHLADDRESS and SERVERLLADDRESS lines, adding the bytes written to
// *bytes: 0; 3 a write error or a value that would change the next reading
// of its line (a blank, quote or control character; after a diagnostic); 14.
int admWriteServers(tmTxnDesc* transaction, FILE* file, uint64_t* bytes);
// Appends the SETSTORAGESERVER lines to every DEVCONFIG file and the
// SERVERNAME line to the option file: 0, 14, 269 no DEVCONFIG file.
int admAppendServer(const char* serverName, const char* serverPassword, const char* hlAddress,
                    const char* llAddress, const char* myName, const char* myPassword, const char* myHlAddress);
// Records a sign-on of another server: 0, 1 no row, 11, 12, 14, 20.
int admUpdateServerSignOn(const char* serverName, const char* platform, int success, int version, int release,
                          int level, int sublevel);
// The database server's name (empty when none is known).
const char* admGetDbServerName();
// The names of the server definitions (of the server groups) that match the
// upper-cased comma-separated pattern list, as a string list: 0, 4 without
// memory, 14 on a table failure.
int admMatchServers(tmTxnDesc* transaction, const char* pattern, char*** list);
int admMatchSrvGroups(tmTxnDesc* transaction, const char* pattern, char*** list);

// Hexadecimal helpers of the stored-password form. ConvertToHex writes two
// lower-case digits a byte and a closing zero (`out` 2 * length + 1 bytes);
// ConvertFromHex gives the number of bytes, or -1 for an odd length or a
// character that is not a hexadecimal digit. hctouc gives 70 for a non-digit.
void ConvertToHex(const unsigned char* bytes, int length, char* out);
int ConvertFromHex(const char* text, unsigned char* out, int outSize);
unsigned char hctouc(char c);
unsigned char hcpairtouc(const char* pair);

// The definitions, newest first (null when none): for tests and SHOW code.
const admServerAttributes* admServerListHead();
// Removes (and frees) every definition added after `mark`, an earlier
// admServerListHead() (null: all), so that the ids start again after the
// mark's. For the device configuration reader, which keeps only the
// definitions of the file that succeeds: call it only while no other thread
// walks the list (start-up, the stand-alone modes).
void admServerListTruncate(const admServerAttributes* mark);
// Empties the list and resets the ids (tests only).
void admServerListResetForTest();
// How many opens of the definition `serverName` are held (admOpenServer
// without its admCloseServer yet): for tests and SHOW code.
int admServerOpenCount(const char* serverName);

// The server validation key setting (14 characters); never logged or traced.
constexpr int ADM_SERVER_KEY_LENGTH = 14;
// Replaces the setting: 0, or -1 unless `key` has exactly 14 characters.
int admSetServerValidationKey(const char* key);
