#pragma once
// The statement syntax of the DHCP server's configuration file (dhcpd.conf), apart from any tree
// built from it: a scanner that hands statements, blocks and comments to a builder in file order,
// and the quoting rules by which values are written back.
//
// The scanner knows only this much of the server's grammar: statements end with ";", a block is a
// header followed by "{" and ends with "}", and "#" starts a comment running to the line end. A
// mark counts outside quoted stretches: a double or a single quote opens a stretch that only the
// same kind of quote closes, so an apostrophe inside a double-quoted value is an ordinary
// character. A quote that no later quote closes is taken as an ordinary character too, so one
// stray apostrophe never swallows the rest of the file.

#include <string>
#include <string_view>
#include <vector>

namespace kelm::utils {

// A value as the file wrote it: its text without the surrounding quotes, and whether it had them.
struct DhcpdConfValue {
  std::string text;
  bool quoted = false;

  bool operator==(const DhcpdConfValue&) const = default;
};

// Receives what the scanner finds. Line numbers are 1-based: the line on which the scanner
// completed the item (a statement over several lines belongs to its last line).
class DhcpdConfBuilder {
 public:
  virtual ~DhcpdConfBuilder() = default;
  virtual void empty_line(int line) = 0;
  // The text after "#", trailing blanks removed.
  virtual void comment(int line, std::string text) = 0;
  // "<key> <value>;" where the key is not "option"; the words after the key joined by single
  // spaces, a value in double quotes losing them.
  virtual void parameter(int line, std::string key, DhcpdConfValue value) = 0;
  // "option <key> <value>, <value>...;"; `raw` is the text after the key, its words joined by
  // single spaces, quotes kept.
  virtual void option(int line, std::string key, std::vector<DhcpdConfValue> values, std::string raw) = 0;
  // The header words of a block ("subnet 10.0.0.0 netmask 255.0.0.0 {").
  virtual void open_block(int line, std::vector<std::string> words) = 0;
  virtual void close_block(int line) = 0;
  // Text no mark ends: before a "}" without ";", or after the last mark of the file. Called only
  // with DhcpdConfScanOptions::keep_unclosed_text; the text is kept so that it can be written
  // back unchanged.
  virtual void unclosed_text(int line, std::string text) = 0;
  // A quote that nothing closed was taken as an ordinary character: quotes added to the file's
  // text could now pair with it.
  virtual void unpaired_quote(int /*line*/) {}
};

struct DhcpdConfScanOptions {
  // Hand text that no mark ends to the builder; otherwise such text fails the scan.
  bool keep_unclosed_text = true;
};

// Scans `text` (UTF-8; line ends LF, CR LF or CR) and returns its number of lines. Text that has
// no meaning as a statement throws kelm::exceptions::BackendBadValueError "Bad dhcpd.conf line
// <n>: <what>": a "}" at global level, ";" or "{" without a word before it, "option" without a
// key, a host block without a name, a block that the file leaves open.
int scan_dhcpd_conf(std::string_view text, DhcpdConfBuilder& builder, const DhcpdConfScanOptions& options = {});
// The same over lines that each carry their line end (a line may also be empty).
int scan_dhcpd_conf_lines(std::vector<std::string_view> lines, DhcpdConfBuilder& builder,
                          const DhcpdConfScanOptions& options = {});

// The words of `text` split at white space.
std::vector<std::string> split_dhcpd_words(std::string_view text);

// Whether a value that the program sets must go into double quotes by its text alone: it holds a
// single quote, a slash, a backslash or a mark of the syntax, or it is two runs of letters,
// digits or underscores joined by one dot (the server would read "pxelinux.0" as a host name).
bool dhcpd_value_needs_quotes(std::string_view text);
// Whether every value of a parameter with this key is written in double quotes: "filename",
// "file_path", "ddns-domainname" and keys ending with "-name".
bool dhcpd_parameter_always_quoted(std::string_view key);
// Whether every value of an option with this key is written in double quotes (the endings of
// options whose values are texts: "-name", "-domain", "root-path", ...).
bool dhcpd_option_always_quoted(std::string_view key);

// `text` in double quotes when `quoted`, else as it is.
std::string dhcpd_value_text(const DhcpdConfValue& value);

// Fails with BackendBadValueError "Parameter '<key>' with value '<value>' does not form a single
// statement" unless "<key> <value>;", written with or without quotes as given, reads back as the
// one parameter it was. A double quote or an odd run of trailing backslashes in the value would
// end the server's quoted string elsewhere than ours, so such values are refused too.
void check_single_statement(std::string_view key, const DhcpdConfValue& value);

}  // namespace kelm::utils
