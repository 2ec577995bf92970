/*
 * Renders text templates in three steps. tokenize cuts the source into text, output tags and
 * control tags; TemplateParser builds a tree of blocks from them and hands the expressions inside
 * tags to ExprParser; Renderer walks the tree, evaluates expressions against a stack of scopes and
 * appends to one output string. Tokens and text nodes are views into the source, which has to
 * outlive the tree; ParsedTemplate keeps both together for repeated use. Renderings started by a
 * call on the same thread share one budget for loop iterations and depth.
 */
#include "common/utils/jinja_template.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "common/utils/text.hpp"

namespace kelm::utils {
namespace {

using types::Value;

[[noreturn]] void fail(std::string_view what, std::size_t offset) {
  throw exceptions::ValueError(fmt::format("Invalid template at offset {}: {}", offset, what));
}

// Deeper expressions, blocks or nested renderings are refused rather than risking the stack.
constexpr int kMaxNesting = 64;
constexpr int kMaxRenderDepth = 16;

// Null prints nothing and a string prints without quotes. Lists and maps go through repr, so a
// string inside a list keeps its quotes.
std::string text_of(const Value& value) {
  if (value.is_null()) return {};
  if (value.is_string()) return value.as_string();
  if (value.is_bool()) return value.as_bool() ? "True" : "False";
  return types::repr(value);
}

// ---- expressions ----

struct Expr {
  enum class Kind { literal, name, attribute, item, call, list, not_, and_, or_, compare };
  Kind kind;
  std::size_t offset;
  Value literal{};
  std::string name{};  // name, attribute, comparison operator
  // What they hold goes by kind: attribute has its base, item the base and the key, call the
  // callee and then the arguments, and_, or_ and compare the left and right side, list its
  // elements.
  std::vector<std::unique_ptr<Expr>> operands{};
  std::vector<std::string> keywords{};  // call: the names of the trailing keyword operands
};
using ExprPtr = std::unique_ptr<Expr>;

// Recursive descent with one method per level of precedence, loosest first: or, and, not,
// comparison, postfix, primary. So "not a == b or c" is read as (not (a == b)) or c. Methods move
// pos_ forward as they accept input, and a failed take or take_word skips at most whitespace.
class ExprParser {
 public:
  ExprParser(std::string_view text, std::size_t base) : text_(text), base_(base) {}

  ExprPtr parse_all() {
    ExprPtr e = parse_or(0);
    skip_space();
    // parse_or stops at the first thing it cannot use, so what is left over, such as the b in "a
    // b", has to be refused here.
    if (pos_ != text_.size()) fail(fmt::format("unexpected '{}'", text_.substr(pos_)), here());
    return e;
  }

