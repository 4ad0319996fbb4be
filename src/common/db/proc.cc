// Stored-procedure helpers: each runs the EXEC form of the procedure through the plain
// operations of Database.
#include "common/db/db.h"

namespace common::db {

// A count of 3 gives "?,?,?"; zero or a negative count gives an empty text.
std::string Database::GetProcPlaceholder(int64_t count) {
  std::string out;
  for (int64_t i = 0; i < count; ++i) out += i == 0 ? "?" : ",?";
  return out;
}

// For name "p" and count 2 the text is "EXEC p ?,?"; with count 0 the blank after the name
// remains. The name is copied in as it stands, and only the parameters are bound.
std::string ProcStatement(std::string_view procname, size_t count) {
  std::string text = "EXEC ";
  text += procname;
  text += ' ';
  text += Database::GetProcPlaceholder(static_cast<int64_t>(count));
  return text;
}

namespace detail {

base::Result<int64_t> ExecProcResult(const Database& db, std::string_view text,
                                     const Args& params) {
  auto done = db.Exec(text, params);
  if (!done) return base::Fail(std::move(done.error()));
  // An id of 7 with 1 row affected gives 7, while an id of 0 with 3 rows gives 3. The caller
  // cannot tell from the number which of the two it got.
  return done->last_insert_id != 0 ? done->last_insert_id : done->rows_affected;
}

ProcStatusResult ProcStatusOf(const Row& row) {
  ProcStatusResult out;
  // Scan also fails when the row does not have exactly two columns or when either is NULL. A fresh
  // result is returned then, so a status filled before the message failed is discarded.
  if (auto st = row.Scan(&out.status, &out.message); !st) return {-99, st.error().Text()};
  return out;
}

}  // namespace detail

base::Result<int64_t> Database::ExecProc(std::string_view procname, const Args& params) const {
  return detail::ExecProcResult(*this, ProcStatement(procname, params.size()), params);
}

// Success only means that the statement ran; the number from ExecProc is dropped.
base::Status Database::GetExecProcErr(std::string_view procname, const Args& params) const {
  auto done = ExecProc(procname, params);
  if (!done) return base::Fail(std::move(done.error()));
  return {};
}

base::Result<Rows> Database::ProcQuery(std::string_view procname, const Args& params) const {
  return Query(ProcStatement(procname, params.size()), params);
}

Row Database::ProcQueryRow(std::string_view procname, const Args& params) const {
  return QueryRow(ProcStatement(procname, params.size()), params);
}

ProcStatusResult Database::ProcStatus(std::string_view procname, const Args& params) const {
  // A failed query travels inside the Row, so it needs no check here and comes out as status -99.
  return detail::ProcStatusOf(ProcQueryRow(procname, params));
}

base::Result<Results> Database::ProcSelect(std::string_view procname, const Args& params) const {
  return Select(ProcStatement(procname, params.size()), params);
}

base::Result<OneRow> Database::ProcSelectOne(std::string_view procname, const Args& params) const {
  return SelectOne(ProcStatement(procname, params.size()), params);
}

}  // namespace common::db
