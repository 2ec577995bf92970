/*
 * Encrypts and decrypts TLS session tickets with two keys in a page of shared memory. `create`
 * sets up the page with its lock and first key, `attach` maps an existing one, and `use_for` ties
 * the object and the callback to an SSL context. From then on OpenSSL drives the work: to issue a
 * ticket the callback asks `current`, which also replaces a key that is due, and to open one it
 * asks `find`. Both hand out copies made under the page's lock, so the ciphers are set up without
 * holding it.
 */
#include "server/http/shared_ticket_keys.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

namespace vozarerid::http {

// Both keys under one lock that every process of the daemon shares. It is robust: a worker that
// dies while holding it does not stop the others.
struct SharedTicketKeys::Page {
  // Lies in the page itself, so that all mappings use the same lock. `create` initialises it once;
  // `attach` takes it as it is.
  pthread_mutex_t mutex;
  Key current;
  Key previous;  // created == 0: none
};

namespace {

using Key = SharedTicketKeys::Key;

class PageLock {
 public:
  explicit PageLock(pthread_mutex_t& mutex) : mutex_(mutex) {
    const int result = pthread_mutex_lock(&mutex_);
    // The lock is held in this case too, though its last owner died. Unless it is marked
    // consistent before the unlock, the mutex becomes unusable for every process.
    if (result == EOWNERDEAD) {
      pthread_mutex_consistent(&mutex_);
    } else if (result != 0) {
      throw std::runtime_error(fmt::format("Failed to lock the TLS ticket keys: {}", std::strerror(result)));
    }
  }
  ~PageLock() { pthread_mutex_unlock(&mutex_); }
  PageLock(const PageLock&) = delete;
  PageLock& operator=(const PageLock&) = delete;

 private:
  pthread_mutex_t& mutex_;
};

// Draws into a local key and copies it out only when all three draws succeeded, so a failure
// leaves `key` as it was.
bool fresh_key(Key& key, std::int64_t now) {
  Key made{};
  if (RAND_bytes(made.name, sizeof made.name) != 1 || RAND_bytes(made.aes, sizeof made.aes) != 1 ||
      RAND_bytes(made.hmac, sizeof made.hmac) != 1) {
    return false;
  }
  made.created = now;
  key = made;
  // A plain memset on a variable about to go out of scope could be optimised away.
  OPENSSL_cleanse(&made, sizeof made);
  return true;
}

SharedTicketKeys::Page* map_page(int fd) {
  void* memory = ::mmap(nullptr, sizeof(SharedTicketKeys::Page), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) {
    throw std::runtime_error(fmt::format("Failed to map the TLS ticket keys: {}", std::strerror(errno)));
  }
  // The keys stay out of core dumps.
  ::madvise(memory, sizeof(SharedTicketKeys::Page), MADV_DONTDUMP);
  return static_cast<SharedTicketKeys::Page*>(memory);
}

std::int64_t epoch_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// OpenSSL calls this when the context is freed. It drops the context's share of the keys; the page
// is unmapped when the last share goes.
void free_keys(void*, void* keys, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<SharedTicketKeys>*>(keys);
}

int keys_index() {
  // The static is initialised once even when threads race here, so all contexts use the same slot.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, free_keys);
  return index;
}

bool init_mac(EVP_MAC_CTX* mac, Key& key) {
  // A writable array, because the parameter constructor takes a non-const pointer.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key.hmac, sizeof key.hmac),
                               OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  return EVP_MAC_CTX_set_params(mac, params) == 1;
}

// OpenSSL's ticket callback: 1 key found (or ticket encrypted), 2 found but to be renewed, 0 not
// found (a full handshake follows), -1 failure.
int ticket_key_callback(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cipher,
                        EVP_MAC_CTX* mac, int encrypt) {
  const auto* keys = static_cast<std::shared_ptr<SharedTicketKeys>*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), keys_index()));
  if (keys == nullptr || !*keys) return -1;
  try {
    if (encrypt != 0) {
      Key key = (*keys)->current(epoch_seconds());
      std::memcpy(key_name, key.name, sizeof key.name);
      // When encrypting, the callback has to supply the IV, and each ticket gets a random one.
      // When decrypting, `iv` already holds the one from the ticket.
      const bool made = RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) == 1 &&
                        EVP_EncryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv) == 1 && init_mac(mac, key);
      OPENSSL_cleanse(&key, sizeof key);
      return made ? 1 : -1;
    }
    auto found = (*keys)->find(key_name);
    if (!found) return 0;
    Key& key = found->first;
    const bool opened = EVP_DecryptInit_ex(cipher, EVP_aes_256_cbc(), nullptr, key.aes, iv) == 1 && init_mac(mac, key);
    OPENSSL_cleanse(&key, sizeof key);
    if (!opened) return -1;
    return found->second ? 1 : 2;
  } catch (const std::exception&) {
    // No ticket rather than a failed handshake: the lock could not be taken.
    return encrypt != 0 ? -1 : 0;
  }
}

}  // namespace

