// The steps that every scalar function shares: its operands by kind, the
// flags they give a new node, SubEval and CleanUp passed to them, and the
// null test of an evaluated operand.
#include "sql/sql_int.h"
#include "sql/sql_expr_int.h"

namespace sql {

// Gives scalar nodes of different shapes one common view of their operands, so that flags, SubEval
// and CleanUp can be written once as loops over an array. The node's kind selects which part is
// read, and absent operands are left out, so callers supply room for four and use the returned
// count. The remaining helpers serve evaluation: they settle null operands, install result values,
// and check or parse what an operand produced.
int ScalarOperands(SqlFunction* node, SqlFunction** out) {
  SqlFunction* found[4] = {};
  switch (node->kind) {
    case SQL_FN_MATH:
      found[0] = node->part.math.left;
      found[1] = node->part.math.right;
      break;
    case SQL_FN_COUNTER: found[0] = node->part.counter.start; break;
    case SQL_FN_SUBSTR:
      found[0] = node->part.substr.string;
      found[1] = node->part.substr.start;
      found[2] = node->part.substr.length;
      break;
    case SQL_FN_TRIM:
      found[0] = node->part.trim.string;
      found[1] = node->part.trim.character;
      break;
    case SQL_FN_HEX: found[0] = node->part.hex.operand; break;
    case SQL_FN_JUSTIFY:
      found[0] = node->part.justify.string;
      found[1] = node->part.justify.length;
      found[2] = node->part.justify.pad;
      break;
    case SQL_FN_CAST:
    case SQL_FN_CHAR:
    case SQL_FN_DECIMAL:
      found[0] = node->part.convert.operand;
      found[1] = node->part.convert.second;
      found[2] = node->part.convert.third;
      break;
    case SQL_FN_CURRENT_DATE:
    case SQL_FN_CURRENT_USER: break;
    // Other kinds keep their operands in part.operand, the part that MakeScalar fills.
    default:
      found[0] = node->part.operand.operand;
      found[1] = node->part.operand.second;
      break;
  }
  int count = 0;
  // Gaps are closed: a SUBSTR without a length gives two entries. A place in out therefore does
  // not tell which role an operand has.
  for (SqlFunction* operand : found)
    if (operand != nullptr) out[count++] = operand;
  return count;
}

void SetScalarFlags(SqlFunction* node) {
  SqlFunction* operands[4];
  int count = ScalarOperands(node, operands);
  // One aggregate operand makes the node an aggregate, but it takes constant operands throughout
  // to make it constant. Without operands it is not constant, as with CURRENT_DATE, whose value is
  // set by Open.
  bool aggregate = false, constant = count > 0;
  for (int i = 0; i < count; ++i) {
    aggregate = aggregate || operands[i]->aggregateFlag;
    constant = constant && operands[i]->constantFlag;
  }
  node->aggregateFlag = aggregate ? 1 : 0;
  node->constantFlag = constant ? 1 : 0;
}

SqlFunction* MakeScalar(SqlQuery* query, int token, const SqlFunctionVTable* vector, int kind, int variant,
                        SqlFunction* operand, SqlFunction* second) {
  SqlFunction* node = sqlFunction_Alloc(query, vector, kind, token);
  if (node == nullptr) return nullptr;
  // The operands are stored before the flags are derived from them. The kind must be one that
  // ScalarOperands reads through its default case.
  node->part.operand = SqlOperandPart{variant, operand, second};
  SetScalarFlags(node);
  return node;
}

// Visits just the operands that contain an aggregate and are not constant. The first failure ends
// the loop, leaving later operands unvisited.
int ScalarSubEval(SqlFunction* node, int reset) {
  SqlFunction* operands[4];
  int count = ScalarOperands(node, operands);
  for (int i = 0; i < count; ++i)
    if (operands[i]->aggregateFlag && !operands[i]->constantFlag &&
        operands[i]->vector->SubEval(operands[i], reset) != 0)
      return -1;
  return 0;
}

void ScalarCleanUp(SqlFunction* node) {
  SqlFunction* operands[4];
  int count = ScalarOperands(node, operands);
  for (int i = 0; i < count; ++i) operands[i]->vector->CleanUp(operands[i]);
}

// True means the node is finished and rc is its return value: -1 after a failure, 0 after a null
// result. False means the operand has a non-null value, and rc is left unset. The node's own
// result must already exist.
bool OperandEnds(SqlFunction* node, SqlFunction* operand, int* rc) {
  if (sqlFunction_EvalOperand(operand) != 0) {
    *rc = -1;
    return true;
  }
  if (operand->result->nullFlag) {
    node->result->vector->SetNull(node->result);
    *rc = 0;
    return true;
  }
  return false;
}

// Takes a freshly made value as it comes, so the memory check and its error are in one place.
int SetResult(SqlFunction* node, SqlValue* value) {
  if (value == nullptr) {
    sqlQuery_LogNoMemory(node->query, node->sourceToken);
    return -1;
  }
  node->result = value;
  return 0;
}

// Judged by type, not by content: a DECIMAL of scale 2 is refused even when it holds 5.00.
bool IsExactInteger(SqlValue* v) {
  return v->typeClass == SQL_CLASS_SMALLINT || v->typeClass == SQL_CLASS_INTEGER ||
         (v->typeClass == SQL_CLASS_DECIMAL && v->vector->GetDecimalScale(v) == 0);
}

// Reads the type from the operand's result, which must exist by now. The error points at the
// operand, not at the function.
int RequireCharacter(SqlFunction* operand) {
  if (IsCharacter(operand->result)) return 0;
  sqlQuery_LogExpectedType(operand->query, SQL_ERR_EXPECT_CHARSTR_EXPR, operand->sourceToken, operand->result);
  return -1;
}

namespace {

template <typename Parse, typename Out>
bool Whole(SqlValue* v, Parse parse, Out* out) {
  const char* text = TextOf(v);
  int length = LengthOf(v);
  TrimBlanks(&text, &length);
  // The parser must consume the entire trimmed text, so a valid date followed by other characters
  // is refused. Blank text fails before the parser is called.
  return length > 0 && parse(text, length, out) == length;
}

}  // namespace

bool TextIsDate(SqlValue* v, GcDate* date) { return Whole(v, sqlValue_Char2Date, date); }
bool TextIsTime(SqlValue* v, GcTime* time) { return Whole(v, sqlValue_Char2Time, time); }
bool TextIsTimestamp(SqlValue* v, SqlTimestamp* timestamp) { return Whole(v, sqlValue_Char2Timestamp, timestamp); }

}  // namespace sql
