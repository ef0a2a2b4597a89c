// TempDir is a directory of a test's own under the system's temporary directory, removed with
// everything in it when the object goes. Its name begins with the prefix given, so a directory
// left by a killed test tells whose it was.
//
// Thread-safety: read-only after construction.
#ifndef VANTOREL_TESTING_TEMP_DIR_HPP_
#define VANTOREL_TESTING_TEMP_DIR_HPP_

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace vantorel::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vantorel") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + ".XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The directory; empty when it could not be made.
  std::string Path() const { return path_.string(); }
  // The path of a file of the directory.
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace vantorel::testing

#endif  // VANTOREL_TESTING_TEMP_DIR_HPP_
