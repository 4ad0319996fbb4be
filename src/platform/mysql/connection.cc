#include "platform/mysql/connection.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/sprintf.h"

namespace platform::mysql::detail {
namespace {

// Seconds for the driver's time-out options: rounded up, so that 1 ms does not mean "none".
unsigned int WholeSeconds(std::chrono::milliseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<unsigned int>((d.count() + 999) / 1000);
}

void InitLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// Probes a connection that went quiet, so a peer that vanished without closing is noticed.
void EnableKeepAlive(MYSQL* handle) {
  my_socket fd = mysql_get_socket(handle);
  if (fd < 0) return;
  int on = 1;
  int idle = 15;
  int interval = 15;
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
}

// Errors after which the connection cannot be used again.
bool BreaksConnection(unsigned int code) {
  switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_COMMANDS_OUT_OF_SYNC:
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

ColumnType TypeOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_NULL:
      return ColumnType::kNull;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return ColumnType::kInteger;
    case MYSQL_TYPE_FLOAT:
      return ColumnType::kFloat;
    case MYSQL_TYPE_DOUBLE:
      return ColumnType::kDouble;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return ColumnType::kDecimal;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return ColumnType::kDate;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return ColumnType::kDateTime;
    case MYSQL_TYPE_TIME:
      return ColumnType::kTime;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return ColumnType::kBytes;
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_ENUM:
    case MYSQL_TYPE_SET:
    case MYSQL_TYPE_JSON:
      return f.charsetnr == 63 ? ColumnType::kBytes : ColumnType::kText;
    default:
      return ColumnType::kOther;
  }
}

std::vector<Column> ColumnsOf(const MYSQL_FIELD* fields, unsigned int n) {
  std::vector<Column> out;
  out.reserve(n);
  for (unsigned int i = 0; i < n; ++i) {
    const MYSQL_FIELD& f = fields[i];
    ColumnType t = TypeOf(f);
    bool is_unsigned =
        t == ColumnType::kInteger && f.type != MYSQL_TYPE_YEAR && (f.flags & UNSIGNED_FLAG) != 0;
    out.push_back(Column{std::string(f.name, f.name_length), t, is_unsigned});
  }
  return out;
}

}  // namespace

struct Connection::Statement {
  std::string text;
  MYSQL_STMT* stmt = nullptr;
  unsigned long param_count = 0;
  ~Statement() {
    if (stmt != nullptr) mysql_stmt_close(stmt);
  }
};