std::shared_ptr<SharedTicketKeys> SharedTicketKeys::create() {
  const int fd = ::memfd_create("vozarerid-ticket-keys", MFD_CLOEXEC);
  if (fd < 0) throw std::runtime_error(fmt::format("Failed to create shared memory: {}", std::strerror(errno)));
  // Stays null until the mapping exists, which tells the handler below whether there is one to
  // undo.
  Page* page = nullptr;
  try {
    if (::ftruncate(fd, sizeof(Page)) != 0) {
      throw std::runtime_error(fmt::format("Failed to size shared memory: {}", std::strerror(errno)));
    }
    page = map_page(fd);
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    // Without this attribute, using the mutex from more than one process is undefined.
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    // Makes a lock whose owner died return EOWNERDEAD, which `PageLock` handles, instead of
    // blocking forever.
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    const int result = pthread_mutex_init(&page->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
    if (result != 0) throw std::runtime_error(fmt::format("Failed to make a shared lock: {}", std::strerror(result)));
    // The first key must exist before the descriptor is handed on, since `attach` makes none.
    if (!fresh_key(page->current, epoch_seconds())) throw std::runtime_error("No random bytes for a TLS ticket key");
  } catch (...) {
    if (page != nullptr) ::munmap(page, sizeof(Page));
    ::close(fd);
    throw;
  }
  return std::shared_ptr<SharedTicketKeys>(new SharedTicketKeys(fd, page));
}

std::shared_ptr<SharedTicketKeys> SharedTicketKeys::attach(int fd) {
  struct stat status {};
  // Checked before mapping: touching mapped pages beyond the end of a shorter file raises SIGBUS.
  // The descriptor is closed on failure as well, so the caller must not use it after a throw.
  if (::fstat(fd, &status) != 0 || static_cast<std::size_t>(status.st_size) != sizeof(Page)) {
    ::close(fd);
    throw std::runtime_error("The descriptor of the TLS ticket keys is no such page");
  }
  // Inherited from the manager without close-on-exec; the programs this process runs get no copy.
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    ::close(fd);
    throw std::runtime_error(fmt::format("Failed to keep the shared memory from child programs: {}", std::strerror(errno)));
  }
  Page* page = nullptr;
  try {
    page = map_page(fd);
  } catch (...) {
    ::close(fd);
    throw;
  }
  return std::shared_ptr<SharedTicketKeys>(new SharedTicketKeys(fd, page));
}

// Releases this process's mapping and descriptor only. The mutex is not destroyed, since other
// processes may still be using it.
SharedTicketKeys::~SharedTicketKeys() {
  ::munmap(page_, sizeof(Page));
  ::close(fd_);
}

SharedTicketKeys::Key SharedTicketKeys::current(std::int64_t now) {
  const PageLock lock(page_->mutex);
  // Tested under the lock, so of two workers arriving together only the first replaces the key;
  // the second finds the new `created`. A key made at 1000 is due from 87400 on.
  if (now - page_->current.created >= kRotationSeconds) {
    Key next{};
    // Without random bytes the current key stays on: still a sound key, only an older one.
    if (fresh_key(next, now)) {
      // The current key must move over before it is overwritten. The former previous key is lost
      // here, and tickets under it no longer open.
      page_->previous = page_->current;
      page_->current = next;
    }
    OPENSSL_cleanse(&next, sizeof next);
  }
  return page_->current;
}

std::optional<std::pair<SharedTicketKeys::Key, bool>> SharedTicketKeys::find(const unsigned char* name) const {
  const PageLock lock(page_->mutex);
  if (std::memcmp(page_->current.name, name, sizeof page_->current.name) == 0) {
    return std::pair{page_->current, true};
  }
  // `created` stays 0 until the first replacement, so an unset previous key is not matched
  // whatever the name.
  if (page_->previous.created != 0 && std::memcmp(page_->previous.name, name, sizeof page_->previous.name) == 0) {
    return std::pair{page_->previous, false};
  }
  return std::nullopt;
}

void SharedTicketKeys::use_for(ssl_ctx_st* context, std::shared_ptr<SharedTicketKeys> keys) {
  // The context's slot holds one raw pointer, so the shared pointer itself goes on the heap. Once
  // it is stored the context owns it; until then it must be deleted here.
  auto* held = new std::shared_ptr<SharedTicketKeys>(std::move(keys));
  if (SSL_CTX_set_ex_data(context, keys_index(), held) != 1) {
    delete held;
    throw std::runtime_error("Failed to attach the TLS ticket keys");
  }
  SSL_CTX_set_tlsext_ticket_key_evp_cb(context, ticket_key_callback);
}

}  // namespace vozarerid::http
