// The key ring row: where the server's key ring file lies and the password
// that opens it, kept enciphered in "ADM.SSL.Keyring" under the key ring's
// own key number. See identity/README.md, "Key ring".
#include <cstring>

#include "contract/adm.h"
#include "identity/ident.h"
#include "identity/node_cmd_int.h"
#include "identity/node_rec_int.h"
#include "kernel/out.h"
#include "kernel/pk.h"
#include "kernel/tm.h"
#include "table/tb.h"

using namespace adm;

namespace {

// The table is used for one row only, found by a fixed value in column 0. Column 1 holds the file
// name and column 2 the enciphered password; the code here never sets columns 3 and 4.
constexpr const char* kKeyRing = "ADM.SSL.Keyring";
constexpr const char* kKeyRingKey = "ADKYKEY";
constexpr int kKeyRingColumns = 5;
// The key number of every encipherment of the key ring password.
constexpr uint32_t kKeyRingKeyNumber = 7;

// The row in a read-only transaction of its own (always aborted): true and
// a copy of column `column` (tracked memory) in `*text` with its length,
// null when the column is null. `missing` is the diagnostic of a missing row.
bool ReadColumn(int column, const char* missing, unsigned char** text, int* length) {
  *text = nullptr;
  *length = 0;
  tmTxnDesc* txn = nullptr;
  if (tmBeginNamed(__FILE__, __LINE__, &txn) != TM_OK || txn == nullptr) {
    OUT_DIAG("Internal error starting a transaction");
    return false;
  }
  TableHandle* table = nullptr;
  int rc = tbOpen(txn, kKeyRing, &table);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kKeyRing);
    tmAbort(txn);
    return false;
  }
  ColumnVector row[kKeyRingColumns] = {};
  row[0] = Text(kKeyRingKey);
  unsigned char buffer[TB_ROW_BUFFER_SIZE];
  if (tbFetch(table, row, buffer, sizeof buffer) != TB_OK) {
    OUT_DIAG("%s", missing);
    tmAbort(txn);
    return false;
  }
  tmAbort(txn);
  const ColumnVector& c = row[column];
  bool ok = true;
  // A null column is not a failure: the result is still true, with a null text and length 0, as
  // for a row that admInitKeyRing wrote and no definition has replaced. A 7-byte value takes 8
  // bytes for its terminator, and the length reported stays 7.
  if (c.type == TB_COL_STRING && c.pointer != nullptr) {
    *text = static_cast<unsigned char*>(PK_ALLOC(c.value + 1));
    if (*text == nullptr) {
      OUT_DIAG("Out of Memory!");
      ok = false;
    } else {
      std::memcpy(*text, c.pointer, c.value);
      (*text)[c.value] = '\0';
      *length = static_cast<int>(c.value);
    }
  }
  // The wipe has to follow the copy above, and it also runs when the allocation failed.
  pkWipe(buffer, sizeof buffer);
  return ok;
}

}  // namespace

// Inserts the row with its key alone, in the caller's transaction. admDefineKeyRing relies on it,
// since it must delete a row before it stores one. Returns 0, 11 when the log is full, 12 when the
// database is full, else 14.
int admInitKeyRing(tmTxnDesc* transaction) {
  TableHandle* table = nullptr;
  int rc = tbOpen(transaction, kKeyRing, &table);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kKeyRing);
    return 14;
  }
  ColumnVector row[kKeyRingColumns] = {};
  row[0] = Text(kKeyRingKey);
  rc = tbInsert(table, row);
  if (rc == TB_OK) return 0;
  if (rc == TB_DB_FULL) return 12;
  if (rc == TB_LOG_FULL) return 11;
  outMsgf(102, __FILE__, __LINE__, rc, kKeyRing);
  return 14;
}

