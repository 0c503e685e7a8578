#include "kiln/context.h"
#include "kiln/utf8.h"

namespace kiln {
namespace {

// Decodes UTF-8 into code points; each byte of a malformed sequence (overlong
// forms and encoded surrogates included) stands for itself as U+DC80..U+DCFF,
// so matching never fails on odd input and no byte sequence passes for
// another text.
std::vector<char32_t> code_points(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t start = i;
    if (auto cp = next_code_point(s, i)) {
      out.push_back(*cp);
      continue;
    }
    for (size_t k = start; k < i; ++k) out.push_back(0xDC00 + static_cast<unsigned char>(s[k]));
  }
  return out;
}

enum class TokKind { Char, Any, AnyRun, Class };
struct Token {
  TokKind kind = TokKind::Char;
  char32_t ch = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

Result<std::vector<Token>> tokenize(std::string_view pattern) {
  const auto cps = code_points(pattern);
  std::vector<Token> toks;
  for (size_t i = 0; i < cps.size(); ++i) {
    const char32_t c = cps[i];
    if (c == '*') {
      if (toks.empty() || toks.back().kind != TokKind::AnyRun) toks.push_back({TokKind::AnyRun});
    } else if (c == '?') {
      toks.push_back({TokKind::Any});
    } else if (c == '[') {
      const size_t open = i;
      Token t{TokKind::Class};
      size_t j = i + 1;
      if (j < cps.size() && (cps[j] == '!' || cps[j] == '^')) {
        t.negated = true;
        ++j;
      }
      bool first = true;
      bool closed = false;
      for (; j < cps.size(); ++j) {
        if (cps[j] == ']' && !first) {
          closed = true;
          break;
        }
        first = false;
        if (j + 2 < cps.size() && cps[j + 1] == '-' && cps[j + 2] != ']') {
          if (cps[j + 2] < cps[j])
            return fail("Pattern syntax error near position " + std::to_string(j) +
                        ": invalid range pattern");
          t.ranges.emplace_back(cps[j], cps[j + 2]);
          j += 2;
        } else {
          t.ranges.emplace_back(cps[j], cps[j]);
        }
      }
      if (!closed)
        return fail("Pattern syntax error near position " + std::to_string(open) +
                    ": invalid range pattern");
      toks.push_back(std::move(t));
      i = j;
    } else {
      Token t{TokKind::Char};
      t.ch = c;
      toks.push_back(std::move(t));
    }
  }
  return toks;
}

bool token_accepts(const Token& t, char32_t c) {
  switch (t.kind) {
    case TokKind::Char: return t.ch == c;
    case TokKind::Any: return true;
    case TokKind::Class: {
      bool in = false;
      for (auto [lo, hi] : t.ranges)
        if (c >= lo && c <= hi) { in = true; break; }
      return in != t.negated;
    }
    case TokKind::AnyRun: return true;
  }
  return false;
}

}  // namespace

Result<GlobPattern> GlobPattern::compile(std::string_view pattern) {
  auto toks = tokenize(pattern);
  if (!toks) return fail(toks.error());
  GlobPattern g;
  g.source_ = std::string(pattern);
  return g;
}

bool GlobPattern::matches(std::string_view text) const {
  auto toks = tokenize(source_);
  if (!toks) return false;
  const auto& p = *toks;
  const auto t = code_points(text);
  // Greedy match with backtracking to the last run wildcard: linear per star.
  size_t pi = 0, ti = 0;
  size_t star_p = std::string::npos, star_t = 0;
  while (ti < t.size()) {
    if (pi < p.size() && p[pi].kind == TokKind::AnyRun) {
      star_p = pi++;
      star_t = ti;
    } else if (pi < p.size() && token_accepts(p[pi], t[ti])) {
      ++pi;
      ++ti;
    } else if (star_p != std::string::npos) {
      pi = star_p + 1;
      ti = ++star_t;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi].kind == TokKind::AnyRun) ++pi;
  return pi == p.size();
}

}  // namespace kiln
