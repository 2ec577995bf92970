#pragma once
// The client library's calls that wait for the server, each run through its non-blocking form
// (connections are opened with MYSQL_OPT_NONBLOCK): the call is started, and between its steps
// the socket wait goes through the connection's kelm::async::SocketWatch. On a pool thread that is
// poll(2), which keeps the read and write time-outs of the blocking calls; inside a fiber the
// event loop waits and serves other clients meanwhile, and the socket stays registered with the
// loop for the connection's next waits. Results and errors are those of the blocking calls of the
// same name. `real_connect` and `close` drop the watch's registration: a connection's socket is
// made in the one and closed by the other.

#include <mysql.h>

#include <string_view>

#include "common/async/fiber.hpp"

namespace vozarerid::backend::mysql::nonblocking {

MYSQL* real_connect(MYSQL* mysql, kelm::async::SocketWatch& watch, const char* host, const char* user, const char* password, const char* database,
                    unsigned port, const char* socket, unsigned long flags);
int real_query(MYSQL* mysql, kelm::async::SocketWatch& watch, std::string_view sql);
int send_query(MYSQL* mysql, kelm::async::SocketWatch& watch, std::string_view sql);
my_bool read_query_result(MYSQL* mysql, kelm::async::SocketWatch& watch);
MYSQL_RES* store_result(MYSQL* mysql, kelm::async::SocketWatch& watch);
MYSQL_ROW fetch_row(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_RES* result);
void free_result(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_RES* result);
int ping(MYSQL* mysql, kelm::async::SocketWatch& watch);
int reset_connection(MYSQL* mysql, kelm::async::SocketWatch& watch);
void close(MYSQL* mysql, kelm::async::SocketWatch& watch);

int stmt_prepare(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_STMT* stmt, std::string_view sql);
int stmt_execute(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_STMT* stmt);
int stmt_store_result(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_STMT* stmt);
int stmt_fetch(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_STMT* stmt);
my_bool stmt_free_result(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_STMT* stmt);
my_bool stmt_close(MYSQL* mysql, kelm::async::SocketWatch& watch, MYSQL_STMT* stmt);

}  // namespace vozarerid::backend::mysql::nonblocking