int admDefineKeyRing(admCmdDesc* command) {
  int rc = admAuthSystem(command->transaction, command->adminName);
  if (rc == ADM_AUTH_REFUSED) {
    outTextf(command->outputStream, 2035, command->commandName, command->adminName);
    return RC_NOAUTH;
  }
  if (rc != ADM_AUTH_OK) return CmdFailed(command);
  // The verb's two words count as tokens, so a file name and a password make exactly four:
  // tokens[2] and tokens[3].
  if (command->positionalCount < 4 || command->tokenCount < 4) return MissingArgument(command);
  if (command->tokenCount > 4) return ExtraArgument(command, command->tokens[4]);
  const char* file = command->tokens[2];
  char* password = command->tokens[3];
  // Clears the password token on every return from here on. The length is measured at that moment,
  // so the token must keep its text until then.
  struct Wipe {
    char* text;
    ~Wipe() { pkWipe(text, std::strlen(text)); }
  } wipe{password};
  // Neither argument may carry a value. When the password's does, the message shows a mask in
  // place of the token.
  if (command->positionalCount > 4 || command->values[3] != nullptr || command->values[2] != nullptr)
    return InvalidArgument(command, command->values[3] != nullptr ? "?***?" : command->tokens[2]);
  // The suffix is sought in all lower or all upper case, so key.Kyr is refused.
  if (std::strstr(file, ".kyr") == nullptr && std::strstr(file, ".KYR") == nullptr) {
    outTextf(command->outputStream, 4703, command->commandName, file);
    return RC_SYNTAX;
  }
  TableHandle* table = nullptr;
  rc = tbOpen(command->transaction, kKeyRing, &table);
  if (rc != TB_OK) {
    outMsgf(101, __FILE__, __LINE__, rc, kKeyRing);
    return RC_NOTAVAILABLE;
  }
  ColumnVector row[kKeyRingColumns] = {};
  row[0] = Text(kKeyRingKey);
  unsigned char old[TB_ROW_BUFFER_SIZE];
  // Replacement is a delete and an insert in the command's transaction. Nothing here rolls back,
  // so an error return after this point leaves the delete pending there.
  rc = tbDelete(table, row, old, sizeof old);
  pkWipe(old, sizeof old);
  if (rc != TB_OK) {
    OUT_DIAG("Unable to delete db record!\n");
    return RC_NOTAVAILABLE;
  }
  int length = static_cast<int>(std::strlen(password));
  unsigned char cipher[TB_ROW_BUFFER_SIZE];
  // The cipher text is as long as the password, so the length is tested before anything is written
  // to the buffer.
  if (length >= static_cast<int>(sizeof cipher) ||
      AdmEncryptPassword(kKeyRingKeyNumber, reinterpret_cast<const unsigned char*>(password), length, 0, cipher) != 0)
    return RC_NOTAVAILABLE;
  // Drops whatever the delete left in the row, so that columns not set below go in empty.
  for (ColumnVector& c : row) c = ColumnVector{};
  row[0] = Text(kKeyRingKey);
  row[1] = Text(file);
  row[2] = Bytes(cipher, static_cast<size_t>(length));
  rc = tbInsert(table, row);
  pkWipe(cipher, sizeof cipher);
  if (rc == TB_OK) {
    outMsgf(4704);
    return RC_OK;
  }
  if (rc == TB_DB_FULL) return RC_NODB;
  if (rc == TB_LOG_FULL) return RC_NOLOG;
  outMsgf(102, __FILE__, __LINE__, rc, kKeyRing);
  return RC_NOTAVAILABLE;
}

char* admGetKeyRingFilename() {
  unsigned char* text = nullptr;
  int length = 0;
  if (!ReadColumn(1, "Key ring information is not defined\n", &text, &length)) return nullptr;
  return reinterpret_cast<char*>(text);
}

char* admGetKeyRingPassword() {
  unsigned char* stored = nullptr;
  int length = 0;
  // Null without a diagnostic means that the row exists but has no password yet.
  if (!ReadColumn(2, "Key ring table is not defined", &stored, &length) || stored == nullptr) return nullptr;
  auto* clear = static_cast<char*>(PK_ALLOC(static_cast<size_t>(length) + 1));
  // A failed allocation becomes -1 here, so both outcomes pass through the wipe and release of the
  // stored copy.
  int rc = clear != nullptr ? AdmEncryptPassword(kKeyRingKeyNumber, stored, length, 1,
                                                 reinterpret_cast<unsigned char*>(clear))
                            : -1;
  if (clear == nullptr) OUT_DIAG("Out of Memory!");
  pkWipe(stored, static_cast<size_t>(length));
  PK_FREE(stored);
  if (rc != 0) {
    if (clear != nullptr) {
      // A failed decipherment may have left part of the clear text behind.
      pkWipe(clear, static_cast<size_t>(length));
      PK_FREE(clear);
    }
    return nullptr;
  }
  clear[length] = '\0';
  return clear;
}