  // For "name in expression": the loop variable, then the rest.
  std::string parse_identifier() {
    skip_space();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) != 0 || text_[pos_] == '_')) {
      ++pos_;
    }
    // Digits are allowed after the first character: "x2" is a name, "2x" is not.
    if (start == pos_ || std::isdigit(static_cast<unsigned char>(text_[start])) != 0) fail("name expected", here());
    return std::string(text_.substr(start, pos_ - start));
  }
  bool take_word(std::string_view word) {
    skip_space();
    if (!text_.substr(pos_).starts_with(word)) return false;
    const std::size_t end = pos_ + word.size();
    // The word has to end here, otherwise "order" would be taken as "or" followed by "der".
    if (end < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[end])) != 0 || text_[end] == '_')) {
      return false;
    }
    pos_ = end;
    return true;
  }

 private:
  std::size_t here() const { return base_ + pos_; }
  void skip_space() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])) != 0) ++pos_;
  }
  bool take(std::string_view symbol) {
    skip_space();
    if (!text_.substr(pos_).starts_with(symbol)) return false;
    pos_ += symbol.size();
    return true;
  }
  void expect(std::string_view symbol) {
    if (!take(symbol)) fail(fmt::format("'{}' expected", symbol), here());
  }
  ExprPtr make(Expr::Kind kind, std::size_t offset) { return std::make_unique<Expr>(Expr{kind, offset}); }
  // Depth grows with each method call, not with each bracket. One pair of parentheses leads from
  // parse_or back to parse_or six levels deeper, so ten nested pairs reach depth 60 and pass, and
  // an eleventh reaches 66 and fails.
  static void guard(int depth, std::size_t offset) {
    if (depth > kMaxNesting) fail("expression nested too deeply", offset);
  }

  ExprPtr parse_or(int depth) {
    guard(depth, here());
    ExprPtr left = parse_and(depth + 1);
    while (take_word("or")) {
      ExprPtr e = make(Expr::Kind::or_, here());
      e->operands.push_back(std::move(left));
      e->operands.push_back(parse_and(depth + 1));
      // The finished pair becomes the left side of the next one, so "a or b or c" is read as (a or
      // b) or c.
      left = std::move(e);
    }
    return left;
  }
  ExprPtr parse_and(int depth) {
    ExprPtr left = parse_not(depth + 1);
    while (take_word("and")) {
      ExprPtr e = make(Expr::Kind::and_, here());
      e->operands.push_back(std::move(left));
      e->operands.push_back(parse_not(depth + 1));
      left = std::move(e);
    }
    return left;
  }
  ExprPtr parse_not(int depth) {
    guard(depth, here());
    if (take_word("not")) {
      ExprPtr e = make(Expr::Kind::not_, here());
      e->operands.push_back(parse_not(depth + 1));
      return e;
    }
    return parse_compare(depth + 1);
  }
  ExprPtr parse_compare(int depth) {
    ExprPtr left = parse_postfix(depth + 1);
    const std::size_t at = here();
    std::string op;
    // The two-character symbols come first, since "<" would also match the start of "<=" and leave
    // the "=" behind.
    for (const std::string_view symbol : {"==", "!=", "<=", ">=", "<", ">"}) {
      if (take(symbol)) {
        op = symbol;
        break;
      }
    }
    if (op.empty()) {
      const std::size_t saved = pos_;
      if (take_word("in")) {
        op = "in";
      } else if (take_word("not") && take_word("in")) {
        op = "not in";
      } else {
        // Gives back a "not" that no "in" followed, and leaves the expression without a
        // comparison.
        pos_ = saved;
        return left;
      }
    }
    ExprPtr e = make(Expr::Kind::compare, at);
    e->name = op;
    e->operands.push_back(std::move(left));
    // One comparison per level: in "a < b < c" the second "<" is not consumed, and parse_all
    // refuses it.
    e->operands.push_back(parse_postfix(depth + 1));
    return e;
  }
  // Each suffix wraps what was read so far, so a.b[0](x) becomes a call whose callee is item 0 of
  // attribute b of a.
  ExprPtr parse_postfix(int depth) {
    guard(depth, here());
    ExprPtr e = parse_primary(depth + 1);
    while (true) {
      const std::size_t at = here();
      if (take(".")) {
        ExprPtr a = make(Expr::Kind::attribute, at);
        a->name = parse_identifier();
        a->operands.push_back(std::move(e));
        e = std::move(a);
      } else if (take("[")) {
        ExprPtr i = make(Expr::Kind::item, at);
        i->operands.push_back(std::move(e));
        i->operands.push_back(parse_or(depth + 1));
        expect("]");
        e = std::move(i);
      } else if (take("(")) {
        ExprPtr c = make(Expr::Kind::call, at);
        c->operands.push_back(std::move(e));
        if (!take(")")) {
          do {
            skip_space();
            const std::size_t saved = pos_;
            std::optional<std::string> keyword;
            // Looks ahead for "name=". The word is read first and, if no single "=" follows, pos_
            // goes back so that the same text is parsed as an ordinary expression.
            if (pos_ < text_.size() && (std::isalpha(static_cast<unsigned char>(text_[pos_])) != 0 || text_[pos_] == '_')) {
              std::string word = parse_identifier();
              // A second "=" means a comparison: f(a == 1) passes one positional argument, f(a=1)
              // a named one.
              if (take("=") && !text_.substr(pos_).starts_with("=")) {
                keyword = std::move(word);
              } else {
                pos_ = saved;
              }
            }
            // Named arguments have to come last, because eval tells them from positional ones just
            // by counting back from the end of the operands.
            if (!keyword && !c->keywords.empty()) fail("positional argument after keyword argument", here());
            c->operands.push_back(parse_or(depth + 1));
            if (keyword) c->keywords.push_back(std::move(*keyword));
          } while (take(","));
          expect(")");
        }
        e = std::move(c);
      } else {
        return e;
      }
    }
  }
  ExprPtr parse_primary(int depth) {
    skip_space();
    const std::size_t at = here();
    if (pos_ >= text_.size()) fail("expression expected", at);
    const char c = text_[pos_];
    if (c == '(') {
      ++pos_;
      ExprPtr e = parse_or(depth + 1);
      expect(")");
      return e;
    }
    if (c == '[') {
      ++pos_;
      ExprPtr e = make(Expr::Kind::list, at);
      if (!take("]")) {
        do e->operands.push_back(parse_or(depth + 1));
        while (take(","));
        expect("]");
      }
      return e;
    }
    if (c == '"' || c == '\'') {
      std::string out;
      for (++pos_; pos_ < text_.size() && text_[pos_] != c; ++pos_) {
        // \n and \t become a newline and a tab. After a backslash any other character stands for
        // itself, so \' can appear within single quotes.
        if (text_[pos_] == '\\' && pos_ + 1 < text_.size()) {
          const char n = text_[++pos_];
          out += n == 'n' ? '\n' : n == 't' ? '\t' : n;
        } else {
          out += text_[pos_];
        }
      }
      if (pos_ >= text_.size()) fail("text without its closing quote", at);
      ++pos_;
      ExprPtr e = make(Expr::Kind::literal, at);
      e->literal = Value(std::move(out));
      return e;
    }
    // A minus sign belongs to the number if a digit follows directly; there is no other use of "-"
    // in expressions. Only whole numbers are read: in "1.5" the 1 ends the literal and ".5" fails
    // as an attribute name.
    if (std::isdigit(static_cast<unsigned char>(c)) != 0 || (c == '-' && pos_ + 1 < text_.size() &&
                                                             std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])) != 0)) {
      std::int64_t number = 0;
      const auto [end, error] = std::from_chars(text_.data() + pos_, text_.data() + text_.size(), number);
      if (error != std::errc()) fail("number out of range", at);
      pos_ = static_cast<std::size_t>(end - text_.data());
      ExprPtr e = make(Expr::Kind::literal, at);
      e->literal = Value(number);
      return e;
    }
    const std::string word = parse_identifier();
    // Starts as a literal and turns into a name if the word is none of the constants below.
    ExprPtr e = make(Expr::Kind::literal, at);
    if (word == "true" || word == "True") {
      e->literal = Value(true);
    } else if (word == "false" || word == "False") {
      e->literal = Value(false);
    } else if (word == "none" || word == "None") {
      e->literal = Value();
    } else {
      e->kind = Expr::Kind::name;
      e->name = word;
    }
    return e;
  }

  std::string_view text_;
  std::size_t base_;
  std::size_t pos_ = 0;
};

