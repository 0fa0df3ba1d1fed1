// String functions: concatenation, UPPER and LOWER, SUBSTR, USER, TRIM,
// HEX, and LEFT and RIGHT with their pad character.
#include <cstring>

#include "kernel/pk.h"
#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"

// Builds the expression nodes of the string functions and runs them through one table of callbacks
// per function. A create function allocates the node and stores its operands; Prepare then
// prepares and type-checks these, creates the result value with its maximum width and string form,
// and sets the complexity. Evaluate writes one value into node->result, so it depends on a
// successful Prepare, which also allocates the work buffers of the hex and justify nodes that
// Destroy frees. When OperandEnds stops an evaluation, the code it left in rc decides what the
// node returns.
const char Hex2Char[17] = "0123456789ABCDEF";

using sql::FoldConstant;
using sql::LengthOf;
using sql::OperandEnds;
using sql::PrepareOperand;
using sql::RequireCharacter;
using sql::SetResult;
using sql::TextOf;

namespace {

int Min(int a, int b) { return a < b ? a : b; }

// Form 0 is bounded by SQL_CHAR_MAX, any other form by SQL_VARCHAR_MAX. Needed where a result can
// grow wider than its operands.
int CharLimit(int form) { return form ? SQL_VARCHAR_MAX : SQL_CHAR_MAX; }

// An exact integer operand (-317 otherwise): 0 or -1.
int RequireInteger(SqlFunction* operand) {
  // Only the type in operand->result is examined, so the operand must be prepared first.
  if (sql::IsExactInteger(operand->result)) return 0;
  sqlQuery_LogExpectedType(operand->query, SQL_ERR_EXPECT_INTEGER_EXPR, operand->sourceToken, operand->result);
  return -1;
}

// An evaluated operand's 32-bit integer (-404 when it has none): 0 or -1.
int IntegerOf(SqlFunction* node, SqlFunction* operand, int32_t* number) {
  if (sqlValue_CastAsInteger(operand->result, number) == 0) return 0;
  sqlQuery_LogInvalidArg(node->query, SQL_ERR_INVALID_ARGUMENT, operand->sourceToken, operand->result,
                         node->sourceToken);
  return -1;
}

// The character of a trim or pad operand by the single-character rule: 0,
// or -1 with -410 recorded.
int SingleCharacter(SqlFunction* operand, char* character) {
  const char* text = TextOf(operand->result);
  int length = LengthOf(operand->result);
  // Blanks removed by the trim do not count towards the length. The trim gets the address of the
  // local pointer, so the character is read through TextOf again afterwards. An empty operand
  // yields '\0'.
  if (length > 1 && sqlValue_Trim(&text, length, 1, ' ') > 1) {
    sqlQuery_LogError(operand->query, SQL_ERR_SINGLE_CHAR_VIOLATION, operand->sourceToken);
    return -1;
  }
  *character = length > 0 ? TextOf(operand->result)[0] : '\0';
  return 0;
}

// An optional operand that was left out is null and adds nothing.
int ComplexityOf(SqlFunction* operand) { return operand != nullptr ? operand->complexity : 0; }

int StoreText(SqlFunction* node, const char* text, int length) {
  node->result->vector->FromChar(node->result, text, length);
  return 0;
}

// ---------------------------------------------------------------------------
// Concatenation and case folding
// ---------------------------------------------------------------------------

int ConcatFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlOperandPart& p = node->part.operand;
  if (PrepareOperand(p.operand, scope, inside, grouped) != 0 || PrepareOperand(p.second, scope, inside, grouped) != 0 ||
      RequireCharacter(p.operand) != 0 || RequireCharacter(p.second) != 0)
    return -1;
  SqlValue* l = p.operand->result;
  SqlValue* r = p.second->result;
  int form = sqlValue_GetStringForm(l) || sqlValue_GetStringForm(r) ? 1 : 0;
  // The worst case is both operands at full width: 10 and 20 give 30. Since the sum is cut at the
  // limit, the joined text can still be too long in Evaluate.
  int width = Min(sqlValue_GetStringMaxLen(l) + sqlValue_GetStringMaxLen(r), CharLimit(form));
  return sql::PrepareDone(node, sqlCharValue_Create(node->query, width, form),
                          p.operand->complexity + p.second->complexity + 2);
}

