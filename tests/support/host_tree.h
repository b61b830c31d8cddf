// Real host trees for end-to-end tests: a copy of a system directory that an
// image can hold, and the files of a host tree read back whole.
#ifndef KELPO_TESTS_HOST_TREE_H
#define KELPO_TESTS_HOST_TREE_H

#include <map>
#include <string>

namespace hosttree {

// Copies the tree at from (e.g. /usr/include/linux/netfilter) to to. Image
// names compare without regard to letter case, so of names that differ
// only in case (xt_MARK.h, xt_mark.h) the copy keeps one.
void CopyTree(const std::string &from, const std::string &to);

// Every regular file below root: relative path -> bytes.
std::map<std::string, std::string> Files(const std::string &root);

}  // namespace hosttree

#endif
