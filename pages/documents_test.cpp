#include "pages/documents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace linkgauge::pages {
namespace {

// Just enough of an HTML tokenizer for these two hand-written texts: tags, their quoted attributes, text runs,
// and raw text inside <style> and <script>.
struct token {
  enum kindType { start, end, text } kind;
  std::string name;  // tag name, or the text itself
  std::map<std::string, std::string> attrs;
};

std::map<std::string, std::string> parseAttrs(std::string_view s) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    if (i == s.size()) break;
    std::size_t nameEnd = s.find_first_of("= ", i);
    if (nameEnd == std::string_view::npos) nameEnd = s.size();
    std::string name(s.substr(i, nameEnd - i));
    i = nameEnd;
    std::string value;
    if (i < s.size() && s[i] == '=') {
      EXPECT_EQ(s[i + 1], '"') << "unquoted attribute " << name;
      std::size_t close = s.find('"', i + 2);
      value = std::string(s.substr(i + 2, close - i - 2));
      i = close + 1;
    }
    EXPECT_TRUE(out.emplace(name, value).second) << "attribute twice: " << name;
  }
  return out;
}

std::vector<token> tokenize(std::string_view doc) {
  std::vector<token> out;
  std::size_t i = 0;
  while (i < doc.size()) {
    if (doc[i] != '<') {
      std::size_t next = std::min(doc.find('<', i), doc.size());
      out.push_back({token::text, std::string(doc.substr(i, next - i)), {}});
      i = next;
      continue;
    }
    std::size_t close = doc.find('>', i);
    if (close == std::string_view::npos) {
      ADD_FAILURE() << "unterminated tag at " << i;
      break;
    }
    std::string_view inner = doc.substr(i + 1, close - i - 1);
    i = close + 1;
    if (inner.starts_with('!')) continue;
    if (inner.starts_with('/')) {
      out.push_back({token::end, std::string(inner.substr(1)), {}});
      continue;
    }
    std::size_t nameEnd = std::min(inner.find(' '), inner.size());
    std::string name(inner.substr(0, nameEnd));
    out.push_back({token::start, name, parseAttrs(inner.substr(nameEnd))});
    if (name == "style" || name == "script") {
      std::size_t endTag = doc.find("</" + name + ">", i);
      if (endTag == std::string_view::npos) {
        ADD_FAILURE() << "unterminated " << name;
        break;
      }
      out.push_back({token::text, std::string(doc.substr(i, endTag - i)), {}});
      i = endTag;
    }
  }
  return out;
}

bool isVoid(const std::string& name) { return name == "meta" || name == "input"; }