int ConcatFunction_Evaluate(SqlFunction* node) {
  SqlOperandPart& p = node->part.operand;
  int rc;
  if (OperandEnds(node, p.operand, &rc) || OperandEnds(node, p.second, &rc)) return rc;
  SqlValue* l = p.operand->result;
  SqlValue* r = p.second->result;
  // A text that does not fit is recorded with a warning code only; the evaluation still succeeds.
  if (sqlValue_SetChar_FromConcat(node->result, TextOf(l), LengthOf(l), TextOf(r), LengthOf(r)) != 0)
    sqlQuery_LogError(node->query, SQL_CONCAT_TRUNCATED_WARN, node->sourceToken);
  return 0;
}

int FoldFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlFunction* operand = node->part.operand.operand;
  // The clone carries the operand's type over to the result. It has to follow PrepareOperand and
  // the type check, which settle operand->result.
  if (PrepareOperand(operand, scope, inside, grouped) != 0 || RequireCharacter(operand) != 0 ||
      SetResult(node, operand->result->vector->CloneType(operand->result)) != 0)
    return -1;
  node->complexity = operand->complexity + 2;
  return FoldConstant(node);
}

int FoldFunction_Evaluate(SqlFunction* node) {
  SqlFunction* operand = node->part.operand.operand;
  int rc;
  if (OperandEnds(node, operand, &rc)) return rc;
  sqlValue_SetChar_FromFold(node->result, TextOf(operand->result), LengthOf(operand->result),
                            node->part.operand.variant);
  return 0;
}

// ---------------------------------------------------------------------------
// SUBSTR
// ---------------------------------------------------------------------------

int SubstrFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlSubstrPart& p = node->part.substr;
  if (PrepareOperand(p.string, scope, inside, grouped) != 0 || PrepareOperand(p.start, scope, inside, grouped) != 0 ||
      RequireCharacter(p.string) != 0 || RequireInteger(p.start) != 0)
    return -1;
  if (p.length != nullptr && (PrepareOperand(p.length, scope, inside, grouped) != 0 || RequireInteger(p.length) != 0))
    return -1;
  // A substring is never longer than its source, so the source's maximum length is enough. The
  // form is 1 whatever the source has, because the length differs from row to row.
  return sql::PrepareDone(node, sqlCharValue_Create(node->query, sqlValue_GetStringMaxLen(p.string->result), 1),
                          p.string->complexity + p.start->complexity + 2 + ComplexityOf(p.length));
}

int SubstrFunction_Evaluate(SqlFunction* node) {
  SqlSubstrPart& p = node->part.substr;
  int rc;
  if (OperandEnds(node, p.string, &rc) || OperandEnds(node, p.start, &rc)) return rc;
  const char* t = TextOf(p.string->result);
  int n = LengthOf(p.string->result);
  int32_t start, length;
  if (IntegerOf(node, p.start, &start) != 0) return -1;
  // Positions in 64 bits: a start and a length near the 32-bit limits do not
  // wrap.
  int64_t s = start, e;
  if (p.length != nullptr) {
    if (OperandEnds(node, p.length, &rc)) return rc;
    if (IntegerOf(node, p.length, &length) != 0) return -1;
    // e is the 1-based position just past the last character wanted. A negative length counts as 0
    // and gives an empty text.
    e = (length > 0 ? length : 0) + s;
  } else {
    // Without a length the range runs to the end of the string; a start beyond that becomes e
    // itself, so e is never below s.
    e = n + 1 > s ? n + 1 : s;
  }
  // The range starts behind the last character or ends before the first. Leaving here also keeps
  // the pointer below within the text.
  if (s > n || e <= 0) return StoreText(node, "", 0);
  // Clips the range to the string. For 'abcdef', start -1 and length 3 give e = 2, q = 1, end = 2
  // and the text 'a'; start 5 and length 10 give e = 15, q = 5, end = 7 and 'ef'.
  int64_t q = s > 1 ? s : 1;
  int64_t end = e < n + 1 ? e : n + 1;
  return StoreText(node, t + (q - 1), static_cast<int>(end - q));
}

// ---------------------------------------------------------------------------
// USER
// ---------------------------------------------------------------------------

int CurrentUserFunction_Prepare(SqlFunction* node, SqlScope*, int, int) {
  // A result value left by an earlier Prepare is kept, so preparing again does not create a second
  // one.
  if (node->result == nullptr && SetResult(node, sqlCharValue_Create(node->query, SQL_USER_NAME_MAX, 1)) != 0)
    return -1;
  node->complexity = 1;
  return 0;
}

