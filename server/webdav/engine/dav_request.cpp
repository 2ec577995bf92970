/*
 * Turns the raw text of a request into checked values and converts between the encodings that
 * paths and names use. The XML readers go through `parse_document` first, then pick elements by
 * resolved namespace rather than by prefix, and copy what they return into strings, so no result
 * points into the parsed document. The header readers work on views of their input, and bad input
 * leaves as an exception instead of a partial result. No state is shared between calls. Order
 * matters for paths: `check_raw_path` has to see the encoded form, because after `percent_decode`
 * an encoded slash looks like a real one.
 */
#include "server/webdav/engine/dav_request.hpp"

#include <charconv>
#include <map>
#include <sstream>

#include <fmt/format.h>
#include <pugixml.hpp>

namespace vozarerid::webdav {
namespace {

DavError bad_request(std::string text) { return DavError(400, std::move(text)); }

// The namespace bound to `prefix` at `node` (empty prefix: the default namespace).
std::string namespace_at(pugi::xml_node node, std::string_view prefix) {
  const std::string attribute = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
  // Walks from the node outwards, so the nearest declaration wins. In `<a xmlns="DAV:"><b
  // xmlns="urn:z"/></a>` the element `b` gets "urn:z". An inner `xmlns=""` also ends the walk and
  // yields the empty namespace, as it cancels the outer default.
  for (pugi::xml_node at = node; at; at = at.parent()) {
    if (at.type() != pugi::node_element) continue;
    if (const auto found = at.attribute(attribute.c_str())) return found.value();
  }
  // XML binds this prefix without a declaration, so it must not fall through to the unbound error.
  if (prefix == "xml") return "http://www.w3.org/XML/1998/namespace";
  if (!prefix.empty()) throw bad_request(fmt::format("Unbound namespace prefix '{}'", prefix));
  return {};
}

// Splits at the first colon and resolves the part before it: `a:set` under `xmlns:a="DAV:"`
// becomes {"DAV:", "set"}. Throws 400 when the prefix is not declared in scope.
QName qname_of(pugi::xml_node node) {
  const std::string_view full = node.name();
  const std::size_t colon = full.find(':');
  if (colon == std::string_view::npos) return {namespace_at(node, {}), std::string(full)};
  return {namespace_at(node, full.substr(0, colon)), std::string(full.substr(colon + 1))};
}

// Resolves the name of whatever element it is given, so an unbound prefix throws from here even
// when the caller is looking for something else. The type test comes first because text nodes have
// no name to resolve.
bool is_dav(pugi::xml_node node, std::string_view name) {
  if (node.type() != pugi::node_element) return false;
  const QName q = qname_of(node);
  return q.ns == kDavNamespace && q.name == name;
}

// The first match wins and later duplicates are ignored. Without a match the result is a null
// node, which tests false and has no children.
pugi::xml_node dav_child(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node child : parent.children()) {
    if (is_dav(child, name)) return child;
  }
  return {};
}

// Parsed without DOCTYPE processing: pugixml never loads external entities, and a document type
// declaration is refused outright.
pugi::xml_document parse_document(std::string_view body) {
  pugi::xml_document document;
  // `load_buffer` copies the body, so the document does not depend on the caller's buffer. The
  // default flags also drop text that is only whitespace between tags.
  const auto result = document.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!result) throw bad_request(fmt::format("Invalid XML body: {}", result.description()));
  for (pugi::xml_node child : document.children()) {
    if (child.type() == pugi::node_doctype) throw bad_request("Invalid XML body: document type declaration");
  }
  if (!document.document_element()) throw bad_request("Invalid XML body: no element");
  // A prefix cannot be bound to the empty namespace name.
  struct Walker : pugi::xml_tree_walker {
    // Visits each node of the tree and stops by throwing. Without this test `namespace_at` would
    // return an empty namespace for such a prefix, and `bar:foo` would pass for a plain `foo` in
    // no namespace. A default `xmlns=""` is legal and does not match "xmlns:".
    bool for_each(pugi::xml_node& node) override {
      for (pugi::xml_attribute attribute : node.attributes()) {
        if (std::string_view(attribute.name()).starts_with("xmlns:") && *attribute.value() == '\0') {
          throw bad_request(fmt::format("Invalid XML body: prefix of '{}' bound to no namespace", attribute.name()));
        }
      }
      return true;
    }
  } walker;
  document.traverse(walker);
  return document;
}

