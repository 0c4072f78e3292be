// XML parts of office packages, parsed with pugixml. Element names are
// compared by their local name (namespace prefixes stripped).
#pragma once

#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tvx {

/// Parses a part; throws TvxError naming the part when it is not well formed.
/// Whitespace-only text of an element is kept (a blank run in a sheet).
/// Parses in place: `bytes` must outlive `doc`.
void ParseXmlPart(pugi::xml_document& doc, std::string& bytes, const std::string& partName);

/// The name without its namespace prefix ("x:row" -> "row").
std::string_view LocalName(const pugi::xml_node& n);

/// A qualified name without its prefix.
std::string_view LocalName(std::string_view qname);

/// First attribute with that local name (null when none).
pugi::xml_attribute AttrByLocalName(const pugi::xml_node& n, std::string_view local);

/// First child element with that local name (null when none).
pugi::xml_node ChildByLocalName(const pugi::xml_node& parent, std::string_view local);

/// The element's own text: its character data before its first child element
/// (null when it has none).
const char* ElementText(const pugi::xml_node& n);

/// Calls fn(text) for every element under `root` (itself included), in
/// document order, whose local name is "t" and which lies in a namespace,
/// when it has text. Iterative: deep nesting cannot exhaust the stack.
/// Linear in the size of the tree: the default namespace is carried down the
/// walk instead of being looked up through every ancestor.
template <class Fn>
void ForEachNamespacedT(const pugi::xml_node& root, Fn&& fn);

/// Whether a non-empty default namespace is in force at element `n` (looked
/// up through its ancestors).
bool HasDefaultNamespace(const pugi::xml_node& n);

/// The same for element `n` whose parent's state is known: its own "xmlns"
/// attribute decides, else the parent's state holds.
bool HasDefaultNamespace(const pugi::xml_node& n, bool parentHasDefault);

template <class Fn>
void ForEachNamespacedT(const pugi::xml_node& root, Fn&& fn) {
    // The default namespace state of each element on the path from `root`
    // down to the current node; only `root` looks through its ancestors.
    std::vector<bool> path;
    pugi::xml_node n = root;
    while (n) {
        bool here = path.empty() ? HasDefaultNamespace(n) : path.back();
        if (n.type() == pugi::node_element) {
            if (!path.empty()) here = HasDefaultNamespace(n, here);
            if (LocalName(n) == "t" && (here || std::strchr(n.name(), ':')))
                if (const char* t = ElementText(n)) fn(t);
        }
        // Pre-order walk without recursion.
        if (n.first_child()) {
            path.push_back(here);
            n = n.first_child();
            continue;
        }
        while (n && n != root && !n.next_sibling()) {
            n = n.parent();
            path.pop_back();
        }
        if (!n || n == root) break;
        n = n.next_sibling();
    }
}

}  // namespace tvx
