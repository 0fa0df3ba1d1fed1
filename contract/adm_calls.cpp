// The administration services of the floors beneath the catalogue, through
// the vector the start-up fills (contract/adm_calls.h).
#include "contract/adm_calls.h"

#include "kernel/op_vector.h"

namespace {

// Constant-initialised, so the start-up may fill it from a load-time
// initialiser of its own.
constinit pk::OpVector<AdmUpperCalls> gCalls;

// The answers of an administration that is not there.
constexpr int kCheckFailed = 14;

}  // namespace

// Replaces the whole vector at once: a slot left null in the new table goes back to its fallback
// answer, even if an earlier table had filled it. Until the first call, each function below gives
// its fallback.
void admSetUpperCalls(const AdmUpperCalls* calls) { gCalls.Set(calls); }

namespace admup {

char* admGetServerName(char* buffer) {
  // Work on a local copy of the vector: the null test and the call then see the same slot, even if
  // admSetUpperCalls runs between them. The other calls below do the same.
  const AdmUpperCalls calls = gCalls.Get();
  if (calls.admGetServerName != nullptr) return calls.admGetServerName(buffer);
  // The null test covers the fallback only; a filled slot receives the pointer as it came.
  if (buffer != nullptr) buffer[0] = '\0';
  return buffer;
}

int admHalting() {
  const AdmUpperCalls calls = gCalls.Get();
  // 0 reads as no halt, so a caller that polls this before the vector is filled carries on with
  // its work.
  return calls.admHalting != nullptr ? calls.admHalting() : 0;
}

int admAuthOperator(admCmdDesc* command) {
  const AdmUpperCalls calls = gCalls.Get();
  // An empty slot refuses instead of granting: a command gains no authority merely because the
  // start-up has not filled the vector yet.
  return calls.admAuthOperator != nullptr ? calls.admAuthOperator(command) : kCheckFailed;
}

int admAuthSystem(admCmdDesc* command) {
  const AdmUpperCalls calls = gCalls.Get();
  return calls.admAuthSystem != nullptr ? calls.admAuthSystem(command) : kCheckFailed;
}

int admAuthStorage(tmTxnDesc* transaction, const char* administrator, const char* pool) {
  const AdmUpperCalls calls = gCalls.Get();
  return calls.admAuthStorage != nullptr ? calls.admAuthStorage(transaction, administrator, pool) : kCheckFailed;
}

int MissingArgument(admCmdDesc* command) {
  const AdmUpperCalls calls = gCalls.Get();
  return calls.MissingArgument != nullptr ? calls.MissingArgument(command) : RC_SYNTAX;
}

int ExtraArgument(admCmdDesc* command, const char* token) {
  const AdmUpperCalls calls = gCalls.Get();
  // The fallback drops `token`, so the caller gets the refusal code but nothing reports which word
  // was at fault.
  return calls.ExtraArgument != nullptr ? calls.ExtraArgument(command, token) : RC_SYNTAX;
}

int InvalidArgument(admCmdDesc* command, const char* token) {
  const AdmUpperCalls calls = gCalls.Get();
  return calls.InvalidArgument != nullptr ? calls.InvalidArgument(command, token) : RC_SYNTAX;
}

void admLogSummary(ActivitySummary summary) {
  const AdmUpperCalls calls = gCalls.Get();
  // With an empty slot the summary is dropped, not queued for later, and the caller is not told.
  if (calls.admLogSummary != nullptr) calls.admLogSummary(summary);
}

int admParseCommand(const char* text, int32_t length, char* buffer, char** tokens, char** values, int32_t* count,
                    int32_t bufferSize) {
  const AdmUpperCalls calls = gCalls.Get();
  if (calls.admParseCommand != nullptr)
    return calls.admParseCommand(text, length, buffer, tokens, values, count, bufferSize);
  // A caller that walks the tokens by `*count` then finds none. `buffer`, `tokens` and `values`
  // stay unwritten here and must not be read after this result.
  if (count != nullptr) *count = 0;
  return ADM_PARSE_BAD_ARGUMENT;
}

int admProcessSetServerName(admCmdDesc* command) {
  const AdmUpperCalls calls = gCalls.Get();
  return calls.admProcessSetServerName != nullptr ? calls.admProcessSetServerName(command) : kCheckFailed;
}

int admProcessSetServerPassword(admCmdDesc* command) {
  const AdmUpperCalls calls = gCalls.Get();
  return calls.admProcessSetServerPassword != nullptr ? calls.admProcessSetServerPassword(command) : kCheckFailed;
}

int admProcessSetServerHla(admCmdDesc* command) {
  const AdmUpperCalls calls = gCalls.Get();
  return calls.admProcessSetServerHla != nullptr ? calls.admProcessSetServerHla(command) : kCheckFailed;
}

int admProcessSetServerLla(admCmdDesc* command) {
  const AdmUpperCalls calls = gCalls.Get();
  return calls.admProcessSetServerLla != nullptr ? calls.admProcessSetServerLla(command) : kCheckFailed;
}

int admSaveServerIdentity(AdmServerIdentity* copy) {
  const AdmUpperCalls calls = gCalls.Get();
  // On the fallback 14 nothing is written to `copy`, so its contents are not a saved identity and
  // must not be restored.
  return calls.admSaveServerIdentity != nullptr ? calls.admSaveServerIdentity(copy) : kCheckFailed;
}

void admRestoreServerIdentity(AdmServerIdentity* copy) {
  const AdmUpperCalls calls = gCalls.Get();
  if (calls.admRestoreServerIdentity != nullptr) calls.admRestoreServerIdentity(copy);
}

void admWipeServerIdentity(AdmServerIdentity* copy) {
  const AdmUpperCalls calls = gCalls.Get();
  // A save through an empty slot put nothing into `copy`, so in that state there is nothing from
  // it to clear.
  if (calls.admWipeServerIdentity != nullptr) calls.admWipeServerIdentity(copy);
}

int AdmEncryptPassword(uint32_t keyNumber, const unsigned char* bytes, int length, int direction,
                       unsigned char* out) {
  const AdmUpperCalls calls = gCalls.Get();
  // On the fallback `out` is not written; test for -1 before using its bytes.
  return calls.AdmEncryptPassword != nullptr ? calls.AdmEncryptPassword(keyNumber, bytes, length, direction, out)
                                             : -1;
}

void elPackExternalEvent(const ExternalEvent* event, unsigned char* record) {
  const AdmUpperCalls calls = gCalls.Get();
  // There is no result to test: a caller that needs defined bytes with an empty slot must set
  // `record` beforehand.
  if (calls.elPackExternalEvent != nullptr) calls.elPackExternalEvent(event, record);
}

int snmpTrap(int length, const unsigned char* record) {
  const AdmUpperCalls calls = gCalls.Get();
  // Here, unlike in the packing call, the caller can tell from -1 that no trap was sent.
  return calls.snmpTrap != nullptr ? calls.snmpTrap(length, record) : -1;
}

}  // namespace admup
