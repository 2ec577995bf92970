/*
 * Runs the client library's start/cont call pairs to their end for one connection. Each function
 * outside the unnamed namespace hands `drive` two lambdas; `drive` starts the call and, while the
 * returned status asks for a wait, passes it to `wait_for` and resumes the call with the bits that
 * happened. Where a call has a result, the library writes it through the pointer given to the
 * lambdas, and it goes back uninterpreted: the caller reads errors from the MYSQL or MYSQL_STMT
 * handle. The caller's watch carries over from one call to the next, except where connecting and
 * closing reset it.
 */
#include "server/backend/mysql/nonblocking.hpp"

#include <chrono>
#include <optional>

#include "common/async/fiber.hpp"

namespace vozarerid::backend::mysql::nonblocking {

namespace {

// Waits for what a started call asks (MYSQL_WAIT_* bits) and returns what happened, for its
// next step. A call waits with a time-out when its connection has one (read, write, connect):
// the library turns the time-out into the same error as the blocking call.
int wait_for(MYSQL* mysql, kelm::async::SocketWatch& watch, int status) {
  std::optional<std::chrono::milliseconds> timeout;
  if ((status & MYSQL_WAIT_TIMEOUT) != 0) timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(mysql));
  const int fd = static_cast<int>(mysql_get_socket(mysql));
  // The watch is asked only for reads and writes, so a wait for an exceptional condition goes in
  // as a read.
  const bool read = (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) != 0;
  const bool write = (status & MYSQL_WAIT_WRITE) != 0;
  if (fd < 0 || (!read && !write)) {
    // Nothing to watch: only the time-out remains.
    if (timeout) kelm::async::pause_for(*timeout);
    // Also the answer when no time-out was asked for: resuming with 0 would tell the library that
    // nothing happened.
    return MYSQL_WAIT_TIMEOUT;
  }
  const kelm::async::SocketReady ready = watch.wait(fd, read, write, timeout);
  // Several bits may go back together: a socket both readable and writable gives MYSQL_WAIT_READ |
  // MYSQL_WAIT_WRITE.
  int happened = 0;
  if (ready.readable) happened |= MYSQL_WAIT_READ;
  if (ready.writable) happened |= MYSQL_WAIT_WRITE;
  if (ready.exceptional) happened |= MYSQL_WAIT_EXCEPT;
  if (ready.timed_out) happened |= MYSQL_WAIT_TIMEOUT;
  return happened;
}

// Drives one call: `start(&result)` and, while it asks to wait, `resume(&result, happened)`.
template <typename Result, typename Start, typename Resume>
Result drive(MYSQL* mysql, kelm::async::SocketWatch& watch, Start&& start, Resume&& resume) {
  // Value-initialised, so that calls whose lambdas ignore the pointer (`free_result`, `close`)
  // still leave a defined 0.
  Result result{};
  // 0 means that the call finished without waiting; the loop is then skipped.
  int status = start(&result);
  while (status != 0) status = resume(&result, wait_for(mysql, watch, status));
  return result;
}

}  // namespace

MYSQL* real_connect(MYSQL* mysql, kelm::async::SocketWatch& watch, const char* host, const char* user, const char* password, const char* database,
                    unsigned port, const char* socket, unsigned long flags) {
  // A new socket: whatever number it gets is registered anew.
  watch.reset();
  // The lambdas may capture the arguments by reference because `drive` returns only once the call
  // has finished. Null means failure.
  return drive<MYSQL*>(
      mysql, watch,
      [&](MYSQL** ret) { return mysql_real_connect_start(ret, mysql, host, user, password, database, port, socket, flags); },
      [&](MYSQL** ret, int happened) { return mysql_real_connect_cont(ret, mysql, happened); });
}

int real_query(MYSQL* mysql, kelm::async::SocketWatch& watch, std::string_view sql) {
  // The length goes along, so `sql` needs no terminating zero, but its bytes must stay in place
  // until the call ends.
  return drive<int>(
      mysql, watch, [&](int* ret) { return mysql_real_query_start(ret, mysql, sql.data(), static_cast<unsigned long>(sql.size())); },
      [&](int* ret, int happened) { return mysql_real_query_cont(ret, mysql, happened); });
}

// Only sends the statement; its answer must be taken with `read_query_result` before the next
// command goes out on this connection.
int send_query(MYSQL* mysql, kelm::async::SocketWatch& watch, std::string_view sql) {
  return drive<int>(
      mysql, watch, [&](int* ret) { return mysql_send_query_start(ret, mysql, sql.data(), static_cast<unsigned long>(sql.size())); },
      [&](int* ret, int happened) { return mysql_send_query_cont(ret, mysql, happened); });
}