// ---- template structure ----

struct Node;
using Block = std::vector<Node>;
// The text is a view into the template source. Block is a vector of a type that is still
// incomplete here, which std::vector allows. The expressions are held by unique_ptr, so nodes can
// be moved but not copied.
struct Node {
  enum class Kind { text, output, if_, for_ };
  Kind kind;
  std::string_view text{};
  ExprPtr expr{};                                       // output, for
  std::vector<std::pair<ExprPtr, Block>> branches{};    // if
  Block otherwise{};                                    // if, for
  std::string variable{};                               // for
  Block body{};                                         // for
};

// The offset is that of the tag's opening mark and serves error messages; text tokens carry 0.
struct Token {
  enum class Kind { text, output, tag };
  Kind kind;
  std::string_view inner;  // text, or the tag's content
  std::size_t offset;
};

// Splits the source at {{ }}, {% %} and {# #}. A hyphen next to a mark removes the whitespace on
// that side: "a {{- x -}} b" gives the text "a", the output x and the text "b". Empty pieces of
// text give no token.
std::vector<Token> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  std::size_t pos = 0;
  // Carries the hyphen of a closing mark over to the text after it, which is added in a later
  // round.
  bool trim_next = false;
  const auto add_text = [&](std::string_view piece, bool trim_end) {
    // If the piece is all whitespace, find_first_not_of gives npos and min turns that into the
    // piece's length, so the result is empty instead of an exception.
    if (trim_next) piece = piece.substr(std::min(piece.size(), piece.find_first_not_of(" \t\r\n")));
    if (trim_end) {
      const auto last = piece.find_last_not_of(" \t\r\n");
      piece = last == std::string_view::npos ? std::string_view() : piece.substr(0, last + 1);
    }
    if (!piece.empty()) tokens.push_back({Token::Kind::text, piece, 0});
  };
  while (true) {
    std::size_t open = text.find('{', pos);
    // A brace followed by something other than "{", "%" or "#" is plain text, so "{a}" passes
    // through unchanged.
    while (open != std::string_view::npos && open + 1 < text.size() && text[open + 1] != '{' &&
           text[open + 1] != '%' && text[open + 1] != '#') {
      open = text.find('{', open + 1);
    }
    if (open == std::string_view::npos || open + 1 >= text.size()) {
      add_text(text.substr(pos), false);
      return tokens;
    }
    const char kind = text[open + 1];
    std::size_t start = open + 2;
    const bool trim_before = start < text.size() && text[start] == '-';
    if (trim_before) ++start;
    add_text(text.substr(pos, open - pos), trim_before);
    const std::string_view closing = kind == '{' ? "}}" : kind == '%' ? "%}" : "#}";
    const auto close = text.find(closing, start);
    if (close == std::string_view::npos) fail("tag without its end", open);
    std::size_t end = close;
    // The test against start keeps one hyphen from counting twice: in "{{-}}" it trims the text
    // before, not the text after.
    trim_next = end > start && text[end - 1] == '-';
    if (trim_next) --end;
    pos = close + 2;
    // A comment leaves no token, but trim_next is already set, so its hyphens trim like those of
    // other tags.
    if (kind == '#') continue;
    tokens.push_back({kind == '{' ? Token::Kind::output : Token::Kind::tag, trim(text.substr(start, end - start)), open});
  }
}

