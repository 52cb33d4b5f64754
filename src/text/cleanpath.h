#pragma once
// Lexical clean-up of slash-separated paths: repeated slashes collapse, "."
// segments go, ".." removes the segment before it (and stays at the front of
// a relative path, goes at the root of an absolute one), a trailing slash
// goes. Nothing is looked up on disk.
//
//   text::CleanPath("/a//b/./../c/")  == "/a/c"
//   text::JoinPath({"home/u", ".config", "sealpost"}) == "home/u/.config/sealpost"

#include <initializer_list>
#include <string>
#include <string_view>

namespace sealpost::text {

// The cleaned path; "." for an empty one.
std::string CleanPath(std::string_view path);

// The non-empty parts joined with "/", cleaned; "" when every part is empty.
std::string JoinPath(std::initializer_list<std::string_view> parts);

}  // namespace sealpost::text
