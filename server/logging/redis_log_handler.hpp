#pragma once
// The log stream writer: a log output that queues every record as one stream entry and a thread
// of its own ("RedisLogHandlerThread") that sends the queue every 0.1 s to the node's log stream
// as one MULTI/EXEC batch of XADDs with "MAXLEN ~", so the stream stays near its bound. Processes
// never block on Redis to log: `emit` only encodes and queues.
//
// A stream entry holds one field per entry of the record's context (texts) and "record", the
// MessagePack map of log_record_to_dict: the message masked (unless this output's level is
// SECRET) and cut to the message limit.
//
// While Redis is unreachable the queue is bounded: records that find it full are dropped and
// counted, and the first batch sent afterwards ends with one warning record that names how many
// were dropped. A batch whose send fails on a refused or lost connection is lost (it may have
// reached the server); the thread waits 2 s and goes on. Any other failure is logged and ends the
// thread; records then stay queued up to the bound.
//
// Thread-safety: `emit` runs on any thread (the Handler base serialises it); the thread is the
// only user of its Redis connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/logging/handler.hpp"
#include "common/types/value.hpp"
#include "server/logging/log_settings.hpp"
#include "server/redis/redis_access.hpp"

namespace vozarerid::logging {

struct RedisLogHandlerSettings {
  // The stream key, "<prefix>:log:<node>".
  std::string stream_key{};
  // Option log-max-msg-len; 0: messages are not cut.
  std::size_t max_msg_len = 0;
  // The pause between two sends.
  std::chrono::milliseconds max_delay{100};
  std::size_t stream_max_records = LOG_STREAM_MAX_RECORDS;
  // Entries held while Redis is unreachable.
  std::size_t max_queued_records = 10000;
  // The pause after a refused or lost connection.
  std::chrono::milliseconds retry_interval{2000};
};

class RedisLogHandler : public kelm::logging::Handler {
 public:
  static constexpr std::string_view kName = "RedisLogHandlerThread";
  // How long `stop` waits for the last batch.
  static constexpr std::chrono::seconds kStopTimeout{3};

  // Starts the thread; the Redis server is the internal URL of `redis`'s settings, read again at
  // every connection attempt.
  RedisLogHandler(RedisLogHandlerSettings settings, redis::RedisAccess redis);
  // Stops the thread (stop), and leaves it to finish on its own when it does not end in time.
  ~RedisLogHandler() override;

  // The record's map with the final message (masked unless the output's level is SECRET).
  kelm::types::Map log_record_to_dict(const kelm::logging::LogRecord& record) const;

  // Sets the stop flag and waits up to kStopTimeout for the thread to send its last batch and
  // end. Records logged afterwards stay queued and are never sent. Removing the output from a
  // logger does not stop it: the process keeps its one writer until shutdown_logging.
  void stop();

  const RedisLogHandlerSettings& settings() const;
  // Entries waiting to be sent.
  std::size_t queued() const;
  // Records dropped at the queue bound that no warning has reported yet.
  std::uint64_t dropped() const;
  // True once the sending loop has ended (after stop, or after a failure).
  bool stopped() const;

 protected:
  void emit(kelm::logging::LogRecord& record) override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vozarerid::logging