// The in-scope namespace declarations of `node`, nearest first, added to `copy` where missing.
void copy_namespaces(pugi::xml_node node, pugi::xml_node copy) {
  // Starts at the parent because the copy already carries the node's own declarations. Going
  // outwards and skipping names already present keeps the innermost binding of each prefix.
  for (pugi::xml_node at = node.parent(); at && at.type() == pugi::node_element; at = at.parent()) {
    for (pugi::xml_attribute attribute : at.attributes()) {
      const std::string_view name = attribute.name();
      if ((name == "xmlns" || name.starts_with("xmlns:")) && !copy.attribute(attribute.name())) {
        copy.append_attribute(attribute.name()) = attribute.value();
      }
    }
  }
}

// Works on a copy in its own document, so the declarations added here never show up in the request
// document. The raw format adds no indentation or line breaks that would alter the stored value.
std::string element_xml(pugi::xml_node node) {
  pugi::xml_document holder;
  pugi::xml_node copy = holder.append_copy(node);
  copy_namespaces(node, copy);
  std::ostringstream out;
  copy.print(out, "", pugi::format_raw);
  return out.str();
}

// Strips spaces and tabs only; line breaks stay. The result is a view into the same memory as
// `text`.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Takes plain decimal digits that fill the whole text. Empty text, a sign, "12a" and a value
// beyond 64 bits such as "18446744073709551616" all give none.
std::optional<std::uint64_t> to_number(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Callers test for a negative result, as 0 is a valid digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Reads each byte as one Latin-1 character and writes it as UTF-8, so the result can be twice as
// long. For 0xE4 the top two bits give 0xC0 | 3 = 0xC3 and the low six give 0x80 | 0x24 = 0xA4.
std::string to_latin1(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text.push_back(c);
    } else {
      text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
      text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
    }
  }
  return text;
}

// The inverse of `to_latin1`. It throws `std::invalid_argument`, not `DavError`, so a caller that
// wants an HTTP status has to map it.
std::string from_latin1(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      bytes.push_back(text[i]);
    } else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < text.size() &&
               (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
      // Only the lead bytes 0xC2 and 0xC3 encode U+0080 to U+00FF. From 0xC3 0xA4 this takes 3 <<
      // 6 = 0xC0 and 0x24, together 0xE4; the extra step of `i` then skips the second byte.
      bytes.push_back(static_cast<char>(((byte & 0x03) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F)));
      ++i;
    } else {
      throw std::invalid_argument("Text is not Latin-1");
    }
  }
  return bytes;
}

PropfindRequest parse_propfind(std::string_view body) {
  PropfindRequest request;
  if (trim(body).empty()) return request;
  const pugi::xml_document document = parse_document(body);
  const pugi::xml_node root = document.document_element();
  if (!is_dav(root, "propfind")) throw bad_request("PROPFIND body without DAV:propfind");
  // The order of these tests decides for a body that holds several of them: `propname` before
  // `prop` before `allprop`. An empty `prop` is accepted and leaves `names` empty.
  if (dav_child(root, "propname")) {
    request.kind = PropfindRequest::Kind::propname;
  } else if (const pugi::xml_node prop = dav_child(root, "prop")) {
    request.kind = PropfindRequest::Kind::prop;
    for (pugi::xml_node child : prop.children()) {
      if (child.type() == pugi::node_element) request.names.push_back(qname_of(child));
    }
  } else if (dav_child(root, "allprop")) {
    // `kind` already is `allprop` by default, so only the extra names are read here.
    if (const pugi::xml_node include = dav_child(root, "include")) {
      for (pugi::xml_node child : include.children()) {
        if (child.type() == pugi::node_element) request.names.push_back(qname_of(child));
      }
    }
  } else {
    throw bad_request("PROPFIND body without allprop, propname or prop");
  }
  return request;
}

std::vector<PropUpdate> parse_proppatch(std::string_view body) {
  const pugi::xml_document document = parse_document(body);
  const pugi::xml_node root = document.document_element();
  if (!is_dav(root, "propertyupdate")) throw bad_request("PROPPATCH body without DAV:propertyupdate");
  std::vector<PropUpdate> updates;
  for (pugi::xml_node action : root.children()) {
    const bool set = is_dav(action, "set");
    // Anything else below the root, including text, is skipped rather than refused.
    if (!set && !is_dav(action, "remove")) continue;
    const pugi::xml_node prop = dav_child(action, "prop");
    if (!prop) throw bad_request("PROPPATCH action without DAV:prop");
    for (pugi::xml_node child : prop.children()) {
      if (child.type() != pugi::node_element) continue;
      // `xml` stays empty for a removal; for a set it must be made while `document` still lives.
      PropUpdate update{!set, qname_of(child), {}};
      if (set) update.xml = element_xml(child);
      updates.push_back(std::move(update));
    }
  }
  // Reached with a body such as `<set><prop/></set>` inside the root, so a returned list has at
  // least one update.
  if (updates.empty()) throw bad_request("PROPPATCH body without properties");
  return updates;
}