// Turns the flat tokens into nested blocks. parse_block collects nodes and calls parse_if and
// parse_for, which call it again for their bodies one level deeper. pos_ is shared by all of them
// and names the token to be handled next.
class TemplateParser {
 public:
  explicit TemplateParser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Block parse() {
    Block block = parse_block({}, 0);
    return block;
  }

 private:
  static std::string_view keyword_of(std::string_view inner) { return inner.substr(0, inner.find_first_of(" \t\r\n")); }

  // Parses up to one of `ends` (left as the current token) or the end of the tokens.
  Block parse_block(std::initializer_list<std::string_view> ends, int depth) {
    if (depth > kMaxNesting) fail("blocks nested too deeply", pos_ < tokens_.size() ? tokens_[pos_].offset : 0);
    Block block;
    while (pos_ < tokens_.size()) {
      const Token& token = tokens_[pos_];
      if (token.kind == Token::Kind::text) {
        block.push_back(Node{Node::Kind::text, token.inner});
        ++pos_;
        continue;
      }
      if (token.kind == Token::Kind::output) {
        // Filled in step by step and then moved, as the expression it owns cannot be copied.
        Node node{Node::Kind::output};
        node.expr = ExprParser(token.inner, token.offset).parse_all();
        block.push_back(std::move(node));
        ++pos_;
        continue;
      }
      const std::string_view keyword = keyword_of(token.inner);
      for (const std::string_view end : ends) {
        // The closing tag is not consumed. The caller reads it to tell elif, else and endif apart,
        // and moves past it.
        if (keyword == end) return block;
      }
      if (keyword == "if") {
        block.push_back(parse_if(depth));
      } else if (keyword == "for") {
        block.push_back(parse_for(depth));
      } else if (keyword == "elif" || keyword == "else" || keyword == "endif" || keyword == "endfor") {
        // Reached when the enclosing block does not expect this tag, for example an endfor inside
        // an if, or an elif after the else.
        fail(fmt::format("{} without its opening tag", keyword), token.offset);
      } else {
        fail(fmt::format("unknown tag '{}'", token.inner), token.offset);
      }
    }
    return block;
  }

  Node parse_if(int depth) {
    Node node{Node::Kind::if_};
    const std::size_t opened = tokens_[pos_].offset;
    std::string_view inner = tokens_[pos_].inner;
    // Cuts off the two letters of "if"; the elif below cuts four in the same way.
    ExprPtr test = ExprParser(inner.substr(2), tokens_[pos_].offset).parse_all();
    ++pos_;
    while (true) {
      Block body = parse_block({"elif", "else", "endif"}, depth + 1);
      // Moves test away; the elif case gives it a new expression before the loop comes round
      // again.
      node.branches.emplace_back(std::move(test), std::move(body));
      // parse_block also returns when the tokens run out, so this check has to come before the
      // current token is read. The message names the opening tag.
      if (pos_ >= tokens_.size()) fail("if without endif", opened);
      inner = tokens_[pos_].inner;
      const std::string_view keyword = keyword_of(inner);
      if (keyword == "elif") {
        test = ExprParser(inner.substr(4), tokens_[pos_].offset).parse_all();
        ++pos_;
        continue;
      }
      if (keyword == "else") {
        if (inner != "else") fail("else takes nothing", tokens_[pos_].offset);
        ++pos_;
        node.otherwise = parse_block({"endif"}, depth + 1);
        if (pos_ >= tokens_.size()) fail("if without endif", opened);
      }
      // parse_block compared just the first word, so "endif x" gets this far and is refused here.
      if (tokens_[pos_].inner != "endif") fail("endif takes nothing", tokens_[pos_].offset);
      ++pos_;
      return node;
    }
  }

