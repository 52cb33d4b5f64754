#include "jwt/verifier/unauthenticatedpaths.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "ostrel/http/token.h"

namespace sealpost::jwt::verifier {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

bool isUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// What a path may hold on the wire besides escapes.
bool isPathChar(unsigned char c) {
  return isUnreserved(c) || std::string_view("!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
}

int hexValue(char c) {
  const auto at = kHex.find(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// A segment the upstream may resolve against its neighbours: "." or "..",
// also with a ";" parameter after it, which some servers drop first.
bool isDotSegment(std::string_view segment) {
  const std::string_view name = segment.substr(0, segment.find(';'));
  return name == "." || name == "..";
}

// The wire path with unreserved escapes decoded and the others in upper
// case; none when it could name another path for the upstream than for us.
std::optional<std::string> comparable(std::string_view wire) {
  if (!wire.starts_with('/')) return std::nullopt;
  std::string out;
  out.reserve(wire.size());
  for (std::size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] != '%') {
      out += wire[i];
      continue;
    }
    if (i + 2 >= wire.size()) return std::nullopt;
    const int high = hexValue(wire[i + 1]);
    const int low = hexValue(wire[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    const auto byte = static_cast<unsigned char>(high * 16 + low);
    if (isUnreserved(byte)) {
      out += static_cast<char>(byte);
    } else {
      out += {'%', kHex[static_cast<std::size_t>(high)], kHex[static_cast<std::size_t>(low)]};
    }
    i += 2;
  }
  // Many servers decode an escaped slash or backslash before they resolve
  // the path, and some take a backslash for a slash.
  if (out.find('\\') != std::string::npos || out.find("%2F") != std::string::npos ||
      out.find("%5C") != std::string::npos) {
    return std::nullopt;
  }
  for (std::size_t start = 1; start <= out.size();) {
    std::size_t end = std::min(out.find('/', start), out.size());
    if (isDotSegment(std::string_view(out).substr(start, end - start))) return std::nullopt;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::optional<std::string> MatchedPath(const url::Url& target) {
  if (!target.opaque.empty()) return std::nullopt;
  const std::string wire = target.EscapedPath();
  // An empty path goes to the upstream as "/".
  return comparable(wire.empty() ? "/" : wire);
}

Result<UnauthenticatedPaths> UnauthenticatedPaths::New(const std::vector<std::string>& entries) {
  std::vector<Entry> out;
  for (const std::string& text : entries) {
    auto refuse = [&text](std::string_view why) { return Failf("unauthenticated_paths: \"{}\" {}", text, why); };
    std::string_view rest = ostrel::TrimOws(text);
    Entry entry;
    if (const auto space = rest.find_first_of(" \t"); space != std::string_view::npos && !rest.starts_with('/')) {
      entry.method = rest.substr(0, space);
      rest = ostrel::TrimOws(rest.substr(space));
      if (!ostrel::IsToken(entry.method)) return refuse("has no valid method before its path");
    }
    if (!rest.starts_with('/')) return refuse("is no path starting with \"/\"");
    if (rest.ends_with("/*")) {
      entry.prefix = true;
      rest.remove_suffix(1);
    }
    if (rest.find('*') != std::string_view::npos) return refuse("has a \"*\" other than as its last segment");
    if (!std::ranges::all_of(rest, [](unsigned char c) { return isPathChar(c) || c == '%'; })) {
      return refuse("holds a character a path cannot hold on the wire (a query, a fragment, a space?)");
    }
    auto path = comparable(rest);
    if (!path) return refuse("could never match: a \".\" or \"..\" segment, an escaped \"/\" or \"\\\", or a bad escape");
    entry.path = std::move(*path);
    out.push_back(std::move(entry));
  }
  return UnauthenticatedPaths(std::move(out));
}

bool UnauthenticatedPaths::Matches(const ostrel::Request& request) const {
  if (entries_.empty()) return false;
  const auto path = MatchedPath(request.url);
  if (!path) return false;
  return std::ranges::any_of(entries_, [&request, &path](const Entry& entry) {
    if (!entry.method.empty() && entry.method != request.method) return false;
    return entry.prefix ? path->starts_with(entry.path) : *path == entry.path;
  });
}

}  // namespace sealpost::jwt::verifier