my_bool read_query_result(MYSQL* mysql, kelm::async::SocketWatch& watch) {
  return drive<my_bool>(
      mysql, watch, [&](my_bool* ret) { return mysql_read_query_result_start(ret, mysql); },
      [&](my_bool* ret, int happened) { return mysql_read_query_result_cont(ret, mysql, happened); });
}

// Null stands for a failure as well as for a statement without rows; mysql_field_count tells them
// apart.
MYSQL_RES* store_result(MYSQL* mysql, kelm::async::SocketWatch& watch) {
  return drive<MYSQL_RES*>(
      mysql, watch, [&](MYSQL_RES** ret) { return mysql_store_result_start(ret, mysql); },
      [&](MYSQL_RES** ret, int happened) { return mysql_store_result_cont(ret, mysql, happened); });
}

// Null ends the rows but also reports an error, so the caller checks mysql_errno after the last
// row.
MYSQL_ROW fetch_row(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_RES* result) {
  return drive<MYSQL_ROW>(
      mysql, watch, [&](MYSQL_ROW* ret) { return mysql_fetch_row_start(ret, result); },
      [&](MYSQL_ROW* ret, int happened) { return mysql_fetch_row_cont(ret, result, happened); });
}

// Can wait for the server: freeing an unbuffered result first reads and drops its remaining rows.
void free_result(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_RES* result) {
  (void)drive<int>(
      mysql, watch, [&](int*) { return mysql_free_result_start(result); },
      [&](int*, int happened) { return mysql_free_result_cont(result, happened); });
}

int ping(MYSQL* mysql, kelm::async::SocketWatch& watch) {
  return drive<int>(
      mysql, watch, [&](int* ret) { return mysql_ping_start(ret, mysql); },
      [&](int* ret, int happened) { return mysql_ping_cont(ret, mysql, happened); });
}

int reset_connection(MYSQL* mysql, kelm::async::SocketWatch& watch) {
  return drive<int>(
      mysql, watch, [&](int* ret) { return mysql_reset_connection_start(ret, mysql); },
      [&](int* ret, int happened) { return mysql_reset_connection_cont(ret, mysql, happened); });
}

void close(MYSQL* mysql, kelm::async::SocketWatch& watch) {
  (void)drive<int>(
      mysql, watch, [&](int*) { return mysql_close_start(mysql); },
      [&](int*, int happened) { return mysql_close_cont(mysql, happened); });
  // Comes after the close, whose own waits still go through the watch.
  watch.reset();
}

// The statement calls take `mysql` besides `stmt` for the waits alone: `wait_for` reads the socket
// and the time-out from it, so it must be the connection `stmt` was made on.
int stmt_prepare(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_STMT* stmt, std::string_view sql) {
  return drive<int>(
      mysql, watch, [&](int* ret) { return mysql_stmt_prepare_start(ret, stmt, sql.data(), static_cast<unsigned long>(sql.size())); },
      [&](int* ret, int happened) { return mysql_stmt_prepare_cont(ret, stmt, happened); });
}

int stmt_execute(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_STMT* stmt) {
  return drive<int>(
      mysql, watch, [&](int* ret) { return mysql_stmt_execute_start(ret, stmt); },
      [&](int* ret, int happened) { return mysql_stmt_execute_cont(ret, stmt, happened); });
}

int stmt_store_result(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_STMT* stmt) {
  return drive<int>(
      mysql, watch, [&](int* ret) { return mysql_stmt_store_result_start(ret, stmt); },
      [&](int* ret, int happened) { return mysql_stmt_store_result_cont(ret, stmt, happened); });
}

// Passes on the library's code: 0 for a row, 1 for an error, MYSQL_NO_DATA at the end,
// MYSQL_DATA_TRUNCATED for a row with a value longer than its buffer.
int stmt_fetch(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_STMT* stmt) {
  return drive<int>(
      mysql, watch, [&](int* ret) { return mysql_stmt_fetch_start(ret, stmt); },
      [&](int* ret, int happened) { return mysql_stmt_fetch_cont(ret, stmt, happened); });
}

my_bool stmt_free_result(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_STMT* stmt) {
  return drive<my_bool>(
      mysql, watch, [&](my_bool* ret) { return mysql_stmt_free_result_start(ret, stmt); },
      [&](my_bool* ret, int happened) { return mysql_stmt_free_result_cont(ret, stmt, happened); });
}

my_bool stmt_close(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_STMT* stmt) {
  return drive<my_bool>(
      mysql, watch, [&](my_bool* ret) { return mysql_stmt_close_start(ret, stmt); },
      [&](my_bool* ret, int happened) { return mysql_stmt_close_cont(ret, stmt, happened); });
}

}  // namespace vozarerid::backend::mysql::nonblocking