int CurrentUserFunction_Evaluate(SqlFunction* node) {
  const char* name = node->query->userName;
  // The bounded scan lets a name fill all SQL_USER_NAME_MAX characters without a terminator.
  StoreText(node, name, static_cast<int>(strnlen(name, SQL_USER_NAME_MAX)));
  // Marks the result as computed; the mark holds until CleanUp removes it.
  node->evaluatedFlag = 1;
  return 0;
}

void CurrentUserFunction_CleanUp(SqlFunction* node) { node->evaluatedFlag = 0; }

// ---------------------------------------------------------------------------
// TRIM
// ---------------------------------------------------------------------------

int TrimFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlTrimPart& p = node->part.trim;
  if (PrepareOperand(p.string, scope, inside, grouped) != 0 || RequireCharacter(p.string) != 0) return -1;
  if (p.character != nullptr &&
      (PrepareOperand(p.character, scope, inside, grouped) != 0 || RequireCharacter(p.character) != 0))
    return -1;
  // Trimming can only shorten, so the string's own maximum length is enough.
  return sql::PrepareDone(node, sqlCharValue_Create(node->query, sqlValue_GetStringMaxLen(p.string->result), 1),
                          p.string->complexity + 2 + ComplexityOf(p.character));
}

int TrimFunction_Evaluate(SqlFunction* node) {
  SqlTrimPart& p = node->part.trim;
  int rc;
  if (OperandEnds(node, p.string, &rc)) return rc;
  char character = ' ';
  // rc belongs to OperandEnds alone. A null trim character returns that rc, while a value rejected
  // by SingleCharacter is not null and returns -1.
  if (p.character != nullptr && (OperandEnds(node, p.character, &rc) || SingleCharacter(p.character, &character) != 0))
    return p.character->result->nullFlag ? rc : -1;
  const char* text = TextOf(p.string->result);
  // The trim adjusts the local pointer and returns the remaining length, so no work buffer is
  // needed.
  int length = sqlValue_Trim(&text, LengthOf(p.string->result), p.mode, character);
  return StoreText(node, text, length);
}

// ---------------------------------------------------------------------------
// HEX
// ---------------------------------------------------------------------------

void HexFunction_Destroy(SqlFunction* node);

int HexFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlHexPart& p = node->part.hex;
  if (PrepareOperand(p.operand, scope, inside, grouped) != 0) return -1;
  SqlValue* v = p.operand->result;
  int w = sqlValue_GetBinaryWidth(v);
  if (w < 0) w = 0;
  // Only a character operand of form 1 gives a result of form 1; for other types the form is not
  // even asked for.
  int form = sql::IsCharacter(v) && sqlValue_GetStringForm(v) == 1 ? 1 : 0;
  // Prepared again with another width, the node drops its old buffers so that the next step
  // allocates fitting ones. With the same width they are reused.
  if (p.binary != nullptr && p.binaryWidth != w) HexFunction_Destroy(node);
  if (p.binary == nullptr) {
    // The extra byte keeps the request above zero for width 0, so a null pointer can only mean a
    // failed allocation.
    p.binary = static_cast<uint8_t*>(PK_ALLOC(static_cast<size_t>(w) + 1));
    p.text = static_cast<char*>(PK_ALLOC(2 * static_cast<size_t>(w) + 1));
  }
  p.binaryWidth = w;
  p.textWidth = 2 * w;
  if (p.binary == nullptr || p.text == nullptr ||
      SetResult(node, sqlCharValue_Create(node->query, Min(2 * w, CharLimit(form)), form)) != 0) {
    // Only a missing buffer is logged as lack of memory; a failed SetResult just returns -1.
    if (p.binary == nullptr || p.text == nullptr) sqlQuery_LogNoMemory(node->query, node->sourceToken);
    return -1;
  }
  node->complexity = p.operand->complexity + 2;
  // Folding comes last because an evaluation needs both the buffers and the result value.
  return FoldConstant(node);
}

int HexFunction_Evaluate(SqlFunction* node) {
  SqlHexPart& p = node->part.hex;
  int rc;
  if (OperandEnds(node, p.operand, &rc)) return rc;
  int k = p.operand->result->vector->ToBinary(p.operand->result, p.binary, p.binaryWidth);
  // A negative count is taken as no bytes. The upper bound is the width both buffers were sized
  // for.
  k = k < 0 ? 0 : Min(k, p.binaryWidth);
  for (int i = 0; i < k; ++i) {
    // The high half goes first: byte 0x4A becomes '4' and then 'A'.
    p.text[2 * i] = Hex2Char[p.binary[i] >> 4];
    p.text[2 * i + 1] = Hex2Char[p.binary[i] & 0x0F];
  }
  return StoreText(node, p.text, 2 * k);
}

