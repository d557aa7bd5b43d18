#pragma once

#include <boost/property_tree/ptree.hpp>
#include <string>

// An aggregate JSON document built from the status texts of several providers. Each member is
// a provider's own document read into a property tree, so every number and boolean of it is
// written as a string; a text that cannot be read gives an empty member, written as "".
// Members keep the order in which they were added, and equal keys give repeated members.
class StatusDocument {
  public:
    // Reads a status text into a fresh tree. When the text is not valid JSON (the empty text
    // included), the reader's message and a line break go to standard error, the tree stays
    // empty and the result is false.
    static bool readStatus(const std::string& statusText, boost::property_tree::ptree& subtree);

    // Appends the subtree under key. The key is a path with '.' as separator, so a dot in it
    // nests the member inside objects named by the parts before the dot.
    void attach(const std::string& key, const boost::property_tree::ptree& subtree);
    // Reads the status text and attaches what was read (an empty member when nothing was).
    void add(const std::string& key, const std::string& statusText);

    // The pretty-printed JSON text of the document.
    std::string text() const;

  private:
    boost::property_tree::ptree m_tree;
};
