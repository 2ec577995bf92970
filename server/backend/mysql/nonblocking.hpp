#pragma once
// The client library's calls that wait for the server, each run through its non-blocking form
// (connections are opened with MYSQL_OPT_NONBLOCK): the call is started, and between its steps
// the socket wait goes through one waiter, kelm::async::wait_socket. On a pool thread that is
// poll(2), which keeps the read and write time-outs of the blocking calls; inside a fiber the
// event loop waits and serves other clients meanwhile. Results and errors are those of the
// blocking calls of the same name.

#include <mysql.h>

#include <string_view>

namespace vozarerid::backend::mysql::nonblocking {

MYSQL* real_connect(MYSQL* mysql, const char* host, const char* user, const char* password, const char* database,
                    unsigned port, const char* socket, unsigned long flags);
int real_query(MYSQL* mysql, std::string_view sql);
int send_query(MYSQL* mysql, std::string_view sql);
my_bool read_query_result(MYSQL* mysql);
MYSQL_RES* store_result(MYSQL* mysql);
MYSQL_ROW fetch_row(MYSQL* mysql, MYSQL_RES* result);
void free_result(MYSQL* mysql, MYSQL_RES* result);
int ping(MYSQL* mysql);
int reset_connection(MYSQL* mysql);
void close(MYSQL* mysql);

int stmt_prepare(MYSQL* mysql, MYSQL_STMT* stmt, std::string_view sql);
int stmt_execute(MYSQL* mysql, MYSQL_STMT* stmt);
int stmt_store_result(MYSQL* mysql, MYSQL_STMT* stmt);
int stmt_fetch(MYSQL* mysql, MYSQL_STMT* stmt);
my_bool stmt_free_result(MYSQL* mysql, MYSQL_STMT* stmt);
my_bool stmt_close(MYSQL* mysql, MYSQL_STMT* stmt);

}  // namespace vozarerid::backend::mysql::nonblocking