// Prepare calls this too. The pointers are reset to null because Prepare allocates on a null
// binary pointer, and a second call then frees nothing.
void HexFunction_Destroy(SqlFunction* node) {
  SqlHexPart& p = node->part.hex;
  if (p.binary != nullptr) PK_FREE(p.binary);
  if (p.text != nullptr) PK_FREE(p.text);
  p.binary = nullptr;
  p.text = nullptr;
}

// ---------------------------------------------------------------------------
// LEFT and RIGHT
// ---------------------------------------------------------------------------

int JustifyFunction_Prepare(SqlFunction* node, SqlScope* scope, int inside, int grouped) {
  SqlJustifyPart& p = node->part.justify;
  if (PrepareOperand(p.string, scope, inside, grouped) != 0 || PrepareOperand(p.length, scope, inside, grouped) != 0 ||
      RequireCharacter(p.string) != 0 || RequireInteger(p.length) != 0)
    return -1;
  if (p.pad != nullptr && (PrepareOperand(p.pad, scope, inside, grouped) != 0 || RequireCharacter(p.pad) != 0))
    return -1;
  int form = sqlValue_GetStringForm(p.string->result) != 0 ? 1 : 0;
  int limit = CharLimit(form);
  SqlValue* length = p.length->result;
  // -1 tells Evaluate to work out the length itself; the result is then as wide as the form
  // allows.
  p.fixedLength = -1;
  p.width = limit;
  // A constant integer length is settled once, and Evaluate skips the operand. A constant null
  // keeps -1, so that Evaluate still meets the null.
  if (p.length->constantFlag && length->typeClass == SQL_CLASS_INTEGER && !length->nullFlag) {
    int32_t n = length->vector->GetInteger(length);
    // A negative length becomes 0 and one above the limit becomes the limit.
    p.width = n < 0 ? 0 : Min(n, limit);
    p.fixedLength = p.width;
  }
  if (SetResult(node, sqlCharValue_Create(node->query, p.width, form)) != 0) return -1;
  // Sized by the limit, not by p.width, so the buffer still fits when the node is prepared again
  // with another length.
  if (p.buffer == nullptr) p.buffer = static_cast<char*>(PK_ALLOC(static_cast<size_t>(limit) + 1));
  if (p.buffer == nullptr) {
    sqlQuery_LogNoMemory(node->query, node->sourceToken);
    return -1;
  }
  node->complexity = p.string->complexity + p.length->complexity + 2 + ComplexityOf(p.pad);
  return FoldConstant(node);
}

int JustifyFunction_Evaluate(SqlFunction* node) {
  SqlJustifyPart& p = node->part.justify;
  int rc;
  if (OperandEnds(node, p.string, &rc)) return rc;
  const char* t = TextOf(p.string->result);
  int n = LengthOf(p.string->result);
  int32_t length = p.fixedLength;
  if (length < 0) {
    if (OperandEnds(node, p.length, &rc)) return rc;
    if (IntegerOf(node, p.length, &length) != 0) return -1;
    // Holds the length between 0 and the width, which never exceeds the limit the buffer was sized
    // by. The copies below rely on that.
    length = length < 0 ? 0 : Min(length, p.width);
  }
  char pad = ' ';
  if (p.pad != nullptr && (OperandEnds(node, p.pad, &rc) || SingleCharacter(p.pad, &pad) != 0))
    return p.pad->result->nullFlag ? rc : -1;
  // k characters come from the string and length - k are padding; one of the two memory calls may
  // thus have nothing to do.
  int k = Min(length, n);
  // Keeps the start of the string and pads behind it: 'abc' with length 5 and pad '*' gives
  // 'abc**', with length 2 'ab'.
  if (p.rightFlag == 0) {
    std::memcpy(p.buffer, t, static_cast<size_t>(k));
    std::memset(p.buffer + k, pad, static_cast<size_t>(length - k));
  } else {
    // Pads in front and keeps the end of the string: the same operands give '**abc', and with
    // length 2, n - k is 1 and the text is 'bc'.
    std::memset(p.buffer, pad, static_cast<size_t>(length - k));
    std::memcpy(p.buffer + (length - k), t + (n - k), static_cast<size_t>(k));
  }
  return StoreText(node, p.buffer, length);
}

void JustifyFunction_Destroy(SqlFunction* node) {
  if (node->part.justify.buffer != nullptr) PK_FREE(node->part.justify.buffer);
  node->part.justify.buffer = nullptr;
}

