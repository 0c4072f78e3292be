#include "plugins/document/xmlparts.h"

#include <cstring>

#include "config/errors.h"

namespace tvx {

void ParseXmlPart(pugi::xml_document& doc, std::string& bytes, const std::string& partName) {
    pugi::xml_parse_result r = doc.load_buffer_inplace(
        bytes.data(), bytes.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
        pugi::encoding_auto);
    if (!r)
        throw TvxError("part " + partName + " is not well-formed XML: " + r.description() +
                       " at offset " + std::to_string(r.offset));
}

std::string_view LocalName(std::string_view name) {
    size_t colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view LocalName(const pugi::xml_node& n) {
    return LocalName(std::string_view(n.name()));
}

pugi::xml_attribute AttrByLocalName(const pugi::xml_node& n, std::string_view local) {
    for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute())
        if (LocalName(std::string_view(a.name())) == local) return a;
    return {};
}

pugi::xml_node ChildByLocalName(const pugi::xml_node& parent, std::string_view local) {
    for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_element && LocalName(c) == local) return c;
    return {};
}

const char* ElementText(const pugi::xml_node& n) {
    pugi::xml_node c = n.first_child();
    if (!c || (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata)) return nullptr;
    return c.value();
}

bool HasDefaultNamespace(const pugi::xml_node& n) {
    for (pugi::xml_node a = n; a; a = a.parent())
        if (a.type() == pugi::node_element)
            if (pugi::xml_attribute x = a.attribute("xmlns")) return x.value()[0] != '\0';
    return false;
}

bool HasDefaultNamespace(const pugi::xml_node& n, bool parentHasDefault) {
    if (pugi::xml_attribute x = n.attribute("xmlns")) return x.value()[0] != '\0';
    return parentHasDefault;
}

}  // namespace tvx
