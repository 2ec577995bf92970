#pragma once
// What the engine asks of the storage behind a mount: a provider serves the resources below one
// path of the engine. Paths handed to a provider are relative to its own root, begin with "/",
// hold no "." or ".." segment and no empty one, and are UTF-8 bytes. Called from pool threads,
// several at a time.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/webdav/engine/dav_handler.hpp"

namespace vozarerid::webdav {

struct ResourceInfo {
  bool collection = false;
  std::uint64_t size = 0;
  // Seconds since the epoch.
  std::int64_t modified = 0;
  std::int64_t created = 0;
  // With its quotes.
  std::string etag;
};

class FileReader {
 public:
  virtual ~FileReader() = default;
  // Up to `size` bytes from `offset`; empty at the end.
  virtual std::string read(std::uint64_t offset, std::size_t size) = 0;
};

class FileWriter {
 public:
  virtual ~FileWriter() = default;
  virtual void write(std::string_view bytes) = 0;
  // Makes the written content the file's; a writer dropped without `commit` leaves the file as it
  // was before (or absent).
  virtual void commit() = 0;
};

class DavProvider {
 public:
  virtual ~DavProvider() = default;

  virtual bool read_only() const = 0;
  // None when nothing is there. Fails with DavError 403 for a path that leaves the provider.
  virtual std::optional<ResourceInfo> info(std::string_view path, const Environ& environ) = 0;
  // The names of a collection's members, in directory order.
  virtual std::vector<std::string> members(std::string_view path, const Environ& environ) = 0;
  virtual std::unique_ptr<FileReader> open_read(std::string_view path, const Environ& environ) = 0;
  // A writer of the file's new content (the file is created or replaced on `commit`); the parent
  // exists.
  virtual std::unique_ptr<FileWriter> open_write(std::string_view path, const Environ& environ) = 0;
  virtual void make_collection(std::string_view path, const Environ& environ) = 0;
  // One file, or one empty collection.
  virtual void remove(std::string_view path, const Environ& environ) = 0;
  // Renames within this provider; false when it cannot (the engine then copies and deletes).
  virtual bool rename(std::string_view from, std::string_view to, const Environ& environ) = 0;
};

}  // namespace vozarerid::webdav