  Node parse_for(int depth) {
    Node node{Node::Kind::for_};
    // The reference stays valid across the nested parse_block calls because tokens_ is not changed
    // after construction.
    const Token& token = tokens_[pos_];
    ExprParser parser(token.inner.substr(3), token.offset);
    node.variable = parser.parse_identifier();
    // The loop variable is read on its own first; "in" would otherwise be taken as a comparison by
    // parse_all.
    if (!parser.take_word("in")) fail("for without 'in'", token.offset);
    node.expr = parser.parse_all();
    ++pos_;
    node.body = parse_block({"else", "endfor"}, depth + 1);
    if (pos_ >= tokens_.size()) fail("for without endfor", token.offset);
    if (keyword_of(tokens_[pos_].inner) == "else") {
      if (tokens_[pos_].inner != "else") fail("else takes nothing", tokens_[pos_].offset);
      ++pos_;
      node.otherwise = parse_block({"endfor"}, depth + 1);
      if (pos_ >= tokens_.size()) fail("for without endfor", token.offset);
    }
    if (tokens_[pos_].inner != "endfor") fail("endfor takes nothing", tokens_[pos_].offset);
    ++pos_;
    return node;
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

// ---- evaluation ----

// Shared by a rendering and the renderings its calls start on the same thread.
struct Budget {
  // Counts rounds of all loops together: an outer loop of 10 items around an inner one of 10 uses
  // 10 + 100 = 110.
  std::size_t iterations = 0;
  int depth = 0;
};
// Null while no rendering runs on this thread. During one it points at the budget in the frame of
// the outermost render_block.
thread_local Budget* active_budget = nullptr;

[[noreturn]] void undefined_error(const TemplateValue& value) {
  throw UndefinedError(fmt::format("'{}' is undefined", value.undefined_name()));
}

// A missing key, or a value that is not a map, gives an undefined value carrying the name. The
// error comes later, if something is looked up on that result or it is called.
TemplateValue value_attribute(const Value& value, std::string_view name) {
  if (value.is_map()) {
    if (const Value* found = value.as_map().find(name)) return TemplateValue(*found);
  }
  return TemplateValue::undefined(std::string(name));
}

// Negative indexes count from the end: in a list of 3, -1 becomes 2, while -4 becomes -1 and gives
// undefined. Other keys are looked up by their text, so the number 1 finds the map key "1".
TemplateValue value_item(const Value& value, const TemplateValue& key) {
  const Value* k = key.value();
  if (value.is_list() && k != nullptr && k->is_int()) {
    const auto& list = value.as_list();
    std::int64_t index = k->as_int();
    if (index < 0) index += static_cast<std::int64_t>(list.size());
    if (index >= 0 && static_cast<std::size_t>(index) < list.size()) return TemplateValue(list[static_cast<std::size_t>(index)]);
    return TemplateValue::undefined(fmt::format("[{}]", k->as_int()));
  }
  return value_attribute(value, key.text());
}

// Undefined equals just undefined. Two plain values compare by value, so their kinds matter; once
// an object is involved, being the same object or having the same text is enough.
bool equal(const TemplateValue& a, const TemplateValue& b) {
  if (a.is_undefined() || b.is_undefined()) return a.is_undefined() && b.is_undefined();
  if (a.value() != nullptr && b.value() != nullptr) return *a.value() == *b.value();
  if (a.object() != nullptr && b.object() != nullptr && a.object() == b.object()) return true;
  return a.text() == b.text();
}

class Renderer {
 public:
  Renderer(const TemplateVariables& variables, const TemplateWriter& write, Budget& budget)
      : write_(write), budget_(budget) {
    // The caller's variables form the outermost scope. Only their address is kept, so they have to
    // outlive the renderer.
    scopes_.push_back(&variables);
  }

  void render(const Block& block, std::string& out) {
    for (const Node& node : block) {
      switch (node.kind) {
        case Node::Kind::text:
          out.append(node.text);
          break;
        case Node::Kind::output: {
          const TemplateValue value = eval(*node.expr);
          // A TemplateSource is marked for the writer, which may treat it differently: the html
          // writer below adds its text unescaped. For a plain value object() is null and the cast
          // gives null as well.
          const bool source = dynamic_cast<const TemplateSource*>(value.object()) != nullptr;
          write_(out, value.text(), source ? PrintedText::source : PrintedText::value);
          break;
        }
        case Node::Kind::if_: {
          // Stands if no test holds. Without an else tag this block is empty and nothing is
          // printed.
          const Block* chosen = &node.otherwise;
          for (const auto& [test, body] : node.branches) {
            if (eval(*test).truth()) {
              chosen = &body;
              break;
            }
          }
          render(*chosen, out);
          break;
        }
        case Node::Kind::for_:
          render_loop(node, out);
          break;
      }
      // Checked after each node, also inside nested blocks, as they append to the same string. The
      // output can therefore pass the limit by one node's text before this throws.
      if (out.size() > kMaxTemplateOutput) {
        throw exceptions::ValueError(fmt::format("Template output exceeds {} bytes", kMaxTemplateOutput));
      }
    }
  }

 private:
  void render_loop(const Node& node, std::string& out) {
    // Evaluated once, before the loop variable exists, so the expression can use an outer variable
    // of the same name.
    const std::vector<TemplateValue> items = entries(eval(*node.expr), node.expr->offset);
    if (items.empty()) {
      render(node.otherwise, out);
      return;
    }
    // One scope serves the whole loop and its single value is replaced each round. The loop
    // variable hides an outer one of that name until the pop below.
    TemplateVariables scope{{node.variable, TemplateValue()}};
    scopes_.push_back(&scope);
    for (const TemplateValue& item : items) {
      if (++budget_.iterations > kMaxTemplateIterations) {
        throw exceptions::ValueError(fmt::format("Template loops exceed {} iterations", kMaxTemplateIterations));
      }
      scope.front().second = item;
      render(node.body, out);
    }
    scopes_.pop_back();
  }

  // Lists give their items and maps their keys. Undefined and null count as empty, so a loop over
  // them runs its else block, while a string or a number is an error.
  static std::vector<TemplateValue> entries(const TemplateValue& value, std::size_t offset) {
    if (value.is_undefined()) return {};
    if (const TemplateObject* object = value.object()) return object->entries();
    const Value& v = *value.value();
    std::vector<TemplateValue> out;
    if (v.is_list()) {
      for (const Value& item : v.as_list()) out.emplace_back(item);
    } else if (v.is_map()) {
      for (const auto& [key, _] : v.as_map()) out.emplace_back(Value(key));
    } else if (!v.is_null()) {
      fail(fmt::format("{} is not iterable", types::repr(v)), offset);
    }
    return out;
  }

  // Searches from the innermost scope outwards. If the caller passed a name twice, the first one
  // wins.
  const TemplateValue* find(std::string_view name) const {
    for (auto scope = scopes_.rbegin(); scope != scopes_.rend(); ++scope) {
      for (const auto& [key, value] : **scope) {
        if (key == name) return &value;
      }
    }
    return nullptr;
  }

  TemplateValue eval(const Expr& e) {
    switch (e.kind) {
      case Expr::Kind::literal:
        return TemplateValue(e.literal);
      case Expr::Kind::name: {
        const TemplateValue* found = find(e.name);
        return found != nullptr ? *found : TemplateValue::undefined(e.name);
      }
      case Expr::Kind::attribute: {
        const TemplateValue base = eval(*e.operands[0]);
        // A lookup on something undefined fails, though a missing name by itself does not: if user
        // has no address, user.address prints nothing, but user.address.city throws and names
        // address.
        if (base.is_undefined()) undefined_error(base);
        if (const TemplateObject* object = base.object()) return object->attribute(e.name);
        return value_attribute(*base.value(), e.name);
      }
      case Expr::Kind::item: {
        const TemplateValue base = eval(*e.operands[0]);
        if (base.is_undefined()) undefined_error(base);
        const TemplateValue key = eval(*e.operands[1]);
        if (const TemplateObject* object = base.object()) return object->item(key);
        return value_item(*base.value(), key);
      }
      case Expr::Kind::call: {
        const TemplateValue callee = eval(*e.operands[0]);
        if (callee.is_undefined()) undefined_error(callee);
        TemplateArguments arguments;
        // For f(1, 2, x=3) there are 4 operands and 1 keyword, so 2 are positional; the operand at
        // index 3 then takes keywords[0].
        const std::size_t positional = e.operands.size() - 1 - e.keywords.size();
        for (std::size_t i = 1; i < e.operands.size(); ++i) {
          TemplateValue argument = eval(*e.operands[i]);
          if (i - 1 < positional) {
            arguments.positional.push_back(std::move(argument));
          } else {
            arguments.named.emplace_back(e.keywords[i - 1 - positional], std::move(argument));
          }
        }
        if (const TemplateObject* object = callee.object()) return object->call(arguments);
        throw exceptions::TypeError(fmt::format("{} is not callable", callee.text()));
      }
      case Expr::Kind::list: {
        types::List list;
        for (const auto& operand : e.operands) {
          const TemplateValue item = eval(*operand);
          // Objects and undefined values have no plain value that a types::List could hold.
          if (item.value() == nullptr) fail("a list literal holds plain values only", operand->offset);
          list.push_back(*item.value());
        }
        return TemplateValue(Value(std::move(list)));
      }
      case Expr::Kind::not_:
        return TemplateValue(Value(!eval(*e.operands[0]).truth()));
      case Expr::Kind::and_: {
        TemplateValue left = eval(*e.operands[0]);
        // The result is one of the operands, not a boolean, and the right side is evaluated only
        // if the left one is true.
        return left.truth() ? eval(*e.operands[1]) : left;
      }
      case Expr::Kind::or_: {
        TemplateValue left = eval(*e.operands[0]);
        // This makes defaults work: name or "none" gives "none" if name is undefined or empty.
        return left.truth() ? left : eval(*e.operands[1]);
      }
      case Expr::Kind::compare:
        return TemplateValue(Value(compare(e)));
    }
    return {};
  }

  bool compare(const Expr& e) {
    const TemplateValue a = eval(*e.operands[0]);
    const TemplateValue b = eval(*e.operands[1]);
    if (e.name == "==") return equal(a, b);
    if (e.name == "!=") return !equal(a, b);
    if (e.name == "in" || e.name == "not in") {
      bool found = false;
      if (const Value* container = b.value(); container != nullptr && container->is_string()) {
        // With a string on the right, "in" looks for the text of the left side within it: "b" in
        // "abc" holds. For a map it looks for a key.
        found = container->as_string().find(a.text()) != std::string::npos;
      } else if (container != nullptr && container->is_map()) {
        found = container->as_map().find(a.text()) != nullptr;
      } else {
        // Lists and objects are searched item by item with the same rules as ==.
        for (const TemplateValue& item : entries(b, e.offset)) {
          if ((found = equal(a, item))) break;
        }
      }
      return e.name == "in" ? found : !found;
    }
    const Value* x = a.value();
    const Value* y = b.value();
    // Ordering needs two numbers or two strings. Undefined values and objects have no plain value
    // and end here too, unlike with == and !=.
    if (x == nullptr || y == nullptr || !((x->is_number() && y->is_number()) || (x->is_string() && y->is_string()))) {
      throw exceptions::TypeError(fmt::format("'{}' not supported between {} and {}", e.name, a.text(), b.text()));
    }
    int order = 0;
    if (x->is_string()) {
      order = x->as_string().compare(y->as_string());
    } else {
      // Whole numbers and doubles can be mixed, so 1 < 1.5 holds.
      const double dx = x->is_int() ? static_cast<double>(x->as_int()) : x->as_double();
      const double dy = y->is_int() ? static_cast<double>(y->as_int()) : y->as_double();
      order = dx < dy ? -1 : dx > dy ? 1 : 0;
    }
    if (e.name == "<") return order < 0;
    if (e.name == "<=") return order <= 0;
    if (e.name == ">") return order > 0;
    return order >= 0;
  }

  const TemplateWriter& write_;
  Budget& budget_;
  std::vector<const TemplateVariables*> scopes_;
};

}  // namespace

const std::string& TemplateValue::undefined_name() const {
  // Static, so that a reference can be returned even if the value is not undefined.
  static const std::string none;
  const auto* u = std::get_if<Undefined>(&data_);
  return u != nullptr ? u->name : none;
}

// An undefined value has empty text, which is why printing one leaves no trace in the output.
std::string TemplateValue::text() const {
  if (const Value* v = value()) return text_of(*v);
  if (const TemplateObject* o = object()) return o->text();
  return {};
}

bool TemplateValue::truth() const {
  if (const Value* v = value()) return v->truthy();
  if (const TemplateObject* o = object()) return o->truth();
  return false;
}

// Finds an argument given by position or by name, and returns null if it was given neither way.
// Giving it both ways throws, and so does naming it twice, because found is already set on the
// second match.
const TemplateValue* TemplateArguments::get(std::size_t position, std::string_view name) const {
  const TemplateValue* found = position < positional.size() ? &positional[position] : nullptr;
  for (const auto& [key, value] : named) {
    if (key != name) continue;
    if (found != nullptr) throw exceptions::TypeError(fmt::format("got multiple values for argument '{}'", name));
    found = &value;
  }
  return found;
}

// Refuses surplus positional arguments and unknown names, which get would not notice. The count
// limits positional arguments alone; named ones are checked against names.
void TemplateArguments::check(std::string_view function, std::size_t count,
                              std::initializer_list<std::string_view> names) const {
  if (positional.size() > count) {
    throw exceptions::TypeError(
        fmt::format("{}() takes at most {} arguments ({} given)", function, count, positional.size()));
  }
  for (const auto& [key, _] : named) {
    if (std::find(names.begin(), names.end(), key) == names.end()) {
      throw exceptions::TypeError(fmt::format("{}() got an unexpected keyword argument '{}'", function, key));
    }
  }
}

// Undefined rather than an error, the same answer that a map gives for a missing key.
TemplateValue TemplateObject::attribute(std::string_view name) const {
  return TemplateValue::undefined(std::string(name));
}

// Uses the key's text as the attribute name, so a["x"] and a.x have the same result here.
TemplateValue TemplateObject::item(const TemplateValue& key) const { return attribute(key.text()); }

TemplateValue TemplateObject::call(const TemplateArguments& /*arguments*/) const {
  throw exceptions::TypeError(fmt::format("'{}' is not callable", text()));
}

// Throws instead of giving an empty list, so looping over such an object is an error and does not
// run the else block.
std::vector<TemplateValue> TemplateObject::entries() const {
  throw exceptions::TypeError(fmt::format("'{}' is not iterable", text()));
}

std::string render_template(std::string_view text, const TemplateVariables& variables, TemplateEscape escape) {
  // Both writers are static and built once, so later calls reuse them. Only text marked as source
  // skips the escaping.
  static const TemplateWriter html = [](std::string& out, std::string_view text, PrintedText kind) {
    out += kind == PrintedText::source ? std::string(text) : html_escape(text);
  };
  static const TemplateWriter plain = [](std::string& out, std::string_view text, PrintedText) { out += text; };
  return render_template(text, variables, escape == TemplateEscape::html ? html : plain);
}

namespace {

// Drops a single final newline: "a\n\n" keeps one. The tree points into the caller's text, so that
// has to live as long as the block does.
Block parse_template(std::string_view text) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  return TemplateParser(tokenize(text)).parse();
}

std::string render_block(const Block& block, const TemplateVariables& variables, const TemplateWriter& write) {
  Budget own;
  // Joins the budget of a rendering already running on this thread, so nested templates cannot
  // start their counts afresh. The outermost one uses its own.
  Budget& budget = active_budget != nullptr ? *active_budget : own;
  // Tested before anything is changed, so a refusal leaves the budget as it was. Sixteen
  // renderings may be active at once; the seventeenth throws.
  if (budget.depth >= kMaxRenderDepth) {
    throw exceptions::ValueError(fmt::format("Templates nested more than {} deep", kMaxRenderDepth));
  }
  Budget* const outer = active_budget;
  active_budget = &budget;
  ++budget.depth;
  // Undoes both changes on the way out, also when rendering throws. Otherwise active_budget could
  // keep pointing at own after this frame is gone.
  struct Restore {
    Budget* outer;
    Budget& budget;
    ~Restore() {
      --budget.depth;
      active_budget = outer;
    }
  } restore{outer, budget};
  std::string out;
  Renderer(variables, write, budget).render(block, out);
  return out;
}

}  // namespace

