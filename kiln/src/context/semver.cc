#include <charconv>

#include "kiln/context.h"

namespace kiln {
namespace {

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool all_digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

Result<uint64_t> parse_number(std::string_view s, std::string_view what) {
  if (s.empty()) return fail("empty " + std::string(what) + " version number");
  if (!all_digits(s)) return fail("invalid character in " + std::string(what) + " version number");
  if (s.size() > 1 && s[0] == '0')
    return fail("invalid leading zero in " + std::string(what) + " version number");
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size())
    return fail("value of " + std::string(what) + " version number exceeds u64::MAX");
  return v;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view s, bool pre) {
  const std::string what = pre ? "pre-release" : "build metadata";
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t dot = s.find('.', start);
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (id.empty()) return fail("empty identifier segment in " + what);
    for (char c : id)
      if (!is_ident_char(c)) return fail("unexpected character '" + std::string(1, c) + "' in " + what);
    if (pre && id.size() > 1 && id[0] == '0' && all_digits(id))
      return fail("invalid leading zero in pre-release identifier");
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

}  // namespace

Result<SemVer> parse_semver(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  SemVer v;
  std::string_view rest = text;
  std::string_view build, pre;
  bool has_pre = false;
  if (const size_t plus = rest.find('+'); plus != rest.npos) {
    build = rest.substr(plus + 1);
    rest = rest.substr(0, plus);
    if (build.empty()) return fail("empty identifier segment in build metadata");
  }
  if (const size_t dash = rest.find('-'); dash != rest.npos) {
    pre = rest.substr(dash + 1);
    has_pre = true;
    rest = rest.substr(0, dash);
    if (pre.empty()) return fail("empty identifier segment in pre-release");
  }
  const char* names[3] = {"major", "minor", "patch"};
  uint64_t* fields[3] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = rest.find('.', start);
    if (i < 2 && dot == rest.npos)
      return fail(std::string("unexpected end of input while parsing ") + names[i + 1] +
                  " version number");
    if (i == 2 && dot != rest.npos) return fail("unexpected character '.' after patch version number");
    const std::string_view part = rest.substr(start, dot == rest.npos ? rest.npos : dot - start);
    auto n = parse_number(part, names[i]);
    if (!n) return fail(n.error());
    *fields[i] = *n;
    start = dot + 1;
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre, true);
    if (!ids) return fail(ids.error());
    v.pre = std::move(*ids);
  }
  if (!build.empty()) {
    auto ids = parse_identifiers(build, false);
    if (!ids) return fail(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

std::string format_semver(const SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
                    std::to_string(v.patch);
  for (size_t i = 0; i < v.pre.size(); ++i) out += (i == 0 ? "-" : ".") + v.pre[i];
  for (size_t i = 0; i < v.build.size(); ++i) out += (i == 0 ? "+" : ".") + v.build[i];
  return out;
}

int compare_semver(const SemVer& a, const SemVer& b) {
  auto cmp = [](uint64_t x, uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version without pre-release identifiers ranks above one with them.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() ? (b.pre.empty() ? 0 : 1) : -1;
  const size_t n = std::min(a.pre.size(), b.pre.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string& x = a.pre[i];
    const std::string& y = b.pre[i];
    const bool xn = all_digits(x), yn = all_digits(y);
    if (xn && yn) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace kiln
