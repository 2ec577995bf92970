#pragma once
// The keys that protect TLS session tickets, shared by all workers of a daemon in a page of shared
// memory, so that a ticket one worker issued resumes the session on whichever worker the client's
// next connection lands on (a full handshake costs an RSA signature with the server's key).
//
// The manager makes the page, with a fresh random key, and hands its descriptor to every worker it
// starts; the keys never leave the daemon's memory. The current key encrypts new tickets; once it
// is a day old, the first worker that issues a ticket replaces it by a fresh one. The key it
// replaces still decrypts until the next change, and a ticket under it is renewed under the
// current key, so no client falls back to a full handshake at a change.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

struct ssl_ctx_st;

namespace vozarerid::http {

class SharedTicketKeys {
 public:
  static constexpr std::int64_t kRotationSeconds = 24 * 60 * 60;

  struct Key {
    unsigned char name[16];
    unsigned char aes[32];
    unsigned char hmac[32];
    std::int64_t created;  // seconds since the epoch
  };

  // A new page with a fresh key (the manager's). std::runtime_error when no shared memory or no
  // random bytes can be had.
  static std::shared_ptr<SharedTicketKeys> create();
  // The page behind descriptor `fd` (a worker's), which it then owns and marks close-on-exec.
  // std::runtime_error when it is no such page.
  static std::shared_ptr<SharedTicketKeys> attach(int fd);

  ~SharedTicketKeys();
  SharedTicketKeys(const SharedTicketKeys&) = delete;
  SharedTicketKeys& operator=(const SharedTicketKeys&) = delete;

  int fd() const { return fd_; }

  // The key for a new ticket at `now`, replaced first when it is due.
  Key current(std::int64_t now);
  // The current or the previous key named `name`, and whether it is the current one.
  std::optional<std::pair<Key, bool>> find(const unsigned char* name) const;

  // Makes `context` encrypt and decrypt its session tickets with these keys; the context keeps
  // them alive.
  static void use_for(ssl_ctx_st* context, std::shared_ptr<SharedTicketKeys> keys);

  // The layout in shared memory.
  struct Page;

 private:
  SharedTicketKeys(int fd, Page* page) : fd_(fd), page_(page) {}

  int fd_;
  Page* page_;
};

}  // namespace vozarerid::http
