#pragma once
// The ids of the daemon's metrics, in the order of the metric table. The daemon options offer them
// as the choices of `--disabled-metrics`; the metric table itself keeps them in this order.

#include <array>
#include <string_view>

namespace vozarerid::config {

inline constexpr std::array<std::string_view, 23> kAllMetricIds = {
    "node:avg_load",
    "node:sum_network_bits_sent",
    "node:sum_network_bits_received",
    "node:avg_redis_connections",
    "node:avg_redis_cpu_time",
    "node:avg_redis_memory_used",
    "node:avg_mysql_processes",
    "node:avg_mysql_queries",
    "worker:sum_jsonrpc_requests",
    "worker:sum_jsonrpc_number",
    "worker:avg_jsonrpc_duration",
    "worker:avg_mem_allocated",
    "worker:avg_cpu_percent",
    "worker:avg_thread_number",
    "worker:avg_filehandle_number",
    "worker:avg_connection_number",
    "worker:sum_http_request_number",
    "worker:avg_http_request_bytes",
    "worker:avg_http_response_bytes",
    "worker:avg_http_request_duration",
    "worker:sum_messagebus_messages_sent",
    "worker:sum_messagebus_messages_received",
    "depot:avg_product_data_transfer_slots",
};

}  // namespace vozarerid::config
