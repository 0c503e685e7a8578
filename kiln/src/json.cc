// Bounded JSON parsing for everything that comes from outside.
//
// The library's own parser looks each key up in its object as it reads it,
// and an ordered object is a list: n keys cost n * n / 2 comparisons (a page
// message of 160,000 keys held the loop for half a minute). This parser
// appends every member and settles duplicate keys once per object, after
// its last member, by sorting: linear in the members for the usual object
// without duplicates, n log n at worst. The result is the library's: members
// in their order in the text, and a repeated key keeps its first place and
// its last value.
#include "kiln/json.h"

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace kiln {

namespace {

using Members = Json::object_t::Container;

Members& members_of(Json& object) { return *object.get_ptr<Json::object_t*>(); }

// Keeps the first place and the last value of each repeated key.
void settle_duplicate_keys(Json& object) {
  Members& members = members_of(object);
  const size_t n = members.size();
  if (n < 2) return;
  // Few members: a plain look for a repeat is cheaper than sorting.
  if (n <= 8) {
    bool repeated = false;
    for (size_t i = 0; i < n && !repeated; ++i)
      for (size_t j = i + 1; j < n && !repeated; ++j) repeated = members[i].first == members[j].first;
    if (!repeated) return;
  }
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return members[a].first < members[b].first; });
  // For each member: where its value comes from, or n when a repeat drops it.
  std::vector<size_t> source(n, n);
  bool repeated = false;
  for (size_t run = 0; run < n;) {
    size_t end = run + 1;
    while (end < n && members[order[end]].first == members[order[run]].first) ++end;
    source[order[run]] = order[end - 1];
    repeated = repeated || end - run > 1;
    run = end;
  }
  if (!repeated) return;
  Members settled;
  settled.reserve(n);
  for (size_t i = 0; i < n; ++i)
    if (source[i] != n) settled.emplace_back(members[i].first, std::move(members[source[i]].second));
  members.swap(settled);
}

// The library's SAX events into a value, without its per-key lookup.
class Builder {
 public:
  Json root;
  std::string error;  // set on a parse error

  bool null() { return add(Json(nullptr)); }
  bool boolean(bool v) { return add(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return add(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return add(Json(v)); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return add(Json(v)); }
  bool string(Json::string_t& v) { return add(Json(std::move(v))); }
  bool binary(Json::binary_t& v) { return add(Json(std::move(v))); }
  bool start_object(size_t) {
    open_.push_back(place(Json::object()));
    return true;
  }
  bool key(Json::string_t& k) {
    Members& members = members_of(*open_.back());
    members.emplace_back(std::move(k), nullptr);
    member_ = &members.back().second;
    return true;
  }
  bool end_object() {
    settle_duplicate_keys(*open_.back());
    open_.pop_back();
    return true;
  }
  bool start_array(size_t) {
    open_.push_back(place(Json::array()));
    return true;
  }
  bool end_array() {
    open_.pop_back();
    return true;
  }
  bool parse_error(size_t position, const std::string&, const Json::exception& e) {
    // The library's text opens with its own codes: keep the reason only.
    std::string what = e.what();
    if (auto dash = what.find(" - "); dash != std::string::npos) what = what.substr(dash + 3);
    error = "invalid JSON at byte " + std::to_string(position) + ": " + what;
    return false;
  }

 private:
  // A value goes into the innermost open container, or becomes the root. An
  // element's address holds until its container gets its next element, which
  // comes only after this element's own members are closed.
  Json* place(Json value) {
    if (open_.empty()) {
      root = std::move(value);
      return &root;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      auto& elements = *container.get_ptr<Json::array_t*>();
      elements.push_back(std::move(value));
      return &elements.back();
    }
    *member_ = std::move(value);
    return member_;
  }
  bool add(Json value) {
    place(std::move(value));
    return true;
  }

  std::vector<Json*> open_;
  Json* member_ = nullptr;
};

}  // namespace

size_t json_text_depth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) {
        deepest = depth;
        if (deepest > limit) return deepest;
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

Result<Json> parse_json(std::string_view text, size_t max_depth) {
  if (json_text_depth(text, max_depth) > max_depth)
    return fail("the JSON is nested deeper than " + std::to_string(max_depth) + " levels");
  Builder builder;
  try {
    if (!Json::sax_parse(text, &builder)) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  } catch (const Json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
  return std::move(builder.root);
}

}  // namespace kiln
