#include "ostrel/pipeline/upgrade.h"

#include <algorithm>

#include "ostrel/http/hopbyhop.h"
#include "ostrel/http/responsehead.h"
#include "ostrel/http/token.h"
#include "ostrel/transport/exchange.h"

namespace sealpost::ostrel {

namespace {

// "websocket" allows "websocket" and "WebSocket/13"; "h2c" does not allow "h2".
bool NamesProtocol(std::string_view item, std::string_view allowed) {
  if (IEquals(item, allowed)) return true;
  return allowed.find('/') == std::string_view::npos && item.size() > allowed.size() &&
         item[allowed.size()] == '/' && IEquals(item.substr(0, allowed.size()), allowed);
}

}  // namespace

bool AsksForUpgrade(const Request& request) {
  if (!request.header.Has("Upgrade")) return false;
  bool asked = false;
  request.header.ForEachValue("Connection", [&asked](std::string_view value) {
    asked = asked || HasListToken(value, "upgrade");
  });
  return asked;
}

std::string AllowedUpgrade(const Request& request, const std::vector<std::string>& allowed) {
  // An HTTP/1.0 server ignores Upgrade, and a body would stand between the
  // request head and the switched protocol's first bytes.
  if (request.proto_major != 1 || request.proto_minor < 1 || request.body || !AsksForUpgrade(request)) return {};
  std::string value;
  bool fits = true;
  request.header.ForEachValue("Upgrade", [&](std::string_view field) {
    ForEachListItem(field, [&](std::string_view item) {
      fits = fits && std::any_of(allowed.begin(), allowed.end(),
                                 [item](const std::string& name) { return NamesProtocol(item, name); });
      if (!value.empty()) value.append(", ");
      value.append(item);
    });
  });
  if (!fits || value.empty()) return {};
  return value;
}

bool SwitchedAsAsked(const Response& response, std::string_view asked) {
  const std::string* chosen = response.header.Find("Upgrade");
  if (chosen == nullptr) return false;
  const std::string_view protocol = TrimOws(*chosen);
  bool offered = false;
  ForEachListItem(asked, [&](std::string_view item) { offered = offered || IEquals(item, protocol); });
  return offered;
}

void KeepSwitchingFields(Header& header, std::string_view protocol) {
  const std::string chosen(protocol);
  RemoveHopByHopFields(header, HopMessage::kResponse);
  header.Set("Connection", "Upgrade");
  header.Set("Upgrade", chosen);
}

ByteStreamPtr SwitchedStream(Response& response) {
  transport::UpstreamConnectionPtr conn = transport::TakeSwitchedConnection(response);
  if (!conn) return nullptr;
  const auto data = conn->buffer.data();
  std::string ahead(static_cast<const char*>(data.data()), data.size());
  // Errors name the connection by its pool key, the upstream's address.
  std::string name = conn->key;
  if (conn->tls) return std::make_unique<ByteStream>(std::move(conn->tls), std::move(ahead), std::move(name));
  return std::make_unique<ByteStream>(std::move(*conn->plain), std::move(ahead), std::move(name));
}

std::string SwitchingHead(const Header& header) {
  std::string head;
  const ReasonPhrase reason(101);
  AppendResponseHead(head, 101, header, {.reason = reason.view()});
  return head;
}

}  // namespace sealpost::ostrel
