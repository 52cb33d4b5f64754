#include "text/cleanpath.h"

#include <vector>

namespace sealpost::text {

std::string CleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  // Leading ".." segments of a relative path cannot be resolved and stay.
  std::size_t fixed = 0;
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view segment = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (kept.size() > fixed) {
        kept.pop_back();
      } else if (!rooted) {
        kept.push_back(segment);
        ++fixed;
      }
      continue;
    }
    kept.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out.empty() ? "." : out;
}

std::string JoinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

}  // namespace sealpost::text