bool isAllWhitespace(const std::string& s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// The tokens strictly inside <body>...</body>.
std::vector<token> bodyOf(const std::vector<token>& all) {
  auto open =
      std::find_if(all.begin(), all.end(), [](const token& t) { return t.kind == token::start && t.name == "body"; });
  auto close =
      std::find_if(all.begin(), all.end(), [](const token& t) { return t.kind == token::end && t.name == "body"; });
  if (open == all.end() || close == all.end() || close < open) {
    ADD_FAILURE() << "no body";
    return {};
  }
  return {open + 1, close};
}

std::size_t countOf(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

struct namedDocument {
  const char* name;
  std::string_view text;
  const char* title;
};

const namedDocument bothDocuments[] = {
    {"login", loginDocument, "linkgauge login"},
    {"dashboard", dashboardDocument, "linkgauge"},
};

TEST(documents, sharedFrame) {
  for (const auto& d : bothDocuments) {
    SCOPED_TRACE(d.name);
    EXPECT_LE(d.text.size(), maxDocumentBytes);
    EXPECT_TRUE(d.text.starts_with("<!DOCTYPE html>\n"));
    EXPECT_TRUE(d.text.ends_with("</html>\n"));
    EXPECT_NE(d.text.find(R"(<meta charset="utf-8">)"), std::string_view::npos);
    EXPECT_NE(d.text.find(R"(<meta name="viewport" content="width=device-width,initial-scale=1">)"),
              std::string_view::npos);
    EXPECT_NE(d.text.find("<title>" + std::string(d.title) + "</title>"), std::string_view::npos);

    // The monospace stack belongs to the body alone: buttons, inputs and pre keep the browser's own fonts.
    EXPECT_EQ(countOf(d.text, "font"), 1u);
    EXPECT_NE(d.text.find("body{margin:0;font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,monospace;"),
              std::string_view::npos);

    // The page must render with nothing but its own bytes.
    for (std::string_view banned : {"src=", "href=", "url(", "@import", "://", "<link", "<img", "<iframe"}) {
      EXPECT_EQ(d.text.find(banned), std::string_view::npos) << banned;
    }
    for (char c : d.text) {
      EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "byte " << static_cast<int>(c);
    }

    // Well nested, one style in the head, nothing but the head and body under html.
    std::vector<token> tokens = tokenize(d.text);
    std::vector<std::string> open;
    int styles = 0;
    for (const token& t : tokens) {
      if (t.kind == token::start) {
        if (t.name == "style") {
          ++styles;
          EXPECT_EQ(open, (std::vector<std::string>{"html", "head"}));
        }
        if (t.name == "head" || t.name == "body") {
          EXPECT_EQ(open, std::vector<std::string>{"html"});
        }
        if (!isVoid(t.name)) open.push_back(t.name);
      } else if (t.kind == token::end) {
        ASSERT_FALSE(open.empty()) << "stray </" << t.name << ">";
        ASSERT_EQ(open.back(), t.name) << "misnested </" << t.name << ">";
        open.pop_back();
      } else if (open.empty() || open.back() == "html") {
        EXPECT_TRUE(isAllWhitespace(t.name)) << "text outside head and body: " << t.name;
      }
    }
    EXPECT_TRUE(open.empty());
    EXPECT_EQ(styles, 1);
  }
}

TEST(documents, loginIsOneFormOfTwoFieldsAndASubmit) {
  std::vector<token> body = bodyOf(tokenize(loginDocument));
  using kv = std::map<std::string, std::string>;
  struct want {
    token::kindType kind;
    std::string name;
    kv attrs;
  };
  const std::vector<want> expected = {
      {token::start, "form", kv{{"class", "box"}, {"method", "POST"}, {"action", "/api/login"}}},
      {token::start, "h1", {}},
      {token::text, "linkgauge", {}},
      {token::end, "h1", {}},
      {token::start, "input",
       kv{{"type", "text"}, {"name", "username"}, {"placeholder", "username"}, {"autocomplete", "username"}}},
      {token::start, "input",
       kv{{"type", "password"},
          {"name", "password"},
          {"placeholder", "password"},
          {"autocomplete", "current-password"}}},
      {token::start, "button", kv{{"type", "submit"}}},
      {token::text, "Login", {}},
      {token::end, "button", {}},
      {token::end, "form", {}},
  };
  ASSERT_EQ(body.size(), expected.size());
  for (std::size_t i = 0; i < body.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(body[i].kind, expected[i].kind);
    EXPECT_EQ(body[i].name, expected[i].name);
    EXPECT_EQ(body[i].attrs, expected[i].attrs);
  }
  EXPECT_EQ(loginDocument.find("<script"), std::string_view::npos);
  EXPECT_EQ(loginDocument.find("enctype"), std::string_view::npos);
}

TEST(documents, dashboardButtonsCallTheirRoutes) {
  std::vector<token> body = bodyOf(tokenize(dashboardDocument));

  // Group the buttons under the heading they follow; the bar's Logout comes before any heading.
  struct button {
    std::string label;
    std::string onclick;
    bool operator==(const button&) const = default;
  };
  std::vector<std::pair<std::string, std::vector<button>>> groups{{"bar", {}}};
  for (std::size_t i = 0; i + 2 < body.size(); ++i) {
    if (body[i].kind != token::start) continue;
    if (body[i].name == "h2") {
      groups.push_back({body[i + 1].name, {}});
    } else if (body[i].name == "button") {
      EXPECT_EQ(body[i].attrs.size(), 1u) << "a button needs only its onclick";
      EXPECT_EQ(body[i + 2].kind, token::end);
      groups.back().second.push_back({body[i + 1].name, body[i].attrs.at("onclick")});
    }
  }
  const std::vector<std::pair<std::string, std::vector<button>>> expected = {
      {"bar", {{"Logout", "logout()"}}},
      {"WAN", {{"Start WAN Test", "post('/api/wan/start')"}, {"Result", "get('/api/wan/result')"}}},
      {"LAN",
       {{"Start LAN Server", "post('/api/lan/server/start')"},
        {"Start LAN Client", "post('/api/lan/client/start')"},
        {"Result", "get('/api/lan/result')"}}},
      {"Status", {{"Config", "get('/api/config')"}, {"Status", "get('/api/status')"}}},
  };
  EXPECT_EQ(groups, expected);

  // Neighbouring buttons touch only if no whitespace separates them in the source.
  for (const token& t : body) {
    if (t.kind == token::text) {
      EXPECT_FALSE(isAllWhitespace(t.name)) << "whitespace between elements in the body";
    }
  }

  int panels = 0;
  for (const token& t : body) {
    if (t.kind == token::start && t.name == "div" && t.attrs.at("class") == "panel") ++panels;
  }
  EXPECT_EQ(panels, 3);
  EXPECT_NE(dashboardDocument.find(R"(<pre id="out"></pre></div><script>)"), std::string_view::npos);
}

TEST(documents, dashboardScriptDefinesFourFunctionsAndWritesText) {
  const std::string_view d = dashboardDocument;
  EXPECT_EQ(countOf(d, "<script>"), 1u);
  EXPECT_TRUE(d.ends_with("</script></body></html>\n"));
  std::string_view script = d.substr(d.find("<script>"));
  EXPECT_EQ(countOf(script, "function "), 4u);
  for (std::string_view f :
       {"async function post(u){", "async function get(u){", "async function logout(){", "async function show(r){"}) {
    EXPECT_EQ(countOf(script, f), 1u) << f;
  }
  EXPECT_NE(script.find(".textContent=await r.text()"), std::string_view::npos);
  EXPECT_EQ(script.find("innerHTML"), std::string_view::npos);
  EXPECT_EQ(script.find("eval"), std::string_view::npos);
  EXPECT_NE(script.find("location='/login'"), std::string_view::npos);
  EXPECT_EQ(countOf(script, "fetch("), 3u);
  // Every path is relative to the page, so the session cookie goes along.
  EXPECT_EQ(countOf(script, "fetch(u"), 2u);
  EXPECT_EQ(countOf(script, "fetch('/api/logout',{method:'POST'})"), 1u);
}

}  // namespace
}  // namespace linkgauge::pages
