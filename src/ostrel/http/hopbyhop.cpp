#include "ostrel/http/hopbyhop.h"

#include <algorithm>
#include <string>
#include <vector>

#include "ostrel/http/token.h"

namespace sealpost::ostrel {

namespace {

bool Kept(std::string_view name) {
  return IEquals(name, "Host") || IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding");
}

}  // namespace

bool HasListToken(std::string_view value, std::string_view token) {
  bool found = false;
  ForEachListItem(value, [&](std::string_view item) { found = found || IEquals(item, token); });
  return found;
}

void RemoveHopByHopFields(Header& header, HopMessage message) {
  if (header.Empty()) return;
  const bool request = message == HopMessage::kRequest;
  std::vector<std::string> named;
  bool trailers = false;        // some TE value names trailers
  int te_fields = 0;
  bool trailers_alone = false;  // one TE field that says "trailers" alone stays where it is
  for (const auto& field : header.Fields()) {
    if (Header::SameName(field.name, "Connection")) {
      ForEachListItem(field.value, [&](std::string_view item) {
        // "Connection: TE" is how a sender of TE must flag it; TE has its own rule below.
        if (!Kept(item) && !(request && IEquals(item, "TE"))) named.emplace_back(item);
      });
    } else if (request && Header::SameName(field.name, "TE")) {
      ForEachListItem(field.value, [&](std::string_view item) { trailers = trailers || IEquals(item, "trailers"); });
      ++te_fields;
      trailers_alone = IEquals(TrimOws(field.value), "trailers");
    }
  }
  const bool kept_trailers = te_fields == 1 && trailers_alone;
  header.DelIf([&](std::string_view name) {
    if (Header::SameName(name, "Connection") || Header::SameName(name, "Keep-Alive") ||
        Header::SameName(name, "Upgrade")) {
      return true;
    }
    if (std::any_of(named.begin(), named.end(), [&](const std::string& n) { return Header::SameName(name, n); })) {
      return true;
    }
    return request && !kept_trailers && Header::SameName(name, "TE");
  });
  if (trailers && !kept_trailers) header.Add("TE", "trailers");
}

}  // namespace sealpost::ostrel
