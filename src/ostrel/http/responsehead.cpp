#include "ostrel/http/responsehead.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>

#include <boost/beast/http/status.hpp>

#include "ostrel/http/token.h"

namespace sealpost::ostrel {

namespace {

struct Added {
  std::string_view name;
  std::string_view value;
};

}  // namespace

ReasonPhrase::ReasonPhrase(int status) {
  namespace http = boost::beast::http;
  const auto known = http::int_to_status(static_cast<unsigned>(status));
  if (known != http::status::unknown) {
    text_ = http::obsolete_reason(known);
    return;
  }
  constexpr std::string_view kPrefix = "status code ";
  std::copy(kPrefix.begin(), kPrefix.end(), own_.begin());
  char* end = std::to_chars(own_.data() + kPrefix.size(), own_.data() + own_.size(), status).ptr;
  text_ = std::string_view(own_.data(), static_cast<std::size_t>(end - own_.data()));
}

std::string_view StatusText(const Response& response) {
  const std::string_view text = response.status;
  std::array<char, 24> digits;
  const char* end = std::to_chars(digits.data(), digits.data() + digits.size(), response.status_code).ptr;
  const std::string_view code(digits.data(), static_cast<std::size_t>(end - digits.data()));
  if (!text.starts_with(code)) return text;
  const std::string_view rest = text.substr(code.size());
  if (rest.empty()) return {};
  return rest.front() == ' ' ? rest.substr(1) : text;
}

void AppendResponseHead(std::string& out, int status, const Header& header, const ResponseHeadForm& form,
                        std::vector<const Header::Field*>* scratch_room) {
  std::vector<const Header::Field*> own;
  std::vector<const Header::Field*>& scratch = scratch_room != nullptr ? *scratch_room : own;
  const auto kept = [&form](const Header::Field& field) {
    if (Header::SameName(field.name, "Transfer-Encoding")) return false;
    if (form.drop_length && Header::SameName(field.name, "Content-Length")) return false;
    if (form.drop_connection && Header::SameName(field.name, "Connection")) return false;
    return IsToken(field.name);
  };

  // The writer's own fields, in the order the unsorted form writes them.
  std::array<char, 24> length_text;
  std::array<Added, 4> added;
  std::size_t added_count = 0;
  if (form.content_length) {
    const char* end = std::to_chars(length_text.data(), length_text.data() + length_text.size(), *form.content_length).ptr;
    added[added_count++] = {"Content-Length", {length_text.data(), static_cast<std::size_t>(end - length_text.data())}};
  }
  if (form.chunked) added[added_count++] = {"Transfer-Encoding", "chunked"};
  if (!form.connection.empty()) added[added_count++] = {"Connection", form.connection};
  if (!form.date.empty()) added[added_count++] = {"Date", form.date};
  if (form.sorted) {
    // Four entries at most: an insertion sort, where std::sort's unrolled
    // tail has GCC 12 warn about indexes it never reaches.
    for (std::size_t i = 1; i < added_count; ++i) {
      for (std::size_t j = i; j > 0 && added[j].name < added[j - 1].name; --j) std::swap(added[j], added[j - 1]);
    }
  }

  // Everything is written at once into room sized for it (every field
  // counted, kept or not: the room is a bound, not the size).
  std::size_t size = 9 + 24 + 1 + form.reason.size() + 2 + 2;
  for (const auto& field : header.Fields()) size += field.name.size() + field.value.size() + 4;
  for (std::size_t i = 0; i < added_count; ++i) size += added[i].name.size() + added[i].value.size() + 4;
  scratch.clear();
  if (form.sorted) {
    for (const auto& field : header.Fields()) {
      if (kept(field)) scratch.push_back(&field);
    }
    std::stable_sort(scratch.begin(), scratch.end(),
                     [](const Header::Field* a, const Header::Field* b) { return a->name < b->name; });
  }

  const std::size_t start = out.size();
  out.resize_and_overwrite(start + size, [&](char* begin, std::size_t) {
    char* at = begin + start;
    // An empty view may carry a null pointer, which memcpy must not see.
    auto put = [&at](std::string_view text) {
      if (text.empty()) return;
      std::memcpy(at, text.data(), text.size());
      at += text.size();
    };
    auto putField = [&](std::string_view name, std::string_view value) {
      put(name);
      put(": ");
      char* const value_start = at;
      put(value);
      if (HasLineEnd(value)) BlankLineEnds(value_start, at);
      put("\r\n");
    };
    // The writer's own fields carry values made here, never a line end.
    auto putAdded = [&](const Added& field) {
      put(field.name);
      put(": ");
      put(field.value);
      put("\r\n");
    };
    put("HTTP/");
    *at++ = static_cast<char>('0' + form.major % 10);
    *at++ = '.';
    *at++ = static_cast<char>('0' + form.minor % 10);
    *at++ = ' ';
    at = std::to_chars(at, at + 24, status).ptr;
    *at++ = ' ';
    put(form.reason);
    put("\r\n");
    std::size_t next_added = 0;
    if (form.sorted) {
      for (const auto* field : scratch) {
        for (; next_added < added_count && added[next_added].name < std::string_view(field->name); ++next_added) {
          putAdded(added[next_added]);
        }
        putField(field->name, field->value);
      }
    } else {
      for (const auto& field : header.Fields()) {
        if (kept(field)) putField(field.name, field.value);
      }
    }
    for (; next_added < added_count; ++next_added) putAdded(added[next_added]);
    put("\r\n");
    return static_cast<std::size_t>(at - begin);
  });
  scratch.clear();
}

}  // namespace sealpost::ostrel
