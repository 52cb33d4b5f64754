#pragma once
// A temporary folder removed with everything in it when the fixture goes.
//
//   support::TempDir dir;
//   std::string path = dir.Write("config.yaml", "sealpost: {}\n");

#include <filesystem>
#include <string>
#include <string_view>

namespace sealpost::support {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }
  // The path of name inside the folder (nothing is created).
  std::string File(std::string_view name) const { return (path_ / name).string(); }
  // Writes contents to name inside the folder and returns the file's path.
  std::string Write(std::string_view name, std::string_view contents) const;

 private:
  std::filesystem::path path_;
};

}  // namespace sealpost::support