LockRequest parse_lockinfo(std::string_view body) {
  const pugi::xml_document document = parse_document(body);
  const pugi::xml_node root = document.document_element();
  if (!is_dav(root, "lockinfo")) throw bad_request("LOCK body without DAV:lockinfo");
  LockRequest request;
  const pugi::xml_node scope = dav_child(root, "lockscope");
  if (!scope) throw bad_request("LOCK body without lockscope");
  // `exclusive` starts as true, so the other branch only has to confirm that the scope is known.
  // When both are present, shared wins.
  if (dav_child(scope, "shared")) {
    request.exclusive = false;
  } else if (!dav_child(scope, "exclusive")) {
    throw bad_request("LOCK body with an unknown lockscope");
  }
  const pugi::xml_node type = dav_child(root, "locktype");
  if (!type || !dav_child(type, "write")) throw bad_request("LOCK body without write locktype");
  if (const pugi::xml_node owner = dav_child(root, "owner")) {
    std::ostringstream out;
    // Rebuilds the mixed content piece by piece. The parser has already decoded the text, so it is
    // escaped again: "me &amp; you" arrives as "me & you" and leaves as "me &amp; you". CDATA
    // becomes ordinary escaped text, and attributes of the owner element itself are not kept.
    for (pugi::xml_node child : owner.children()) {
      if (child.type() == pugi::node_element) {
        out << element_xml(child);
      } else if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        out << xml_escape(child.value());
      }
    }
    request.owner = out.str();
  }
  return request;
}

std::vector<IfList> parse_if_header(std::string_view header) {
  std::vector<IfList> lists;
  std::string resource;
  std::size_t at = 0;
  const auto skip_blanks = [&] {
    while (at < header.size() && (header[at] == ' ' || header[at] == '\t')) ++at;
  };
  // Expects `at` on the opening character, returns the text up to `end` and leaves `at` just past
  // it. On "<a> x" it returns "a" and moves `at` from 0 to 3.
  const auto until = [&](char end) {
    const std::size_t close = header.find(end, at + 1);
    if (close == std::string_view::npos) throw bad_request("Invalid If header");
    std::string text(header.substr(at + 1, close - at - 1));
    at = close + 1;
    return text;
  };
  skip_blanks();
  if (at == header.size()) throw bad_request("Invalid If header");
  while (true) {
    skip_blanks();
    if (at == header.size()) break;
    if (header[at] == '<') {
      // The tag stays in `resource` for the untagged lists that follow, until another tag replaces
      // it. That is why the list below copies it instead of moving it.
      resource = until('>');
      skip_blanks();
    }
    if (at == header.size() || header[at] != '(') throw bad_request("Invalid If header");
    ++at;
    IfList list{resource, {}};
    while (true) {
      skip_blanks();
      if (at == header.size()) throw bad_request("Invalid If header");
      if (header[at] == ')') {
        ++at;
        break;
      }
      IfCondition condition;
      // The keyword is case-sensitive and needs no blank after it. The end test that follows keeps
      // `header[at]` below within bounds for "(Not".
      if (header.substr(at).starts_with("Not")) {
        condition.negate = true;
        at += 3;
        skip_blanks();
        if (at == header.size()) throw bad_request("Invalid If header");
      }
      if (header[at] == '<') {
        condition.value = until('>');
      } else if (header[at] == '[') {
        condition.etag = true;
        condition.value = until(']');
      } else {
        throw bad_request("Invalid If header");
      }
      list.conditions.push_back(std::move(condition));
    }
    // Refuses "()", so each returned list has at least one condition.
    if (list.conditions.empty()) throw bad_request("Invalid If header");
    lists.push_back(std::move(list));
  }
  return lists;
}

std::string destination_path(std::string_view header, std::string_view host) {
  header = trim(header);
  if (header.empty()) throw bad_request("Missing Destination header");
  std::string_view path = header;
  const std::size_t scheme = header.find("://");
  if (scheme != std::string_view::npos && header.find('/') > scheme) {
    std::string_view rest = header.substr(scheme + 3);
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    if (!host.empty() && authority != host) {
      // The same host named with or without the default port still is this server.
      const auto strip_port = [](std::string_view text) { return text.substr(0, text.rfind(':')); };
      if (strip_port(authority) != strip_port(host)) throw DavError(502, "Destination on another server");
    }
    path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
  }
  if (path.empty() || path.front() != '/') throw bad_request("Invalid Destination header");
  // The query is cut before decoding, since an encoded "%3F" decodes to a question mark that
  // belongs to the name.
  const std::size_t query = path.find_first_of("?#");
  path = path.substr(0, query);
  // Only checks; doubled and trailing slashes remain in the result, and `checked_path` is what
  // drops them.
  check_raw_path(path);
  return percent_decode(path);
}

