// Small helpers that the media-management components share: a bounded text
// copy, upper case, a bounded decimal number and the transaction's action
// (library/mm_int.h).
#include <cctype>
#include <cstring>
#include <string>

#include "contract/adm.h"
#include "kernel/out.h"
#include "library/mm_int.h"

namespace mm {

// These helpers keep no state between calls. Failure comes back as false from Decimal, as null
// with a code in *rc from JoinTransaction, and as a non-zero result that ends the walk in
// ForEachKeywordValue.
std::string MessageText(int number) {
  char text[OUT_MAX_MESSAGE + 1] = "";
  int n = outFmtMsgf(text, number);
  if (n < 0) n = 0;
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '~')) --n;
  return std::string(text, static_cast<size_t>(n));
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// At most nine digits fit a 32-bit long, so std::stol cannot overflow, and a sign or blank fails
// the digit test. With bounds 1 and 99, "007" stores 7, while "100" returns false and leaves *out
// untouched.
bool Decimal(const std::string& v, long low, long high, long* out) {
  if (v.empty() || v.size() > 9) return false;
  for (char c : v)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  long n = std::stol(v);
  if (n < low || n > high) return false;
  *out = n;
  return true;
}

mmsAction* JoinTransaction(tmTxnDesc* t, int code, int* rc) {
  mmsTxnDesc* desc = MmsParticipate(t);
  if (desc == nullptr) {
    OUT_DIAG("MMS unable to participate in transaction.~");
    *rc = MMS_RC_INTERNAL;
    return nullptr;
  }
  mmsAction* action = MmsAllocAction(desc, code);
  if (action == nullptr) *rc = MMS_RC_NO_MEMORY;
  return action;
}

// A keyword without a value stops the walk with 3, but the callback has already run for the
// keywords before it.
int ForEachKeywordValue(admCmdDesc* cmd, const std::function<int(const char* keyword, const char* value)>& each) {
  for (int i = cmd->firstKeyword; i < cmd->tokenCount && i < ADM_MAX_TOKENS; ++i) {
    const char* token = cmd->tokens[i];
    if (token == nullptr) continue;
    if (cmd->values[i] == nullptr) {
      outTextf(cmd->outputStream, 2004, token);
      return 3;
    }
    if (int rc = each(token, cmd->values[i]); rc != 0) return rc;
  }
  return 0;
}

}  // namespace mm
