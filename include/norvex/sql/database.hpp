#pragma once
/// The database facade: the one object through which the question pipeline reaches the
/// user's database (MySQL/MariaDB, PostgreSQL, any ODBC driver, SQLite).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>
#include "norvex/base/export.hpp"

namespace norvex::sql {

/// Limits and time-outs of a facade; the defaults suit an agent answering questions.
/// Thread rule: a plain value.
struct NORVEX_API Options {
  std::size_t max_rows = 1000;         // rows rendered by run(); 0 lifts the bound
  std::size_t max_bytes = 256 * 1024;  // bytes rendered by run(); 0 lifts the bound
  std::chrono::milliseconds statement_timeout{30000};
  /// How long a statement may outlive its time-out when the server does not stop it: it is
  /// cancelled, then its connection closed and its server-side work ended, within this.
  std::chrono::milliseconds timeout_grace{2000};
  std::chrono::milliseconds connect_timeout{10000};
  int sample_rows = 3;  // sample rows per table in get_table_info()
  /// Connections kept open at most (at least 1). Concurrent calls each hold one for the
  /// length of the call; SQLite's ":memory:" database always has exactly one.
  std::size_t pool_size = 4;
  /// How long a call waits for a free connection when all are busy, before it fails with
  /// a retryable DatabaseError.
  std::chrono::milliseconds pool_wait{30000};
};

/// A read-only connection pool to one database, opened from a URI. Every statement passes
/// the statement guard, runs in a read-only transaction that is rolled back, under a
/// time-out (stopped from the outside when the server does not stop it in time), and leaves
/// nothing behind in the session: every connection is reset after each statement, and one
/// whose reset fails is closed. Each call holds one connection of the pool for its
/// duration; an idle connection found closed by the server is re-opened before use, and a
/// connection lost before the statement was sent is re-opened and the call made once more;
/// a statement is never run again after a time-out or a connection lost while it ran.
/// Thread rule: safe for concurrent use; up to `Options::pool_size` calls run at once, the
/// rest wait for a free connection (at most `Options::pool_wait`).
class NORVEX_API CustomSQLDatabase {
 public:
  /// Connects. URIs: "mysql+mysqlconnector://user:password@host:port/db",
  /// "postgresql+psycopg2://...", "mssql+pyodbc://..." (driver "SQL Server" unless the
  /// `driver` parameter or NORVEX_ODBC_DRIVER names another; or a raw string in
  /// `odbc_connect`), "sqlite:///path" (opened read-only), "sqlite:///:memory:".
  /// Throws DatabaseError (bad URI, unreachable server, refused credentials); its message
  /// never contains the password.
  static std::shared_ptr<CustomSQLDatabase> from_uri(std::string_view uri, Options options = {});

  ~CustomSQLDatabase();
  CustomSQLDatabase(const CustomSQLDatabase&) = delete;
  CustomSQLDatabase& operator=(const CustomSQLDatabase&) = delete;

  /// "mysql", "postgresql", "sqlite", "mssql", or over ODBC the lower-cased name the driver
  /// reports for another engine. Never throws.
  [[nodiscard]] const std::string& dialect() const noexcept;

  /// Runs one read-only statement and renders its rows as a Python literal (see
  /// rows.hpp), capped by the options with a trailing comment; the empty text when there
  /// are no rows. fetch "all" renders every row, "one" only the first (still as a
  /// one-element list). include_columns renders each row as a dict keyed by column label.
  /// Throws DatabaseError (refused statement, engine error, time-out, lost connection that
  /// could not be re-opened), ArgumentError for another fetch value.
  std::string run(std::string_view command, std::string_view fetch = "all",
                  bool include_columns = false);

  /// The usable tables and views of the connection's default schema, sorted.
  /// Throws DatabaseError.
  std::vector<std::string> get_usable_table_names();

  /// get_usable_table_names() joined by ", ". Throws DatabaseError.
  std::string table_listing();

  /// CREATE TABLE-style text for each named table (names separated by ",", blanks around a
  /// name ignored), each followed by sample rows. Throws DatabaseError naming every name
  /// that is not a usable table.
  std::string get_table_info(std::string_view comma_separated_names);

  /// The URI this facade was opened with, its password shown as ***.
  [[nodiscard]] std::string masked_uri() const;

  /// Connections of the pool: open ones, and those of them in use now. Never throws.
  struct PoolStatus {
    std::size_t open = 0;
    std::size_t in_use = 0;
    std::size_t capacity = 0;
  };
  [[nodiscard]] PoolStatus pool_status() const noexcept;

 private:
  struct Impl;
  explicit CustomSQLDatabase(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvex::sql