std::optional<ByteRange> parse_range(std::string_view header, std::uint64_t size) {
  header = trim(header);
  if (!header.starts_with("bytes=")) return std::nullopt;
  const std::string_view spec = trim(header.substr(6));
  if (spec.find(',') != std::string_view::npos) return std::nullopt;
  const std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) throw bad_request("Invalid Range header");
  const std::string_view first_text = trim(spec.substr(0, dash));
  const std::string_view last_text = trim(spec.substr(dash + 1));
  ByteRange range;
  if (first_text.empty()) {
    const auto suffix = to_number(last_text);
    if (!suffix) throw bad_request("Invalid Range header");
    // An empty body has to stop here, or `size - 1` below would wrap around. With a size of 1000,
    // "-200" gives 800 to 999 and "-5000" gives the whole 0 to 999.
    if (*suffix == 0 || size == 0) throw DavError(416, "Requested range not satisfiable");
    range.first = *suffix >= size ? 0 : size - *suffix;
    range.last = size - 1;
    return range;
  }
  const auto first = to_number(first_text);
  if (!first) throw bad_request("Invalid Range header");
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto given = to_number(last_text);
    if (!given || *given < *first) throw bad_request("Invalid Range header");
    // An end past the body is clipped: "900-5000" of 1000 bytes ends at 999.
    last = std::min(*given, last);
  }
  // Comes after the syntax checks, so "2000-1000" is a 400 even for a short body. It also rejects
  // each range of an empty body, for which `last` is just a placeholder, and so ensures first <=
  // last < size.
  if (*first >= size) throw DavError(416, "Requested range not satisfiable");
  return ByteRange{*first, last};
}

int parse_depth(std::string_view header, int fallback) {
  header = trim(header);
  if (header.empty()) return fallback;
  if (header == "0") return 0;
  if (header == "1") return 1;
  if (header == "infinity" || header == "Infinity") return -1;
  throw bad_request(fmt::format("Invalid Depth header '{}'", header));
}

std::uint64_t parse_timeout(std::string_view header, std::uint64_t fallback) {
  std::string_view rest = header;
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view item = trim(rest.substr(0, comma));
    if (item.starts_with("Second-")) {
      // An item whose number is malformed or too large is passed over, not refused, and the next
      // one is tried. The value is returned without an upper limit.
      if (const auto seconds = to_number(item.substr(7))) return *seconds;
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return fallback;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text: "%41" has size 3 and passes, "%4" has size 2 and
    // fails. The output is not decoded again, so "%2541" gives "%41".
    if (i + 2 >= text.size()) throw bad_request("Invalid percent escape in path");
    const int high = hex_value(text[i + 1]);
    const int low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) throw bad_request("Invalid percent escape in path");
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

std::string percent_encode_path(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    // The unsigned value is needed for the table lookup, as a signed 0xC3 would shift to a
    // negative index. A "%" is itself encoded, so encoding a path twice changes it.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0x0F]);
    }
  }
  return out;
}

std::string checked_path(std::string_view decoded, std::string_view shown) {
  std::string normal;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // Compares whole segments, so a name like "..x" is allowed. Dot segments are refused, not
    // resolved.
    if (segment == "." || segment == ".." || segment.find('\0') != std::string_view::npos) {
      throw DavError(403, fmt::format("Access to '{}' denied", shown));
    }
    if (!segment.empty()) {
      normal.push_back('/');
      normal.append(segment);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return normal.empty() ? std::string("/") : normal;
}

void check_raw_path(std::string_view raw) {
  std::string_view rest = raw;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    std::string decoded;
    try {
      // Splitting first and decoding each segment alone means that a slash found in `decoded` can
      // only come from "%2F".
      decoded = percent_decode(segment);
    } catch (const DavError&) {
      throw DavError(400, fmt::format("Invalid path '{}'", raw));
    }
    if (decoded == "." || decoded == ".." || decoded.find('/') != std::string::npos ||
        decoded.find('\0') != std::string::npos) {
      throw DavError(403, fmt::format("Access to '{}' denied", raw));
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Goes character by character, so the ampersands it inserts are not escaped again. The
  // apostrophe is left as it is, so an attribute value built from this needs double quotes.
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace vozarerid::webdav
