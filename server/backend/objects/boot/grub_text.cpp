/*
 * Writes values into GRUB script so that they stay data, by following the script's quoting up to
 * the place where each value lands. A reader steps through the text as a small state machine of
 * words, quotes, comments and escapes; the writer feeds it what the script gained, then escapes
 * the value for the position reached. What the writer appends is itself read on the next call, so
 * the position comes from the text alone. Kernel parameters take a separate path that quotes one
 * element without looking at the script around it.
 */
#include "server/backend/objects/boot/grub_text.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "common/exceptions/errors.hpp"
#include "common/types/value.hpp"

namespace vozarerid::backend::boot {
namespace {

// After these (or at the start) a "#" begins a comment.
bool starts_word_after(char c) { return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '{' || c == '}'; }

void refuse_control_characters(std::string_view value) {
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    // Without the cast, bytes of UTF-8 text would be negative where `char` is signed and count as
    // below 0x20.
    if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      throw kelm::exceptions::ValueError(
          fmt::format("Cannot write a line break or another control character into the GRUB configuration: {}",
                      kelm::types::repr(kelm::types::Value(std::string(value)))));
    }
  }
}

// Characters that mean something to GRUB's lexer in a word.
bool special_in_word(char c) {
  switch (c) {
    case '\\':
    case '"':
    case '\'':
    case '$':
    case ';':
    case '&':
    case '|':
    case '<':
    case '>':
    case '{':
    case '}':
    case '(':
    case ')':
    case '#':
    case '[':
    case ']':
      return true;
    default:
      return false;
  }
}

bool special_in_double_quotes(char c) { return c == '\\' || c == '"' || c == '$'; }

bool plain_ascii_in_kernel_word(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.:/=+@%~^!").find(c) != std::string_view::npos;
}

// Bytes from 0x80 up pass, so UTF-8 text alone brings no quotes; parameter names go through the
// ASCII check instead and are refused with such bytes.
bool plain_in_kernel_word(char c) { return static_cast<unsigned char>(c) >= 0x80 || plain_ascii_in_kernel_word(c); }

}  // namespace

// The state outlives the call, so a script may be cut anywhere between calls, even between a
// backslash and the character it escapes.
void GrubScriptReader::read(std::string_view more) {
  for (const char c : more) {
    if (escape_pending_) {
      // The escaped character, or a line continuation.
      escape_pending_ = false;
      continue;
    }
    switch (position_) {
      case GrubPosition::word:
        if (c == '\\') {
          escape_pending_ = true;
          word_start_ = false;
        } else if (c == '\'') {
          position_ = GrubPosition::single_quoted;
          word_start_ = false;
        } else if (c == '"') {
          position_ = GrubPosition::double_quoted;
          word_start_ = false;
        } else if (c == '#' && word_start_) {
          position_ = GrubPosition::comment;
        } else {
          word_start_ = starts_word_after(c);
        }
        break;
      case GrubPosition::single_quoted:
        // `word_start_` is still false from the opening quote, so a "#" right after the closing
        // one belongs to the word: `'a'#b` holds no comment.
        if (c == '\'') position_ = GrubPosition::word;
        break;
      case GrubPosition::double_quoted:
        if (c == '\\') {
          escape_pending_ = true;
        } else if (c == '"') {
          position_ = GrubPosition::word;
        }
        break;
      case GrubPosition::comment:
        if (c == '\n') {
          position_ = GrubPosition::word;
          word_start_ = true;
        }
        break;
    }
  }
}

GrubPosition grub_position_after(std::string_view script) {
  GrubScriptReader reader;
  reader.read(script);
  return reader.position();
}

void GrubValueWriter::catch_up(const std::string& script) {
  // A script shorter than what was read cannot be the one read before, so reading starts over from
  // its beginning.
  if (script.size() < read_) {
    reader_ = GrubScriptReader();
    read_ = 0;
  }
  reader_.read(std::string_view(script).substr(read_));
  read_ = script.size();
}

void GrubValueWriter::write_source(std::string& script, std::string_view source) {
  catch_up(script);
  const GrubPosition position = reader_.position();
  // The comment position counts too: source may hold the line break that ends the comment, which
  // `write` would refuse.
  if (!reader_.escapes_next() && (position == GrubPosition::word || position == GrubPosition::comment)) {
    script += source;
    return;
  }
  write(script, source);
}

void GrubValueWriter::write(std::string& script, std::string_view value) {
  refuse_control_characters(value);
  catch_up(script);
  // A backslash that ends the script already escapes the value's first character: one more would
  // be escaped by it instead and leave that character free.
  if (reader_.escapes_next() && !value.empty()) {
    script += value.front();
    value.remove_prefix(1);
  }
  switch (reader_.position()) {
    case GrubPosition::word:
    case GrubPosition::comment:  // escaping is harmless there, and no line break can end it
      for (const char c : value) {
        if (special_in_word(c)) script += '\\';
        script += c;
      }
      break;
    case GrubPosition::double_quoted:
      for (const char c : value) {
        if (special_in_double_quotes(c)) script += '\\';
        script += c;
      }
      break;
    case GrubPosition::single_quoted:
      for (const char c : value) {
        // `it's` becomes `it'\''s`: the quote closes, an escaped one follows and a new one opens,
        // so the position is single quoted again.
        if (c == '\'') {
          script += "'\\''";
        } else {
          script += c;
        }
      }
      break;
  }
}

void append_grub_value(std::string& script, std::string_view value) { GrubValueWriter().write(script, value); }

bool grub_kernel_parameter_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), plain_ascii_in_kernel_word);
}

std::string grub_kernel_word(std::string_view element) {
  refuse_control_characters(element);
  bool plain = true;
  for (const char c : element) plain = plain && plain_in_kernel_word(c);
  // An empty element is plain and comes back empty. `a b` becomes `"a b"`, and `$6$x` becomes
  // `"\$6\$x"`.
  if (plain) return std::string(element);
  std::string out = "\"";
  for (const char c : element) {
    if (special_in_double_quotes(c)) out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace vozarerid::backend::boot