const SqlFunctionVTable ConcatFunction_VTable = sql::ScalarVTable(ConcatFunction_Prepare, ConcatFunction_Evaluate);
const SqlFunctionVTable FoldFunction_VTable = sql::ScalarVTable(FoldFunction_Prepare, FoldFunction_Evaluate);
const SqlFunctionVTable SubstrFunction_VTable = sql::ScalarVTable(SubstrFunction_Prepare, SubstrFunction_Evaluate);
// The arguments are positional, so the default Destroy is spelled out to reach the CleanUp slot
// behind it.
const SqlFunctionVTable CurrentUserFunction_VTable =
    sql::ScalarVTable(CurrentUserFunction_Prepare, CurrentUserFunction_Evaluate, sqlFunction_Default_Destroy,
                      CurrentUserFunction_CleanUp, sqlFunction_Default_SubEval);
const SqlFunctionVTable TrimFunction_VTable = sql::ScalarVTable(TrimFunction_Prepare, TrimFunction_Evaluate);
const SqlFunctionVTable HexFunction_VTable =
    sql::ScalarVTable(HexFunction_Prepare, HexFunction_Evaluate, HexFunction_Destroy);
const SqlFunctionVTable JustifyFunction_VTable =
    sql::ScalarVTable(JustifyFunction_Prepare, JustifyFunction_Evaluate, JustifyFunction_Destroy);

// Flags a new node with several operands.
SqlFunction* Flagged(SqlFunction* node) {
  // Null passes through, so a create function can return a failed allocation without a further
  // test.
  if (node != nullptr) sql::SetScalarFlags(node);
  return node;
}

}  // namespace

SqlFunction* sqlConcatFunction_Create(SqlQuery* query, int token, SqlFunction* left, SqlFunction* right) {
  return sql::MakeScalar(query, token, &ConcatFunction_VTable, SQL_FN_CONCAT, 0, left, right);
}

// Any nonzero upper becomes variant 1, which Evaluate hands to the folding call.
SqlFunction* sqlFoldFunction_Create(SqlQuery* query, int token, int upper, SqlFunction* operand) {
  return sql::MakeScalar(query, token, &FoldFunction_VTable, SQL_FN_FOLD, upper ? 1 : 0, operand, nullptr);
}

// A null length stands for the form without a length and is tested for in both Prepare and
// Evaluate.
SqlFunction* sqlSubstrFunction_Create(SqlQuery* query, int token, SqlFunction* string, SqlFunction* start,
                                      SqlFunction* length) {
  SqlFunction* node = sqlFunction_Alloc(query, &SubstrFunction_VTable, SQL_FN_SUBSTR, token);
  if (node != nullptr) node->part.substr = SqlSubstrPart{string, start, length};
  return Flagged(node);
}

SqlFunction* sqlCurrentUserFunction_Create(SqlQuery* query, int token) {
  return sqlFunction_Alloc(query, &CurrentUserFunction_VTable, SQL_FN_CURRENT_USER, token);
}

SqlFunction* sqlTrimFunction_Create(SqlQuery* query, int token, int mode, SqlFunction* string, SqlFunction* character) {
  SqlFunction* node = sqlFunction_Alloc(query, &TrimFunction_VTable, SQL_FN_TRIM, token);
  if (node != nullptr) node->part.trim = SqlTrimPart{mode, string, character};
  return Flagged(node);
}

SqlFunction* sqlHexFunction_Create(SqlQuery* query, int token, SqlFunction* operand) {
  SqlFunction* node = sqlFunction_Alloc(query, &HexFunction_VTable, SQL_FN_HEX, token);
  // The buffers must start as null: Prepare allocates on null and Destroy frees whatever is not
  // null.
  if (node != nullptr) node->part.hex = SqlHexPart{operand, nullptr, 0, nullptr, 0};
  return Flagged(node);
}

SqlFunction* sqlJustifyFunction_Create(SqlQuery* query, int token, SqlFunction* string, SqlFunction* length,
                                       SqlFunction* pad, int rightFlag) {
  SqlFunction* node = sqlFunction_Alloc(query, &JustifyFunction_VTable, SQL_FN_JUSTIFY, token);
  // The buffer starts as null for the same reason, and -1 marks the length as not yet fixed.
  if (node != nullptr) node->part.justify = SqlJustifyPart{string, length, pad, rightFlag ? 1 : 0, -1, nullptr, 0};
  return Flagged(node);
}
