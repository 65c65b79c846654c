// SPDX-License-Identifier: Apache-2.0
#include "ostrel/testing/make_zip.h"

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <stdexcept>

namespace ostrel::test {

// Builds a test archive from a list of entries and removes whatever archive stood at the path,
// stopping with an exception at the first entry libzip refuses.
void MakeZip(const std::string& path, const std::vector<ZipItem>& items) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (z == nullptr) throw std::runtime_error("zip_open " + path);
  for (const ZipItem& item : items) {
    zip_int64_t index;
    if (item.dir) {
      index = zip_dir_add(z, item.name.c_str(), ZIP_FL_ENC_GUESS);
      if (index >= 0) {
        zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, (S_IFDIR | 0755u) << 16);
      }
    } else {
      // The last argument 0 leaves the buffer with the caller, and libzip reads it as late as
      // zip_close, so `items` must stay unchanged until then.
      zip_source_t* src = zip_source_buffer(z, item.content.data(), item.content.size(), 0);
      if (src == nullptr) throw std::runtime_error("zip_source_buffer");
      index = zip_file_add(z, item.name.c_str(), src, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
      // libzip takes over the source only when the add succeeds.
      if (index < 0) zip_source_free(src);
      if (index >= 0 && item.store) zip_set_file_compression(z, index, ZIP_CM_STORE, 0);
    }
    if (index < 0) {
      zip_discard(z);
      throw std::runtime_error("zip add " + item.name);
    }
  }
  if (zip_close(z) != 0) {
    zip_discard(z);
    throw std::runtime_error("zip_close " + path);
  }
}

}  // namespace ostrel::test