std::string render_template(std::string_view text, const TemplateVariables& variables, const TemplateWriter& write) {
  return render_block(parse_template(text), variables, write);
}

// Holds the source next to the block whose text nodes and tokens' views point into it.
struct ParsedTemplate::Parsed {
  std::string text;
  Block block;
};

ParsedTemplate::ParsedTemplate(std::string text) {
  auto parsed = std::make_unique<Parsed>();
  parsed->text = std::move(text);
  // Parses the stored string, not the parameter, since the views have to refer to the copy that
  // stays. The struct lives on the heap, so handing over the pointer below does not move the
  // string.
  parsed->block = parse_template(parsed->text);
  parsed_ = std::move(parsed);
}

ParsedTemplate::~ParsedTemplate() = default;

const std::string& ParsedTemplate::text() const { return parsed_->text; }

// Uses the finished tree, so repeated renderings skip tokenizing and parsing. The block is not
// modified.
std::string render_template(const ParsedTemplate& parsed, const TemplateVariables& variables,
                            const TemplateWriter& write) {
  return render_block(parsed.parsed_->block, variables, write);
}

// The map's values are plain values, none of them a TemplateSource, so all that the output tags
// print from them is html-escaped.
std::string render_template(std::string_view text, const types::Map& values) {
  TemplateVariables variables;
  variables.reserve(values.size());
  for (const auto& [key, value] : values) variables.emplace_back(key, TemplateValue(value));
  return render_template(text, variables, TemplateEscape::html);
}

}  // namespace kelm::utils
