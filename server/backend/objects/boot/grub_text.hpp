#pragma once
// Values written into GRUB script text as data. The boot templates are GRUB script written by
// administrators; the values they print (config states a client may set itself, product property
// states, host fields) must never end a statement, a quoted string or a block of that script, nor
// start an expansion in it.

#include <cstddef>
#include <string>
#include <string_view>

namespace vozarerid::backend::boot {

// Where text appended to a piece of GRUB script lands.
enum class GrubPosition { word, single_quoted, double_quoted, comment };

// Reads GRUB script in pieces, as GRUB's lexer reads it: quotes, backslash escapes, and comments
// that begin with "#" at the start of a word and end at the line's end.
class GrubScriptReader {
 public:
  void read(std::string_view more);
  // Where text appended to what was read lands.
  GrubPosition position() const { return position_; }
  // The last character read is a backslash that escapes whatever comes next.
  bool escapes_next() const { return escape_pending_; }

 private:
  GrubPosition position_ = GrubPosition::word;
  bool word_start_ = true;
  bool escape_pending_ = false;
};

// The position at the end of `script`.
GrubPosition grub_position_after(std::string_view script);

// Writes values into one growing script, reading each part of it once.
class GrubValueWriter {
 public:
  // Appends `value` to `script` so that it stays one piece of data there: in a word every
  // character that would end the statement or the word's quoting, open or close a block, start an
  // expansion or a comment is escaped with a backslash (blanks still part words, as they would in
  // the template's own text); inside double quotes "\", '"' and "$" are escaped; inside single
  // quotes a "'" closes the quote, follows escaped and reopens it. A line break or another control
  // character (but the tab) cannot be written safely anywhere: a value error naming the value.
  // Between calls `script` may only grow at its end.
  void write(std::string& script, std::string_view value);
  // Appends GRUB script made elsewhere (a rendered snippet, a kernel command line of GRUB words)
  // as it is where a statement may stand; inside a quoted string, or right after a backslash, it
  // can only be data there and is written as `write` writes a value.
  void write_source(std::string& script, std::string_view source);

 private:
  // Reads what `script` gained since the last call.
  void catch_up(const std::string& script);

  GrubScriptReader reader_;
  std::size_t read_ = 0;
};

// GrubValueWriter::write for a single value.
void append_grub_value(std::string& script, std::string_view value);

// A kernel parameter name written unquoted: at least one character, ASCII letters, digits and the
// plain characters "-_.:/=+@%~^!" only. Names come from config ids, which a client may choose
// for states of its own, so a name that is not one is left out rather than quoted.
bool grub_kernel_parameter_name(std::string_view name);

// One element of a kernel parameter as a GRUB word: unchanged when it is made of letters, digits
// and the plain characters "-_.:/=+@%~^!" only, otherwise in double quotes with "\", '"' and "$"
// escaped (a space, a comma or a "$" thus always brings the quotes). Control characters but the
// tab: a value error.
std::string grub_kernel_word(std::string_view element);

}  // namespace vozarerid::backend::boot
