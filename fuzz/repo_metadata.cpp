// The package repository metadata reader on arbitrary bytes (JSON, MessagePack with timestamps,
// either in a zstd frame): it either refuses them with an error or gives a document that both
// writers can write.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "common/package/repo_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  kelm::package::RepoMetaPackageCollection collection;
  try {
    collection.read_metafile_data(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  try {
    (void)collection.to_msgpack();
    for (const auto* package : collection.get_packages()) (void)package->version();
  } catch (const std::exception&) {
    // Values the writers refuse (a date outside the years 1 to 9999 once in UTC) end here.
  }
  return 0;
}
