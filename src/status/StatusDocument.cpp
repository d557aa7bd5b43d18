#include "status/StatusDocument.h"

#include <boost/property_tree/json_parser.hpp>
#include <iostream>
#include <sstream>

namespace pt = boost::property_tree;

bool StatusDocument::readStatus(const std::string& statusText, pt::ptree& subtree) {
    std::istringstream in(statusText);
    pt::ptree read;
    try {
        pt::read_json(in, read);
    } catch (const pt::json_parser_error& e) {
        std::cerr << e.what() << "\n";
        return false;
    }
    subtree.swap(read);
    return true;
}

void StatusDocument::attach(const std::string& key, const pt::ptree& subtree) {
    m_tree.add_child(pt::ptree::path_type(key, '.'), subtree);
}

void StatusDocument::add(const std::string& key, const std::string& statusText) {
    pt::ptree subtree;
    readStatus(statusText, subtree);
    attach(key, subtree);
}

std::string StatusDocument::text() const {
    std::ostringstream out;
    pt::write_json(out, m_tree, true);
    return out.str();
}