base::Result<std::unique_ptr<Connection>> Connection::Connect(const Options& o) {
  InitLibraryOnce();
  MYSQL* h = mysql_init(nullptr);
  if (h == nullptr) return base::Fail("mysql: out of memory");
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  unsigned int no_local_files = 0;
  my_bool no_reconnect = 0;
  unsigned int connect_timeout = WholeSeconds(o.connect_timeout);
  unsigned int read_timeout = WholeSeconds(o.read_timeout);
  unsigned int write_timeout = WholeSeconds(o.write_timeout);
  mysql_optionsv(h, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(h, MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  mysql_optionsv(h, MYSQL_OPT_RECONNECT, &no_reconnect);
  if (connect_timeout > 0) mysql_optionsv(h, MYSQL_OPT_CONNECT_TIMEOUT, &connect_timeout);
  if (read_timeout > 0) mysql_optionsv(h, MYSQL_OPT_READ_TIMEOUT, &read_timeout);
  if (write_timeout > 0) mysql_optionsv(h, MYSQL_OPT_WRITE_TIMEOUT, &write_timeout);
  if (!o.charset.empty()) mysql_optionsv(h, MYSQL_SET_CHARSET_NAME, o.charset.c_str());
  const char* db = o.database.empty() ? nullptr : o.database.c_str();
  if (mysql_real_connect(h, o.host.c_str(), o.user.c_str(), o.password.c_str(), db,
                         static_cast<unsigned int>(o.port), nullptr,
                         CLIENT_MULTI_RESULTS) == nullptr) {
    base::Error e(mysql_error(h));
    mysql_close(h);
    return base::Fail(std::move(e));
  }
  EnableKeepAlive(h);
  return std::unique_ptr<Connection>(new Connection(h, std::max(1, o.statement_cache)));
}

Connection::Connection(MYSQL* handle, int cache_size) : handle_(handle), cache_size_(cache_size) {}

Connection::~Connection() {
  cache_.clear();
  lru_.clear();  // closes the statements while the handle still exists
  mysql_close(handle_);
}

bool Connection::LooksAlive() const {
  my_socket fd = mysql_get_socket(handle_);
  if (fd < 0) return false;
  pollfd p{fd, POLLIN | POLLPRI | POLLRDHUP, 0};
  int rc;
  do {
    rc = ::poll(&p, 1, 0);
  } while (rc < 0 && errno == EINTR);
  return rc == 0;
}

base::Error Connection::Fail(bool sent) {
  return Classify(mysql_errno(handle_), mysql_error(handle_), sent);
}

base::Error Connection::FailStatement(MYSQL_STMT* stmt, bool sent) {
  return Classify(mysql_stmt_errno(stmt), mysql_stmt_error(stmt), sent);
}

base::Error Connection::Classify(unsigned int code, const char* text, bool sent) {
  if (!BreaksConnection(code) && LooksAlive()) {
    failure_ = Failure::kStatement;
  } else if (!sent || code == CR_SERVER_GONE_ERROR) {
    // Preparing runs nothing, and "gone away" is the driver's answer when the request could not
    // be written: the server never received a whole statement.
    failure_ = Failure::kUnsent;
  } else {
    failure_ = Failure::kBroken;
  }
  if (code == ER_DUP_ENTRY) return ErrDuplicateEntry().WithText(text);
  if (code == ER_NO_SUCH_TABLE) return ErrNoSuchTable().WithText(text);
  return base::Error(text);
}

base::Status Connection::Ping() {
  failure_ = Failure::kNone;
  if (mysql_ping(handle_) != 0) {
    base::Error e = Fail(false);
    return base::Fail(std::move(e));
  }
  return {};
}

base::Result<Connection::Statement*> Connection::Prepare(std::string_view query) {
  if (auto it = cache_.find(query); it != cache_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->get();
  }
  MYSQL_STMT* s = mysql_stmt_init(handle_);
  if (s == nullptr) {
    failure_ = Failure::kStatement;
    return base::Fail("mysql: out of memory");
  }
  if (mysql_stmt_prepare(s, query.data(), query.size()) != 0) {
    base::Error e = FailStatement(s, false);
    mysql_stmt_close(s);
    return base::Fail(std::move(e));
  }
  auto st = std::make_unique<Statement>();
  st->text = std::string(query);
  st->stmt = s;
  st->param_count = mysql_stmt_param_count(s);
  while (static_cast<int>(lru_.size()) >= cache_size_) {
    cache_.erase(lru_.back()->text);
    lru_.pop_back();
  }
  lru_.push_front(std::move(st));
  cache_.emplace(lru_.front()->text, lru_.begin());
  return lru_.front().get();
}

base::Status Connection::Execute(Statement& st, const std::vector<base::Value>& args) {
  if (args.size() != st.param_count) {
    failure_ = Failure::kStatement;
    return base::Fail(base::Sprintf("sql: expected %d arguments, got %d",
                                    static_cast<int64_t>(st.param_count),
                                    static_cast<int64_t>(args.size())));
  }
  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<int64_t> flags(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::memset(&b, 0, sizeof b);
    const base::Value& v = args[i];
    switch (v.kind()) {
      case base::Value::Kind::kNil:
        b.buffer_type = MYSQL_TYPE_NULL;
        break;
      case base::Value::Kind::kBool:
        flags[i] = *v.AsBool() ? 1 : 0;
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &flags[i];
        break;
      case base::Value::Kind::kInt:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<int64_t*>(v.AsInt());
        break;
      case base::Value::Kind::kUint:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = const_cast<uint64_t*>(v.AsUint());
        b.is_unsigned = 1;
        break;
      case base::Value::Kind::kFloat:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = const_cast<double*>(v.AsFloat());
        break;
      case base::Value::Kind::kString:
        b.buffer_type = MYSQL_TYPE_STRING;
        b.buffer = const_cast<char*>(v.AsString()->data());
        b.buffer_length = v.AsString()->size();
        break;
      case base::Value::Kind::kBytes:
        b.buffer_type = MYSQL_TYPE_BLOB;
        b.buffer = const_cast<char*>(v.AsBytes()->data.data());
        b.buffer_length = v.AsBytes()->data.size();
        break;
      default:
        failure_ = Failure::kStatement;
        return base::Fail(base::Sprintf("sql: converting argument $%d type: unsupported type %s",
                                        static_cast<int64_t>(i + 1), v.TypeName()));
    }
  }
  if (!binds.empty() && mysql_stmt_bind_param(st.stmt, binds.data()) != 0) {
    base::Error e = FailStatement(st.stmt, false);
    return base::Fail(std::move(e));
  }
  if (mysql_stmt_execute(st.stmt) != 0) {
    base::Error e = FailStatement(st.stmt, true);
    return base::Fail(std::move(e));
  }
  return {};
}

base::Result<ExecResult> Connection::Exec(std::string_view query,
                                          const std::vector<base::Value>& args) {
  failure_ = Failure::kNone;
  if (args.empty()) return PlainExec(query);
  auto st = Prepare(query);
  if (!st) return base::Fail(st.error());
  if (auto ok = Execute(**st, args); !ok) return base::Fail(ok.error());
  MYSQL_STMT* s = (*st)->stmt;
  ExecResult r;
  if (mysql_stmt_field_count(s) == 0) {
    r.rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(s));
    r.last_insert_id = static_cast<int64_t>(mysql_stmt_insert_id(s));
  } else if (mysql_stmt_store_result(s) != 0) {
    base::Error e = FailStatement(s, true);
    return base::Fail(std::move(e));
  }
  mysql_stmt_free_result(s);
  if (auto ok = DrainStatement(s); !ok) return base::Fail(ok.error());
  return r;
}

base::Result<RowSet> Connection::Query(std::string_view query,
                                       const std::vector<base::Value>& args) {
  failure_ = Failure::kNone;
  if (args.empty()) return PlainQuery(query);
  auto st = Prepare(query);
  if (!st) return base::Fail(st.error());
  if (auto ok = Execute(**st, args); !ok) return base::Fail(ok.error());
  RowSet out;
  MYSQL_STMT* s = (*st)->stmt;
  if (mysql_stmt_field_count(s) > 0) ReadRows(**st, out);
  mysql_stmt_free_result(s);
  // The rows are whole; a failing later result has already marked the connection (Fail).
  if (!out.read_error) (void)DrainStatement(s);
  return out;
}

void Connection::ReadRows(Statement& st, RowSet& out) {
  MYSQL_STMT* s = st.stmt;
  MYSQL_RES* meta = mysql_stmt_result_metadata(s);
  if (meta == nullptr) {
    out.read_error = FailStatement(s, true);
    return;
  }
  const unsigned int n = mysql_num_fields(meta);
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
  out.columns = ColumnsOf(fields, n);

  // One slot per column: numbers land in the native members, everything else in text.
  struct Slot {
    int64_t i = 0;
    double d = 0;
    float f = 0;
    std::string text;
    unsigned long length = 0;
    my_bool is_null = 0;
    my_bool error = 0;
  };
  std::vector<Slot> slots(n);
  std::vector<MYSQL_BIND> binds(n);
  auto bind_text = [&](unsigned int c) {
    binds[c].buffer = slots[c].text.data();
    binds[c].buffer_length = slots[c].text.size();
  };
  for (unsigned int c = 0; c < n; ++c) {
    MYSQL_BIND& b = binds[c];
    std::memset(&b, 0, sizeof b);
    b.length = &slots[c].length;
    b.is_null = &slots[c].is_null;
    b.error = &slots[c].error;
    switch (out.columns[c].type) {
      case ColumnType::kInteger:
        b.buffer_type = MYSQL_TYPE_LONGLONG;
        b.buffer = &slots[c].i;
        b.is_unsigned = out.columns[c].is_unsigned ? 1 : 0;
        break;
      case ColumnType::kFloat:
        b.buffer_type = MYSQL_TYPE_FLOAT;
        b.buffer = &slots[c].f;
        break;
      case ColumnType::kDouble:
        b.buffer_type = MYSQL_TYPE_DOUBLE;
        b.buffer = &slots[c].d;
        break;
      default:
        b.buffer_type = MYSQL_TYPE_STRING;
        slots[c].text.resize(std::clamp<unsigned long>(fields[c].length, 16, 256));
        bind_text(c);
    }
  }
  mysql_free_result(meta);
  if (n > 0 && mysql_stmt_bind_result(s, binds.data()) != 0) {
    out.read_error = FailStatement(s, true);
    return;
  }
  for (;;) {
    int rc = mysql_stmt_fetch(s);
    if (rc == MYSQL_NO_DATA) return;
    if (rc == 1) {
      out.read_error = FailStatement(s, true);
      return;
    }
    bool rebind = false;
    std::vector<base::Value> row;
    row.reserve(n);
    for (unsigned int c = 0; c < n; ++c) {
      Slot& slot = slots[c];
      if (slot.is_null) {
        row.emplace_back();
        continue;
      }
      switch (binds[c].buffer_type) {
        case MYSQL_TYPE_LONGLONG:
          if (binds[c].is_unsigned) {
            row.emplace_back(static_cast<uint64_t>(slot.i));
          } else {
            row.emplace_back(slot.i);
          }
          break;
        case MYSQL_TYPE_FLOAT:
          row.emplace_back(static_cast<double>(slot.f));
          break;
        case MYSQL_TYPE_DOUBLE:
          row.emplace_back(slot.d);
          break;
        default:
          if (slot.length > slot.text.size()) {
            // Too long for the buffer: fetch the whole value into a bigger one and keep that
            // size for the next rows.
            slot.text.resize(slot.length);
            MYSQL_BIND whole = binds[c];
            whole.buffer = slot.text.data();
            whole.buffer_length = slot.text.size();
            if (mysql_stmt_fetch_column(s, &whole, c, 0) != 0) {
              out.read_error = FailStatement(s, true);
              return;
            }
            bind_text(c);
            rebind = true;
          }
          row.emplace_back(std::string(slot.text.data(), slot.length));
      }
    }
    out.rows.push_back(std::move(row));
    if (rebind && mysql_stmt_bind_result(s, binds.data()) != 0) {
      out.read_error = FailStatement(s, true);
      return;
    }
  }
}

base::Status Connection::DrainStatement(MYSQL_STMT* s) {
  while (mysql_stmt_more_results(s)) {
    if (mysql_stmt_next_result(s) > 0) {
      base::Error e = FailStatement(s, true);
      return base::Fail(std::move(e));
    }
    if (mysql_stmt_field_count(s) > 0) {
      mysql_stmt_store_result(s);
      mysql_stmt_free_result(s);
    }
  }
  return {};
}

base::Result<ExecResult> Connection::PlainExec(std::string_view query) {
  if (mysql_real_query(handle_, query.data(), query.size()) != 0) {
    base::Error e = Fail(true);
    return base::Fail(std::move(e));
  }
  ExecResult r;
  if (MYSQL_RES* res = mysql_store_result(handle_)) {
    mysql_free_result(res);
  } else if (mysql_field_count(handle_) != 0) {
    base::Error e = Fail(true);
    return base::Fail(std::move(e));
  } else {
    r.rows_affected = static_cast<int64_t>(mysql_affected_rows(handle_));
    r.last_insert_id = static_cast<int64_t>(mysql_insert_id(handle_));
  }
  if (auto ok = DrainPlain(); !ok) return base::Fail(ok.error());
  return r;
}

base::Result<RowSet> Connection::PlainQuery(std::string_view query) {
  if (mysql_real_query(handle_, query.data(), query.size()) != 0) {
    base::Error e = Fail(true);
    return base::Fail(std::move(e));
  }
  RowSet out;
  MYSQL_RES* res = mysql_use_result(handle_);
  if (res == nullptr) {
    if (mysql_field_count(handle_) != 0) {
      base::Error e = Fail(true);
      return base::Fail(std::move(e));
    }
    // Nothing was read; a failing later result has already marked the connection (Fail).
    (void)DrainPlain();
    return out;
  }
  const unsigned int n = mysql_num_fields(res);
  out.columns = ColumnsOf(mysql_fetch_fields(res), n);
  while (MYSQL_ROW values = mysql_fetch_row(res)) {
    const unsigned long* lengths = mysql_fetch_lengths(res);
    std::vector<base::Value> row;
    row.reserve(n);
    for (unsigned int c = 0; c < n; ++c) {
      if (values[c] == nullptr) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(values[c], lengths[c]));
      }
    }
    out.rows.push_back(std::move(row));
  }
  if (mysql_errno(handle_) != 0) out.read_error = Fail(true);
  mysql_free_result(res);
  // The rows are whole; a failing later result has already marked the connection (Fail).
  if (!out.read_error) (void)DrainPlain();
  return out;
}

base::Status Connection::DrainPlain() {
  while (mysql_more_results(handle_)) {
    if (mysql_next_result(handle_) > 0) {
      base::Error e = Fail(true);
      return base::Fail(std::move(e));
    }
    if (MYSQL_RES* res = mysql_store_result(handle_)) mysql_free_result(res);
  }
  return {};
}

}  // namespace platform::mysql::detail
