/*
 * Turns a PROPFIND multistatus answer into file entries. The responses below the root are taken in
 * document order: href gives the path, and read_prop fills in type and size from the propstat that
 * follows. Elements are matched by local name, and two helpers step over the text and comments
 * between them. Malformed XML, a foreign child of the root or a bad length throws, while a
 * response without a usable href or propstat is left out.
 */
#include "common/client/dav_listing.hpp"

#include <charconv>
#include <filesystem>

#include <fmt/format.h>
#include <pugixml.hpp>

#include "common/exceptions/errors.hpp"
#include "common/utils/text.hpp"

namespace kelm::client {

namespace {

// The local name of an element: namespace prefixes differ from server to server.
std::string_view local_name(const pugi::xml_node& node) {
  std::string_view name = node.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}


// Gives an empty node when there is no element; it tests false and so ends the callers' loops.
pugi::xml_node first_element(const pugi::xml_node& parent) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return child;
  }
  return {};
}

pugi::xml_node next_element(const pugi::xml_node& node) {
  for (pugi::xml_node sibling = node.next_sibling(); sibling; sibling = sibling.next_sibling()) {
    if (sibling.type() == pugi::node_element) return sibling;
  }
  return {};
}

// Either property can mark a directory, and neither sets the type back to "file", so their order
// does not matter.
void read_prop(const pugi::xml_node& prop, DAVFileInfo& info) {
  for (pugi::xml_node child = first_element(prop); child; child = next_element(child)) {
    const std::string_view name = local_name(child);
    const std::string_view text = child.child_value();
    if (name == "getcontenttype") {
      if (text.find("directory") != std::string_view::npos) info.type = "dir";
    } else if (name == "resourcetype") {
      for (pugi::xml_node kind = first_element(child); kind; kind = next_element(kind)) {
        if (local_name(kind) == "collection") info.type = "dir";
      }
    } else if (name == "getcontentlength" && !text.empty()) {
      std::uint64_t size = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), size);
      // The whole text must be a number that fits: "12a" stops early, "-1" does not parse and a
      // value above 64 bits reports an error. An empty length was passed over above and leaves the
      // size at 0.
      if (error != std::errc() || end != text.data() + text.size()) {
        throw exceptions::ValueError(fmt::format("Invalid content length '{}'", text));
      }
      info.size = size;
    }
  }
}

}  // namespace

std::string DAVFileInfo::name() const {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string DAVFileInfo::relative_path(std::string_view start) const {
  // Works on the text alone without touching the file system: "/srv/a/b" from "/srv" gives "a/b",
  // and "/x" from "/srv" gives "../x".
  return std::filesystem::path(path).lexically_relative(std::filesystem::path(start)).generic_string();
}

std::vector<DAVFileInfo> get_file_infos_from_dav_xml(std::string_view text) {
  pugi::xml_document document;
  const pugi::xml_parse_result parsed = document.load_buffer(text.data(), text.size());
  if (!parsed) {
    throw exceptions::ValueError(fmt::format("Invalid XML at offset {}: {}", parsed.offset, parsed.description()));
  }
  const pugi::xml_node root = document.document_element();
  std::vector<DAVFileInfo> infos;
  for (pugi::xml_node response = first_element(root); response; response = next_element(response)) {
    if (local_name(response) != "response") throw exceptions::ValueError("No valid davxml given");
    const pugi::xml_node href = first_element(response);
    // Position counts: href must be the first element of the response and propstat the one right
    // after it.
    if (!href || local_name(href) != "href" || std::string_view(href.child_value()).empty()) continue;
    const pugi::xml_node propstat = next_element(href);
    if (!propstat || local_name(propstat) != "propstat") continue;
    DAVFileInfo info;
    // Decoded before the slashes are trimmed and the name is checked: "/srv/my%20dir/" becomes
    // "/srv/my dir", and an encoded ".." is recognised below. The path "/" ends up empty.
    info.path = utils::percent_decode(href.child_value());
    while (!info.path.empty() && info.path.back() == '/') info.path.pop_back();
    const std::string name = info.name();
    if (name == "." || name == "..") continue;
    for (pugi::xml_node prop = first_element(propstat); prop; prop = next_element(prop)) {
      if (local_name(prop) == "prop") read_prop(prop, info);
    }
    infos.push_back(std::move(info));
  }
  return infos;
}

}  // namespace kelm::client
